#pragma once

// The checks that keep other web sites and other hosts' pages away from the server, and
// browsers inside their channels.
//
// Host: a request must name this server. Its own names are 127.0.0.1, localhost (any letter
// case) and [::1] on any port or none, since a tunnel or a forwarder on this machine may
// carry a request from another port; and the address it listens on, with its port (or none
// when the port is the scheme's default). A wildcard address names nothing. Any other name,
// however close (127.0.0.1.evil.example), may be a DNS name that another site pointed at this
// machine, and is refused: that is what stops DNS rebinding. The user adds names (a machine
// name, a proxy's) as allowed hosts; "*" allows any Host and so turns that protection off.
//
// Origin: a request that carries one must come from a page of the address it was sent to
// (same scheme as the connection, same name as its Host, same port, a missing port being the
// scheme's default), or from an allowed origin. A request without an Origin is not a
// browser's cross-site request and goes on.
//
// Behind a trusted proxy (ForwardedAddress.hpp), the address the browser used is the one the
// proxy names: its scheme stands for the connection's, and the host it names (which must be
// one of the server's names too, as the Host still must) for the Host.
//
// AccessPolicy is immutable once made: its members may be called from any thread at once.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "bridge/transport/AccessRefusal.hpp"
#include "bridge/transport/ForwardedAddress.hpp"

namespace orlix::bridge {

class AccessPolicy {
  public:
    // `bound` and `port`: where the server listens. `allowedHosts`: "NAME" (on any port),
    // "NAME:PORT" (on that port), or "*" (any Host). `allowedOrigins`: "scheme://name[:port]"
    // with scheme http or https. Throws std::invalid_argument naming an entry that is neither.
    AccessPolicy(const boost::asio::ip::address& bound, std::uint16_t port,
                 const std::vector<std::string>& allowedHosts = {},
                 const std::vector<std::string>& allowedOrigins = {});

    // Why a request with this Host (and Origin, when it has one) that came over a connection
    // of `scheme` ("http", "https") is refused; nullopt when it may go on. `forwarded`: what a
    // trusted proxy said of the browser's address.
    std::optional<AccessRefusal> check(std::string_view host,
                                       std::optional<std::string_view> origin,
                                       std::string_view scheme,
                                       const ForwardedAddress& forwarded = {}) const;

    bool allowsHost(std::string_view host, std::string_view scheme) const noexcept;
    // `host`: the request's own Host, which the Origin must match.
    bool allowsOrigin(std::string_view origin, std::string_view host,
                      std::string_view scheme) const noexcept;

    // Whether `text` may be given as an allowed host, or as an allowed origin.
    static bool isHostPattern(std::string_view text) noexcept;
    static bool isOriginText(std::string_view text) noexcept;

    // A host name and its port, as a Host header or an origin writes them; the name in lower
    // case, an IPv6 address in its brackets.
    struct Authority {
        std::string name;
        std::optional<std::uint16_t> port;
    };
    struct Origin {
        std::string scheme;  // lower case
        Authority authority;
    };

  private:
    bool matchesAllowedHost(const Authority& authority, std::string_view scheme) const noexcept;

    std::vector<Authority> ownHosts_;  // a pattern without a port matches every port
    bool anyHost_ = false;
    std::vector<Origin> allowedOrigins_;
};

// A concrete channel name: "/" then non-empty segments of printable ASCII, no wildcard.
bool isValidChannel(std::string_view channel) noexcept;

// Browsers subscribe only under "/DashboardUiService/" and publish only on its front-end
// event channel.
bool mayBrowserSubscribe(std::string_view channel) noexcept;
bool mayBrowserPublish(std::string_view channel) noexcept;

// Compares in time that depends only on the lengths, so that a token cannot be guessed byte
// by byte from response times.
bool constantTimeEquals(std::string_view a, std::string_view b) noexcept;

}  // namespace orlix::bridge
