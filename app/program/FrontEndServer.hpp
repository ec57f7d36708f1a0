#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

// The seam between serve and the web server that carries the front-end channels to browsers.
//
// serve starts it after the module is loaded (the host's bus must be running) and stops it
// before the host stops. It binds 127.0.0.1 only and admits a browser only with the token.
namespace orlix::program {

struct FrontEndServerOptions {
    std::uint16_t port = 0;  // 0: a free port
    std::string token;
    std::filesystem::path frontEnd;  // static files served at "/"; empty for none
};

class FrontEndServer {
  public:
    virtual ~FrontEndServer() = default;
    // Returns the bound port. Throws when the server cannot start.
    virtual std::uint16_t start() = 0;
    // Idempotent.
    virtual void stop() = 0;
};

std::unique_ptr<FrontEndServer> makeFrontEndServer(FrontEndServerOptions options);

}  // namespace orlix::program
