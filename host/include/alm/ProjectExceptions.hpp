#pragma once

#include <string>

#include "foundation/core/except/MessageId.hpp"

// Message identifiers of the project framework's errors.
namespace alm::project_except {

// A service call argument is missing (or the arguments are not an object). Argument: the
// member's name.
struct InvalidServiceArgument : foundation::core::except::MessageId {
    explicit InvalidServiceArgument(std::string member)
        : MessageId("alm:project_except", "InvalidServiceArgument", {std::move(member)}) {}
};

}  // namespace alm::project_except
