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
};

}  // namespace orlix::bridge
