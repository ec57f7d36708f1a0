#pragma once

// Answers GET and HEAD requests with the files of one folder.
//
// A request path is percent-decoded and resolved inside the folder; a path with a ".."
// segment, a NUL, a backslash, or one whose real location (after symbolic links) lies
// outside the folder, is answered 404 like a missing file, so that nothing outside the
// folder can be read or probed. A folder is served by its index.html; a path that ends in
// "/" names a folder, so a file under it is not found.
//
// A file is served from memory (`FileCache`), brotli- or gzip-coded when the request accepts
// the coding and the type is not compressed already, with a strong ETag; If-None-Match with
// that tag is answered 304. Caching: files under "vendor/" carry their package's version in
// their path (the page's build copies them so), so they are immutable for a year; everything
// else is revalidated on each use ("no-cache"); an answer to a request whose query carries a
// token (the page's address from the printed link) is never stored ("no-store"), and one to
// any other query (a session) is private to the browser, never kept by a shared cache. Text
// answers (errors, redirects, refusals) are never stored. Every HTML answer says that only
// pages of its own origin may frame it.
//
// Threads: const members may be called from any thread at the same time.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <boost/beast/http.hpp>

#include "bridge/transport/FileCache.hpp"
#include "bridge/transport/SharedTextBody.hpp"

namespace orlix::bridge {

class StaticFiles {
  public:
    using Request = boost::beast::http::request<boost::beast::http::string_body>;
    // From memory (200 or 304), or streamed from the file (one too large to keep).
    using Response = boost::beast::http::response<SharedTextBody>;
    using StreamedResponse = boost::beast::http::response<boost::beast::http::file_body>;
    using FileAnswer = std::variant<Response, StreamedResponse>;
    using ErrorResponse = boost::beast::http::response<boost::beast::http::string_body>;

    // `root` may be empty: then no file is served.
    explicit StaticFiles(std::filesystem::path root);

    // The file a request target names, or nullopt when it names none that may be served.
    std::optional<std::filesystem::path> resolve(std::string_view target) const;

    // The content type for a file name's extension; application/octet-stream when unknown.
    static std::string_view contentType(const std::filesystem::path& file);

    // The answer to a GET or HEAD of `file` (from `resolve`): 200 with the form the request
    // accepts, or 304 when its If-None-Match names that form; nullopt when it cannot be read.
    // The body goes out only for a 200 to a GET: the caller writes the rest as headers.
    std::optional<FileAnswer> fileResponse(const Request& request,
                                           const std::filesystem::path& file) const;

    // Only pages of the answer's own origin may show it in a frame: a policy's
    // frame-ancestors counts only as a header (the page's own <meta> policy cannot say it),
    // and browsers that know no policy read X-Frame-Options.
    static void setFramePolicy(boost::beast::http::response_header<>& header);

    // A short text response (404, 405, …) for this request.
    static ErrorResponse textResponse(const Request& request, boost::beast::http::status status,
                                      std::string_view text);

  private:
    std::optional<StreamedResponse> streamedResponse(const Request& request,
                                                     const std::filesystem::path& file) const;
    // Cache-Control for `file` asked for by `target`.
    std::string_view cachePolicy(std::string_view target, const std::filesystem::path& file) const;

    std::filesystem::path root_;  // canonical, or empty
    mutable FileCache cache_;     // shares its own lock
};

}  // namespace orlix::bridge
