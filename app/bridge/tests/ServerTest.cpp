#include "ServerTest.hpp"

#include "alm/utils/LoggerConfig.hpp"

namespace orlix::testing {

void ServerTest::SetUp() {
    HostTest::SetUp();
    log_ = std::make_shared<alm::utils::MemoryOutput>();
    alm::utils::LoggerConfig::initialize().addOutput(log_);
}

void ServerTest::TearDown() {
    server_.reset();
    alm::utils::LoggerConfig::shutdown();
    HostTest::TearDown();
}

std::uint16_t ServerTest::startServer(bridge::BayeuxServerOptions options,
                                      const std::string& defaultToken,
                                      std::shared_ptr<bridge::GrantCheck> grants) {
    if (options.token.empty()) {
        options.token = defaultToken;
    }
    server_ = std::make_unique<bridge::BayeuxServer>(std::move(options), std::move(grants));
    return port_ = server_->start();
}

std::size_t ServerTest::recordsContaining(const std::string& part) const {
    std::size_t count = 0;
    for (const auto& record : log_->records()) {
        count += record.text.find(part) != std::string::npos ? 1 : 0;
    }
    return count;
}

}  // namespace orlix::testing
