#pragma once

// The bridge's state lives on its io_context thread and takes no locks; every entry that must
// run there says so with this check, which stops a debug build at the first call from
// anywhere else.

#include <cassert>

#include <boost/asio/io_context.hpp>

namespace orlix::bridge {

inline void assertOnIoThread([[maybe_unused]] boost::asio::io_context& io) {
    assert(io.get_executor().running_in_this_thread() && "bridge state touched off its io thread");
}

}  // namespace orlix::bridge
