#include "bridge/transport/PollAnswer.hpp"

#include <algorithm>

#include "bridge/transport/PollingSocket.hpp"

namespace orlix::bridge {

std::vector<std::size_t> choosePollAnswer(const ResponseLane& lane,
                                          const std::vector<PollRole>& waiting,
                                          PollAnswerState state) {
    std::vector<std::size_t> chosen;
    if (lane.connect) {
        const auto answer = static_cast<std::size_t>(
            std::find(waiting.begin(), waiting.end(), PollRole::ConnectAnswer) - waiting.begin());
        bool takeReplies = lane.takeReplies;
        if (answer == waiting.size()) {
            // Its connect is not held (the session ended, or it never got one): what waits.
            if (!lane.handled || state.connectHeld) {
                return {};
            }
            takeReplies = true;
        }
        for (std::size_t i = 0; i < std::min(answer + 1, waiting.size()); ++i) {
            if (waiting[i] != PollRole::Reply || takeReplies) {
                chosen.push_back(i);
            }
        }
        return chosen;
    }
    for (std::size_t i = 0; i < waiting.size() && chosen.size() < lane.maxMessages; ++i) {
        if (waiting[i] == PollRole::Reply) {
            chosen.push_back(i);
        }
    }
    // Its own replies may still come: it waits for as many as it sent, unless none can come.
    const bool moreMayCome = !lane.handled || state.moreRepliesMayCome;
    if (chosen.size() < lane.maxMessages && (chosen.empty() || moreMayCome)) {
        return {};
    }
    return chosen;
}

bool repliesWait(const std::vector<PollRole>& waiting) {
    return std::find(waiting.begin(), waiting.end(), PollRole::Reply) != waiting.end();
}

}  // namespace orlix::bridge
