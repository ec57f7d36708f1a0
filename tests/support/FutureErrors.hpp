#pragma once

#include <exception>
#include <string>

#include "foundation/spf/Future.hpp"
#include "foundation/spf/Message.hpp"

namespace orlix::testing {

// What a completed message future failed with, or "<no error>" when it holds a message.
inline std::string errorText(foundation::spf::Future<foundation::spf::Message>& future) {
    try {
        future.get();
    } catch (const std::exception& error) {
        return error.what();
    }
    return "<no error>";
}

}  // namespace orlix::testing
