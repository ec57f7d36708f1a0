#include "bridge/transport/StaticFiles.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <system_error>
#include <utility>

namespace orlix::bridge {

namespace fs = std::filesystem;
namespace http = boost::beast::http;

namespace {

int hexValue(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    return -1;
}

// The path part of a target, percent-decoded; nullopt when malformed.
std::optional<std::string> decodePath(std::string_view target) {
    target = target.substr(0, target.find_first_of("?#"));
    std::string path;
    path.reserve(target.size());
    for (std::size_t i = 0; i < target.size(); ++i) {
        if (target[i] != '%') {
            path.push_back(target[i]);
            continue;
        }
        if (i + 2 >= target.size()) {
            return std::nullopt;
        }
        const int high = hexValue(target[i + 1]);
        const int low = hexValue(target[i + 2]);
        if (high < 0 || low < 0) {
            return std::nullopt;
        }
        path.push_back(static_cast<char>(high * 16 + low));
        i += 2;
    }
    return path;
}

bool isInside(const fs::path& file, const fs::path& root) {
    const auto [rootEnd, fileAt] =
        std::mismatch(root.begin(), root.end(), file.begin(), file.end());
    (void)fileAt;
    return rootEnd == root.end();
}

}  // namespace

StaticFiles::StaticFiles(fs::path root) {
    if (root.empty()) {
        return;
    }
    std::error_code error;
    root_ = fs::canonical(root, error);
    if (error || !fs::is_directory(root_, error)) {
        root_.clear();
    }
}

std::optional<fs::path> StaticFiles::resolve(std::string_view target) const {
    if (root_.empty() || target.empty() || target.front() != '/') {
        return std::nullopt;
    }
    const auto path = decodePath(target);
    if (!path || path->find('\0') != std::string::npos || path->find('\\') != std::string::npos) {
        return std::nullopt;
    }
    // "/name/" and "/name/." name a folder, never a file.
    const bool namesFolder =
        path->back() == '/' || (path->size() >= 2 && path->compare(path->size() - 2, 2, "/.") == 0);
    fs::path relative;
    std::size_t start = 1;
    while (start <= path->size()) {
        const auto end = std::min(path->find('/', start), path->size());
        const std::string_view segment(path->data() + start, end - start);
        if (segment == "..") {
            return std::nullopt;
        }
        if (!segment.empty() && segment != ".") {
            relative /= fs::path(std::string(segment));
        }
        start = end + 1;
    }
    std::error_code error;
    fs::path file = fs::canonical(root_ / relative, error);
    if (error || !isInside(file, root_)) {
        return std::nullopt;
    }
    if (namesFolder && !fs::is_directory(file, error)) {
        return std::nullopt;
    }
    if (fs::is_directory(file, error)) {
        file = fs::canonical(file / "index.html", error);
        if (error || !isInside(file, root_)) {
            return std::nullopt;
        }
    }
    if (!fs::is_regular_file(file, error)) {
        return std::nullopt;
    }
    return file;
}

std::string_view StaticFiles::contentType(const fs::path& file) {
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 17> types{{
        {".html", "text/html; charset=utf-8"},
        {".htm", "text/html; charset=utf-8"},
        {".js", "text/javascript; charset=utf-8"},
        {".mjs", "text/javascript; charset=utf-8"},
        {".css", "text/css; charset=utf-8"},
        {".json", "application/json"},
        {".map", "application/json"},
        {".txt", "text/plain; charset=utf-8"},
        {".svg", "image/svg+xml"},
        {".png", "image/png"},
        {".jpg", "image/jpeg"},
        {".jpeg", "image/jpeg"},
        {".gif", "image/gif"},
        {".ico", "image/x-icon"},
        {".woff", "font/woff"},
        {".woff2", "font/woff2"},
        {".wasm", "application/wasm"},
    }};
    std::string extension = file.extension().string();
    std::transform(extension.begin(), extension.end(), extension.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    for (const auto& [suffix, type] : types) {
        if (suffix == extension) {
            return type;
        }
    }
    return "application/octet-stream";
}

std::optional<StaticFiles::Response> StaticFiles::fileResponse(const Request& request,
                                                               const fs::path& file) const {
    boost::beast::error_code error;
    http::file_body::value_type body;
    body.open(file.c_str(), boost::beast::file_mode::scan, error);
    if (error) {
        return std::nullopt;
    }
    const auto size = body.size();
    Response response{std::piecewise_construct, std::make_tuple(std::move(body)),
                      std::make_tuple(http::status::ok, request.version())};
    response.set(http::field::content_type, std::string(contentType(file)));
    response.set("X-Content-Type-Options", "nosniff");
    response.content_length(size);
    response.keep_alive(request.keep_alive());
    return response;
}

StaticFiles::ErrorResponse StaticFiles::textResponse(const Request& request, http::status status,
                                                     std::string_view text) {
    ErrorResponse response{status, request.version()};
    response.set(http::field::content_type, "text/plain; charset=utf-8");
    response.set("X-Content-Type-Options", "nosniff");
    response.keep_alive(request.keep_alive());
    response.body() = std::string(text) + "\n";
    response.prepare_payload();
    return response;
}

}  // namespace orlix::bridge
