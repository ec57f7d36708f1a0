// The cost of one request in the channel service with many sessions alive: a request for the
// last session, read, offered to its handler (the others' handlers must not be walked) and its
// reply published, with 1 and with 1,000 sessions connected. The ratio of the two is the
// figure to watch (bench/websocket_report.sh prints it).

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "FrontEndMessageService.hpp"
#include "orlix/host/Runtime.hpp"

namespace {

using dashboard::FrontEndMessage;
using dashboard::FrontEndMessageService;
using dashboard::MessageHandlerResponse;

void SessionIndex(benchmark::State& state) {
    orlix::host::start();
    const auto service = FrontEndMessageService::registerService();
    if (!service) {
        state.SkipWithError("the channel service did not start");
        orlix::host::stop();
        return;
    }
    const auto sessions = static_cast<int>(state.range(0));
    std::vector<boost::signals2::scoped_connection> connections;
    for (int i = 0; i < sessions; ++i) {
        connections.emplace_back(service->connectMessageHandler(
            "session-" + std::to_string(i), [](const FrontEndMessage& message) {
                return MessageHandlerResponse::immediate({message.messageId, "{}", ""});
            }));
    }
    const std::string request = R"({"messageId":7,"session":"session-)" +
                                std::to_string(sessions - 1) +
                                R"(","serviceClass":"UiService","REST":true,)"
                                R"("serviceCall":"getAnalysisOptions","servicePayload":{}})";
    for (auto _ : state) {
        service->handleFrontEndEvent(request);
    }
    connections.clear();
    FrontEndMessageService::unregisterService();
    orlix::host::stop();
}

BENCHMARK(SessionIndex)->Arg(1)->Arg(1000);

}  // namespace
