#pragma once

// A page's WebSocket as the layer above sees it, whatever stream it runs over, and what the
// socket reports to that layer. The socket reads one text frame at a time and hands it up;
// it writes what the layer above has waiting as one frame, behind at most one outstanding
// write. The io_context thread only.

#include <string>

#include "bridge/transport/Connection.hpp"
#include "bridge/transport/SocketPhase.hpp"

namespace orlix::bridge {

// Implemented by the layer above (one per socket); the socket holds it.
class SocketUser {
  public:
    virtual ~SocketUser() = default;
    // The upgrade is done: frames may come.
    virtual void socketOpened() = 0;
    // A whole text frame arrived; the socket reads no further until readMore().
    virtual void frameArrived(std::string frame) = 0;
    // Appends what waits to be written to `frame` (the messages of one frame); false when
    // nothing waits.
    virtual bool fillFrame(std::string& frame) = 0;
    // The frame last filled was written.
    virtual void frameWritten() = 0;
    // Once: the socket ends, with a close frame on its way (`orderly`) or torn down.
    virtual void socketEnding(bool orderly) = 0;
    // The server's stop grace is over: drops what waits that is not the page's own (beyond the
    // frame being written); true when some of the page's own still waits.
    virtual bool dropAllButOwn() = 0;
    // Whether an answer the page is owed is still being worked on (a publication on its way to
    // the bus): a socket draining at the server's stop waits for it.
    virtual bool owesAnswers() const = 0;
};

class FrameSocket : public Connection {
  public:
    // Reads the next frame.
    virtual void readMore() = 0;
    // Something waits to be written: a write follows soon (after what else becomes ready in
    // this turn, so that it shares the frame).
    virtual void outgoingReady() = 0;
    // Closes for `reason` (IdleTimeout, SessionEnded) as the phase table says.
    virtual void end(SocketEvent reason) = 0;
    // Whether a /meta/connect in the frame being handled is to be answered at once, with the
    // advice to poll: its client holds as many connects as it may (long-polling only).
    virtual bool connectMayNotWait() const { return false; }
};

}  // namespace orlix::bridge
