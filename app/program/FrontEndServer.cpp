/*
 * Adapts the Bayeux server to the FrontEndServer interface, so that callers depend on the
 * interface alone. The factory checks the token and hands the options to the adapter, which
 * translates them once, at construction.
 */
#include "FrontEndServer.hpp"

#include <stdexcept>

#include "bridge/BayeuxServer.hpp"

namespace orlix::program {

namespace {

class BridgeServer : public FrontEndServer {
  public:
    explicit BridgeServer(FrontEndServerOptions options)
        : server_([&] {
            // Filled inside the initialiser because the server takes its options when it is
            // constructed. Port 0 is passed on as it is.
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

}  // namespace

std::unique_ptr<FrontEndServer> makeFrontEndServer(FrontEndServerOptions options) {
    // Refused before a server object exists, so no server is made here with an empty token.
    if (options.token.empty()) {
        throw std::invalid_argument("the front-end server needs an access token");
    }
    return std::make_unique<BridgeServer>(std::move(options));
}

}  // namespace orlix::program
