#pragma once

// The path prefix the server serves under, for a reverse proxy that passes its sub-path on
// ("/tools/dash/"): the page, its files and the Bayeux endpoint all live below it, and nothing
// is served outside it. "/" (the default) is no prefix at all.
//
// Pure: safe on any thread.

#include <optional>
#include <string>
#include <string_view>

namespace orlix::bridge {

class BasePath {
  public:
    // "/", or "/" then segments of letters, digits and "-._~", each followed by "/" (a
    // missing last slash is added). Nullopt for anything else: no "..", no escapes, no empty
    // segment, so that the prefix never needs decoding to compare.
    static std::optional<BasePath> parse(std::string_view text);

    BasePath() = default;

    const std::string& text() const { return text_; }
    bool isRoot() const { return text_ == "/"; }

    enum class Place {
        Inside,   // under the prefix: local() is the path the server resolves
        Bare,     // the prefix without its last slash: redirect to text()
        Outside,  // not the server's
    };
    // Where a request target (its path and query) lies.
    Place placeOf(std::string_view target) const;
    // The target below the prefix, from its "/" on: "/tools/dash/app/x.js?v" → "/app/x.js?v".
    std::string_view local(std::string_view target) const;

  private:
    explicit BasePath(std::string text) : text_(std::move(text)) {}

    std::string text_ = "/";
};

}  // namespace orlix::bridge
