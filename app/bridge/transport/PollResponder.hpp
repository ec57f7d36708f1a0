#pragma once

// A long-polling request waiting for its answer, as its link (PollingSocket) sees it: the HTTP
// connection it came on. The io_context thread only.

#include <memory>
#include <string>

namespace orlix::bridge {

class Connection;
class PollingSocket;

class PollResponder {
  public:
    virtual ~PollResponder() = default;
    // The request waits for `link`, which the connection keeps alive until it answers or
    // closes; a connection that closes first tells `link` (PollingSocket::dropped).
    virtual void waitFor(std::shared_ptr<PollingSocket> link) = 0;
    // Answers the request with `batch` (a JSON array of messages); `close`: the connection ends
    // after the answer.
    virtual void respond(std::string batch, bool close) = 0;
    // The connection the request came on.
    virtual const Connection* connection() const = 0;
};

}  // namespace orlix::bridge
