/*
 * Scans a request body once, ahead of its handling, and folds a lone message or an array of them
 * into one summary.
 */
#include "bridge/bayeux/PollBatch.hpp"

#include <algorithm>

#include "bridge/bayeux/BayeuxMessage.hpp"
#include "bridge/bayeux/JsonText.hpp"

namespace orlix::bridge {

PollBatch PollBatch::read(std::string_view body) {
    PollBatch batch;
    if (json::check(body) != json::Verdict::Ok) {
        return batch;
    }
    const auto start = body.find_first_not_of(" \t\r\n");
    std::size_t count = 0;
    // Counts before parsing, so an element that is no Bayeux message still adds to the total; the
    // first clientId found wins.
    const auto note = [&](std::string_view text) {
        ++count;
        const auto message = BayeuxMessage::read(text);
        if (!message) {
            return;
        }
        if (!batch.clientId && message->clientId) {
            batch.clientId = std::string(*message->clientId);
        }
        batch.holdsConnect = batch.holdsConnect || message->channel == "/meta/connect";
    };
    if (body[start] == '[') {
        json::forEachElement(body.substr(start), note);
    } else {
        note(body.substr(start, json::valueEnd(body, start) - start));
    }
    // An empty array leaves the count at 0, which is raised to 1.
    batch.messages = std::max<std::size_t>(count, 1);
    return batch;
}

}  // namespace orlix::bridge
