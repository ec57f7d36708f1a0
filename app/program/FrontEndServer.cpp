#include "FrontEndServer.hpp"

#include <stdexcept>

#ifdef ORLIX_HAVE_BRIDGE
#include "bridge/BayeuxServer.hpp"
#endif

namespace orlix::program {

namespace {

#ifdef ORLIX_HAVE_BRIDGE

class BridgeServer : public FrontEndServer {
  public:
    explicit BridgeServer(FrontEndServerOptions options)
        : server_([&] {
            orlix::bridge::BayeuxServerOptions bridge;
            bridge.token = std::move(options.token);
            bridge.port = options.port;
            bridge.staticRoot = std::move(options.frontEnd);
            return bridge;
        }()) {}

    std::uint16_t start() override { return server_.start(); }
    void stop() override { server_.stop(); }

  private:
    orlix::bridge::BayeuxServer server_;
};

#else

// FIXME: this build has no web server (the bridge library is not in the tree), so browsers
// cannot connect; everything else of serve works and scripts can still drive the module.
class NoServer : public FrontEndServer {
  public:
    explicit NoServer(FrontEndServerOptions options) : port_(options.port) {}
    std::uint16_t start() override { return port_; }
    void stop() override {}

  private:
    std::uint16_t port_;
};

#endif

}  // namespace

std::unique_ptr<FrontEndServer> makeFrontEndServer(FrontEndServerOptions options) {
    if (options.token.empty()) {
        throw std::invalid_argument("the front-end server needs an access token");
    }
#ifdef ORLIX_HAVE_BRIDGE
    return std::make_unique<BridgeServer>(std::move(options));
#else
    return std::make_unique<NoServer>(std::move(options));
#endif
}

}  // namespace orlix::program
