#include "bridge/transport/AccessRefusal.hpp"

#include "bridge/transport/HtmlText.hpp"

namespace orlix::bridge {

namespace {

std::string shownValue(std::string_view value) {
    return value.empty() ? std::string("(empty)") : printableExcerpt(value);
}

constexpr std::string_view kHostExplanation =
    "The server answers only to its own names (127.0.0.1, localhost and [::1] on any port, and "
    "the address it listens on), so that a web site cannot reach it under a name of its own "
    "that it points at this machine (DNS rebinding).";
constexpr std::string_view kOriginExplanation =
    "A page may use the dashboard only from the address the request goes to, so that a page of "
    "another site or of another program on this machine cannot use it through your browser.";

}  // namespace

std::string_view AccessRefusal::field() const noexcept {
    return kind == Kind::Host ? "Host" : "Origin";
}

std::string_view AccessRefusal::option() const noexcept {
    return kind == Kind::Host ? "--allow-host NAME" : "--allow-origin ORIGIN";
}

std::string AccessRefusal::page() const {
    const bool host = kind == Kind::Host;
    const std::string quoted = "<code>" + escapedForHtml(shownValue(value)) + "</code>";
    std::string html =
        "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
        "<title>403 Forbidden</title>\n</head>\n<body>\n";
    if (host) {
        html +=
            "<h1>This dashboard server does not answer to that name</h1>\n"
            "<p>The request was addressed to " +
            quoted + " (its Host), which is not one of this server's names. " +
            std::string(kHostExplanation) + "</p>\n" +
            "<p>If you reach the server by this name on purpose (a machine name, a reverse "
            "proxy), start it with <code>--allow-host NAME</code> for that name.</p>\n";
    } else {
        html +=
            "<h1>This dashboard server does not answer pages of that origin</h1>\n"
            "<p>The request came from a page of " +
            quoted + " (its Origin), which is not the address the request was sent to. " +
            std::string(kOriginExplanation) + "</p>\n" +
            "<p>If pages of that origin should reach the server (a reverse proxy that "
            "serves the dashboard under another address), start it with "
            "<code>--allow-origin ORIGIN</code>, written as "
            "<code>scheme://name[:port]</code>; a proxy that serves the page over HTTPS may "
            "instead name the scheme in <code>X-Forwarded-Proto</code>, with the server "
            "started with <code>--trusted-proxy ADDRESS</code>.</p>\n";
    }
    html += "</body>\n</html>\n";
    return html;
}

std::string AccessRefusal::reason() const {
    const std::string quoted = "'" + shownValue(value) + "'";
    if (kind == Kind::Host) {
        return "The dashboard server refused this request: it does not answer to the name " +
               quoted + " (start it with --allow-host NAME for that name).\n";
    }
    return "The dashboard server refused this request: the page's origin " + quoted +
           " is not the address the request was sent to (start it with --allow-origin ORIGIN, "
           "or --trusted-proxy ADDRESS for a proxy that names the scheme in "
           "X-Forwarded-Proto).\n";
}

std::string AccessRefusal::logLine(std::string_view peer) const {
    const std::string quoted = "'" + shownValue(value) + "'";
    if (kind == Kind::Host) {
        return "Refused a request from " + std::string(peer) + ": its Host " + quoted +
               " is none of this server's names (--allow-host NAME allows one)";
    }
    return "Refused a request from " + std::string(peer) + ": its Origin " + quoted +
           " is not the address it was sent to (--allow-origin ORIGIN allows one)";
}

std::string printableExcerpt(std::string_view text, std::size_t limit) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    const auto shown = text.substr(0, limit);
    for (const char c : shown) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte >= 0x20 && byte < 0x7f && c != '\\') {
            out += c;
        } else {
            out += "\\x";
            out += hex[byte >> 4];
            out += hex[byte & 0x0F];
        }
    }
    if (shown.size() < text.size()) {
        out += "... (" + std::to_string(text.size()) + " bytes)";
    }
    return out;
}

}  // namespace orlix::bridge
