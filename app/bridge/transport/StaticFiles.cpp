#include "bridge/transport/StaticFiles.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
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

std::string_view trimmed(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) {
        text.remove_prefix(1);
    }
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) {
        text.remove_suffix(1);
    }
    return text;
}

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

// Calls `each(item)` for every comma-separated item of a field's value, trimmed.
template <class Each>
void forEachListItem(std::string_view list, Each each) {
    while (!list.empty()) {
        const auto comma = list.find(',');
        const auto item = trimmed(list.substr(0, comma));
        if (!item.empty()) {
            each(item);
        }
        list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    }
}

// The weight ("q") an Accept-Encoding item gives its coding, in thousandths; 1000 without one.
int weightOf(std::string_view item) {
    for (auto parameters = item.find(';'); parameters != std::string_view::npos;) {
        item = item.substr(parameters + 1);
        parameters = item.find(';');
        const auto parameter = trimmed(item.substr(0, parameters));
        if (parameter.size() < 2 || std::tolower(static_cast<unsigned char>(parameter[0])) != 'q' ||
            parameter[1] != '=') {
            continue;
        }
        // "0", "0.5", "1.000": the digits after the point, to three places.
        const auto value = parameter.substr(2);
        int weight = value.starts_with('1') ? 1000 : 0;
        if (value.size() > 2 && value[1] == '.') {
            int fraction = 0;
            const auto digits = value.substr(2, 3);
            std::from_chars(digits.data(), digits.data() + digits.size(), fraction);
            for (std::size_t i = digits.size(); i < 3; ++i) {
                fraction *= 10;
            }
            weight = std::max(weight, fraction);
        }
        return std::min(weight, 1000);
    }
    return 1000;
}

// How much `acceptEncoding` wants `coding`: its own item's weight, else that of "*", else 0.
int acceptance(std::string_view acceptEncoding, std::string_view coding) {
    int own = -1;
    int any = 0;
    forEachListItem(acceptEncoding, [&](std::string_view item) {
        const auto name = trimmed(item.substr(0, item.find(';')));
        if (equalsIgnoringCase(name, coding)) {
            own = weightOf(item);
        } else if (name == "*") {
            any = weightOf(item);
        }
    });
    return own >= 0 ? own : any;
}

struct Representation {
    std::shared_ptr<const std::string> bytes;
    std::string_view coding;  // empty: identity
    std::string entityTag;
};

// The coded form the request accepts most (brotli on a tie, being smaller), else the file.
Representation chosenRepresentation(const CachedFile& file, std::string_view acceptEncoding) {
    const int brotli = file.brotli ? acceptance(acceptEncoding, "br") : 0;
    const int gzip = file.gzip ? acceptance(acceptEncoding, "gzip") : 0;
    const auto coded = [&](const std::shared_ptr<const std::string>& bytes,
                           std::string_view coding) {
        auto tag = file.entityTag;
        tag.insert(tag.size() - 1, "-" + std::string(coding));
        return Representation{bytes, coding, std::move(tag)};
    };
    if (brotli > 0 && brotli >= gzip) {
        return coded(file.brotli, "br");
    }
    if (gzip > 0) {
        return coded(file.gzip, "gzip");
    }
    return Representation{file.identity, {}, file.entityTag};
}

// If-None-Match compares weakly: "W/" does not matter.
bool namesEntityTag(std::string_view ifNoneMatch, std::string_view tag) {
    bool named = false;
    forEachListItem(ifNoneMatch, [&](std::string_view item) {
        if (item.starts_with("W/")) {
            item.remove_prefix(2);
        }
        named = named || item == "*" || item == tag;
    });
    return named;
}

std::string_view targetOf(const StaticFiles::Request& request) {
    return {request.target().data(), request.target().size()};
}

// Types that are compressed already (images, fonts, archives) gain nothing from a coding.
bool isCompressible(std::string_view type) {
    return type.starts_with("text/") || type == "application/json" || type == "image/svg+xml" ||
           type == "application/wasm";
}

bool isPage(std::string_view type) {
    return type.starts_with("text/html");
}

// Whether the target's query has a parameter named "token".
bool queryCarriesToken(std::string_view target) {
    const auto question = target.find('?');
    if (question == std::string_view::npos) {
        return false;
    }
    auto query = target.substr(question + 1);
    query = query.substr(0, query.find('#'));
    while (!query.empty()) {
        const auto amp = query.find('&');
        const auto parameter = query.substr(0, amp);
        if (parameter.substr(0, parameter.find('=')) == "token") {
            return true;
        }
        query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    }
    return false;
}

bool isInside(const fs::path& file, const fs::path& root) {
    const auto [rootEnd, fileAt] =
        std::mismatch(root.begin(), root.end(), file.begin(), file.end());
    (void)fileAt;
    return rootEnd == root.end();
}

}  // namespace

// The memory the kept files may take: the page is about half a megabyte, its coded forms a
// third of that.
constexpr std::uint64_t kCacheBudget = 64 * 1024 * 1024;

StaticFiles::StaticFiles(fs::path root) : cache_(kCacheBudget) {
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

std::string_view StaticFiles::cachePolicy(std::string_view target, const fs::path& file) const {
    const auto relative = file.lexically_relative(root_);
    if (!relative.empty() && *relative.begin() == "vendor") {
        return "public, max-age=31536000, immutable";
    }
    if (queryCarriesToken(target)) {
        return "no-store";
    }
    if (target.find('?') != std::string_view::npos) {
        return "private, no-cache";
    }
    return "no-cache";
}

std::optional<StaticFiles::FileAnswer> StaticFiles::fileResponse(const Request& request,
                                                                 const fs::path& file) const {
    const auto type = contentType(file);
    const bool compressible = isCompressible(type);
    const auto cached = cache_.find(file, compressible);
    if (!cached) {
        auto streamed = streamedResponse(request, file);
        return streamed ? std::optional<FileAnswer>(std::move(*streamed)) : std::nullopt;
    }
    const auto acceptEncoding = request[http::field::accept_encoding];
    auto chosen = chosenRepresentation(*cached, {acceptEncoding.data(), acceptEncoding.size()});
    const auto ifNoneMatch = request.find(http::field::if_none_match);
    const bool notModified =
        ifNoneMatch != request.end() &&
        namesEntityTag({ifNoneMatch->value().data(), ifNoneMatch->value().size()},
                       chosen.entityTag);
    Response response{notModified ? http::status::not_modified : http::status::ok,
                      request.version()};
    response.set(http::field::content_type, std::string(type));
    response.set("X-Content-Type-Options", "nosniff");
    response.set(http::field::etag, chosen.entityTag);
    response.set(http::field::cache_control, std::string(cachePolicy(targetOf(request), file)));
    if (isPage(type)) {
        setFramePolicy(response);
    }
    if (compressible) {
        response.set(http::field::vary, "Accept-Encoding");
    }
    if (!chosen.coding.empty()) {
        response.set(http::field::content_encoding, std::string(chosen.coding));
    }
    if (!notModified) {
        response.content_length(chosen.bytes->size());
        response.body() = std::move(chosen.bytes);
    }
    response.keep_alive(request.keep_alive());
    return FileAnswer(std::move(response));
}

std::optional<StaticFiles::StreamedResponse> StaticFiles::streamedResponse(
    const Request& request, const fs::path& file) const {
    boost::beast::error_code error;
    http::file_body::value_type body;
    body.open(file.c_str(), boost::beast::file_mode::scan, error);
    if (error) {
        return std::nullopt;
    }
    const auto size = body.size();
    StreamedResponse response{std::piecewise_construct, std::make_tuple(std::move(body)),
                              std::make_tuple(http::status::ok, request.version())};
    const auto type = contentType(file);
    response.set(http::field::content_type, std::string(type));
    response.set("X-Content-Type-Options", "nosniff");
    response.set(http::field::cache_control, std::string(cachePolicy(targetOf(request), file)));
    if (isPage(type)) {
        setFramePolicy(response);
    }
    response.content_length(size);
    response.keep_alive(request.keep_alive());
    return response;
}

void StaticFiles::setFramePolicy(http::response_header<>& header) {
    header.set("Content-Security-Policy", "frame-ancestors 'self'");
    header.set("X-Frame-Options", "SAMEORIGIN");
}

StaticFiles::ErrorResponse StaticFiles::textResponse(const Request& request, http::status status,
                                                     std::string_view text) {
    ErrorResponse response{status, request.version()};
    response.set(http::field::content_type, "text/plain; charset=utf-8");
    response.set("X-Content-Type-Options", "nosniff");
    // A redirect carries the request's query (the page's token), and an error is momentary.
    response.set(http::field::cache_control, "no-store");
    response.keep_alive(request.keep_alive());
    response.body() = std::string(text) + "\n";
    response.prepare_payload();
    return response;
}

}  // namespace orlix::bridge
