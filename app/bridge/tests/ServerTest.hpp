#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "alm/utils/LogOutputs.hpp"
#include "bridge/BayeuxServer.hpp"
#include "support/HostTest.hpp"

namespace orlix::testing {

// A host for one test with its log captured, and at most one bridge server on a free port of
// 127.0.0.1, stopped before the host.
class ServerTest : public HostTest {
  protected:
    void SetUp() override;
    void TearDown() override;

    // Starts the server; with no token in `options`, with `defaultToken`; with `grants`, view
    // grants' tokens open pages too.
    std::uint16_t startServer(bridge::BayeuxServerOptions options = {},
                              const std::string& defaultToken = "server-test-token",
                              std::shared_ptr<bridge::GrantCheck> grants = nullptr);

    std::size_t recordsContaining(const std::string& part) const;
    bool logContains(const std::string& part) const { return recordsContaining(part) > 0; }

    std::shared_ptr<alm::utils::MemoryOutput> log_;
    std::unique_ptr<bridge::BayeuxServer> server_;
    std::uint16_t port_ = 0;
};

}  // namespace orlix::testing
