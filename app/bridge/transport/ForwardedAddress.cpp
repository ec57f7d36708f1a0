#include "bridge/transport/ForwardedAddress.hpp"

#include <algorithm>
#include <cctype>
#include <string_view>
#include <vector>

#include "bridge/transport/AccessPolicy.hpp"

namespace orlix::bridge {

namespace http = boost::beast::http;

namespace {

std::string_view trimmed(std::string_view text) {
    const auto first = text.find_first_not_of(" \t");
    if (first == std::string_view::npos) {
        return {};
    }
    return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

std::string lowered(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

std::optional<std::string> validScheme(std::optional<std::string_view> text) {
    if (!text) {
        return std::nullopt;
    }
    auto scheme = lowered(*text);
    if (scheme != "http" && scheme != "https") {
        return std::nullopt;
    }
    return scheme;
}

std::optional<std::string> validHost(std::optional<std::string_view> text) {
    if (!text || *text == "*" || !AccessPolicy::isHostPattern(*text)) {
        return std::nullopt;
    }
    return std::string(*text);
}

// The elements of a Forwarded field (RFC 7239): ','-separated lists of ';'-separated
// name=value pairs, a value a token or a quoted string. The pairs of the last element, names
// in lower case and values unquoted; nullopt when the field is malformed.
std::optional<std::vector<std::pair<std::string, std::string>>> lastForwardedElement(
    std::string_view field) {
    std::vector<std::pair<std::string, std::string>> pairs;
    std::size_t at = 0;
    const auto skipSpace = [&] {
        while (at < field.size() && (field[at] == ' ' || field[at] == '\t')) {
            ++at;
        }
    };
    while (true) {
        skipSpace();
        const auto equals = field.find('=', at);
        if (equals == std::string_view::npos) {
            return std::nullopt;
        }
        auto name = lowered(trimmed(field.substr(at, equals - at)));
        if (name.empty()) {
            return std::nullopt;
        }
        at = equals + 1;
        std::string value;
        if (at < field.size() && field[at] == '"') {
            for (++at; at < field.size() && field[at] != '"'; ++at) {
                if (field[at] == '\\' && ++at == field.size()) {
                    return std::nullopt;
                }
                value += field[at];
            }
            if (at == field.size()) {
                return std::nullopt;  // unclosed
            }
            ++at;
        } else {
            const auto end = field.find_first_of(",; \t", at);
            value = std::string(field.substr(at, end == std::string_view::npos ? end : end - at));
            at = end == std::string_view::npos ? field.size() : end;
        }
        pairs.emplace_back(std::move(name), std::move(value));
        skipSpace();
        if (at == field.size()) {
            return pairs;
        }
        if (field[at] == ',') {
            pairs.clear();  // a later element: only the last counts
        } else if (field[at] != ';') {
            return std::nullopt;
        }
        ++at;
    }
}

std::optional<std::string> forwardedParameter(const http::request<http::string_body>& request,
                                              std::string_view name) {
    std::optional<std::string_view> last;
    const auto [first, end] = request.equal_range("Forwarded");
    for (auto field = first; field != end; ++field) {
        last = std::string_view(field->value().data(), field->value().size());
    }
    if (!last) {
        return std::nullopt;
    }
    const auto pairs = lastForwardedElement(*last);
    if (!pairs) {
        return std::nullopt;
    }
    for (const auto& [key, value] : *pairs) {
        if (key == name) {
            return value;
        }
    }
    return std::nullopt;
}

std::optional<std::string_view> asView(const std::optional<std::string>& text) {
    return text ? std::optional<std::string_view>(*text) : std::nullopt;
}

}  // namespace

std::optional<std::string_view> lastListEntry(const http::request<http::string_body>& request,
                                              std::string_view name) {
    std::optional<std::string_view> last;
    const auto [first, end] =
        request.equal_range(boost::beast::string_view(name.data(), name.size()));
    for (auto field = first; field != end; ++field) {
        last = std::string_view(field->value().data(), field->value().size());
    }
    if (!last) {
        return std::nullopt;
    }
    const auto comma = last->rfind(',');
    return trimmed(comma == std::string_view::npos ? *last : last->substr(comma + 1));
}

ForwardedAddress forwardedAddressOf(const boost::asio::ip::address& peer,
                                    const http::request<http::string_body>& request,
                                    const TrustedProxies& proxies) {
    ForwardedAddress address;
    if (!isTrustedProxy(peer, proxies)) {
        return address;
    }
    address.scheme = validScheme(lastListEntry(request, "X-Forwarded-Proto"));
    if (!address.scheme) {
        address.scheme = validScheme(asView(forwardedParameter(request, "proto")));
    }
    address.host = validHost(lastListEntry(request, "X-Forwarded-Host"));
    if (!address.host) {
        address.host = validHost(asView(forwardedParameter(request, "host")));
    }
    return address;
}

}  // namespace orlix::bridge
