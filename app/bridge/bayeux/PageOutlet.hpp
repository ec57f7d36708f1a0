#pragma once

// What a page's session reports to the socket side it is attached to (a PageConnection). The
// session never reaches further: the connection decides what its socket does. The io_context
// thread only.

#include "bridge/bayeux/OutgoingQueue.hpp"

namespace orlix::bridge {

class PageOutlet {
  public:
    virtual ~PageOutlet() = default;
    // Something waits to be written, or the session's backlog may have cleared.
    virtual void outgoingReady() = 0;
    // The session ended on its own; `rest` is what it still had queued. The socket closes when
    // `closeSocket`, else it stays open for another handshake.
    virtual void sessionEnded(OutgoingQueue rest, bool closeSocket) = 0;
    // The session ended with a last word for its page, at the end of `rest`: a WebSocket closes
    // once that is written and reads nothing more.
    virtual void sessionEndedWithLastWord(OutgoingQueue rest) = 0;
};

}  // namespace orlix::bridge
