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

namespace alm::project_except {

// The call's operation was cancelled (before the call started, or while it ran).
struct OperationCancelled : foundation::core::except::MessageId {
    OperationCancelled() : MessageId("alm:project_except", "OperationCancelled") {}
};

// The call's operation was ended because the host is stopping (before the call started, or
// while it ran).
struct HostStopping : foundation::core::except::MessageId {
    HostStopping() : MessageId("alm:project_except", "HostStopping") {}
};

// A service call was never run: no service, or the host refused to schedule it (stopping).
// Argument: the call's name.
struct ServiceCallNotRun : foundation::core::except::MessageId {
    explicit ServiceCallNotRun(std::string call)
        : MessageId("alm:project_except", "ServiceCallNotRun", {std::move(call)}) {}
};

// A service call argument is present but its value is not acceptable. Arguments: the member's
// name and what is wrong with it.
struct InvalidServiceArgumentValue : foundation::core::except::MessageId {
    InvalidServiceArgumentValue(std::string member, std::string problem)
        : MessageId("alm:project_except", "InvalidServiceArgumentValue",
                    {std::move(member), std::move(problem)}) {}
};

}  // namespace alm::project_except

namespace alm::project_except {

// A save names the version of the layout files it started from, and they have changed since.
// Arguments: the version the save named, the files' version now.
struct LayoutConflict : foundation::core::except::MessageId {
    LayoutConflict(std::string named, std::string current)
        : MessageId("alm:project_except", "LayoutConflict",
                    {std::move(named), std::move(current)}) {}
};

}  // namespace alm::project_except
