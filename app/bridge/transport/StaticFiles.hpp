#pragma once

// Answers GET and HEAD requests with the files of one folder.
//
// A request path is percent-decoded and resolved inside the folder; a path with a ".."
// segment, a NUL, a backslash, or one whose real location (after symbolic links) lies
// outside the folder, is answered 404 like a missing file, so that nothing outside the
// folder can be read or probed. A folder is served by its index.html; a path that ends in
// "/" names a folder, so a file under it is not found.
//
// Threads: const members may be called from any thread at the same time.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <boost/beast/http.hpp>

namespace orlix::bridge {

class StaticFiles {
  public:
    using Request = boost::beast::http::request<boost::beast::http::string_body>;
    using Response = boost::beast::http::response<boost::beast::http::file_body>;
    using ErrorResponse = boost::beast::http::response<boost::beast::http::string_body>;

    // `root` may be empty: then no file is served.
    explicit StaticFiles(std::filesystem::path root);

    // The file a request target names, or nullopt when it names none that may be served.
    std::optional<std::filesystem::path> resolve(std::string_view target) const;

    // The content type for a file name's extension; application/octet-stream when unknown.
    static std::string_view contentType(const std::filesystem::path& file);

    // A 200 response streaming the file, or nullopt when it cannot be opened.
    std::optional<Response> fileResponse(const Request& request,
                                         const std::filesystem::path& file) const;

    // A short text response (404, 405, …) for this request.
    static ErrorResponse textResponse(const Request& request, boost::beast::http::status status,
                                      std::string_view text);

  private:
    std::filesystem::path root_;  // canonical, or empty
};

}  // namespace orlix::bridge
