#pragma once

// One message text that waits to be written to a page, and what kind of message it is.

#include "bridge/bayeux/MessageText.hpp"

namespace orlix::bridge {

struct Outgoing {
    enum class Kind {
        Delivery,        // a bus publication
        Reply,           // the answer to one of the page's messages
        ConnectReply,    // after it is written the page has maxInterval to connect again
        HandshakeReply,  // likewise; on long-polling it answers a request of its own
    };
    MessageText text;
    Kind kind = Kind::Reply;
    // A delivery that is the page's own: the reply to its request, or the result of an
    // operation it started (replies are the page's own by their kind). At the server's stop the
    // page's own messages go out first.
    bool own = false;

    bool isPagesOwn() const { return own || kind != Kind::Delivery; }
};

}  // namespace orlix::bridge
