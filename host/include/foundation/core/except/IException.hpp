#pragma once

#include <string>

#include "fl/ustring.hpp"

// The host's exception interfaces.
//
// Host and module code throw concrete exceptions (see Exception.hpp) and catch them through
// these interfaces: IUserException for errors that carry a message identifier and a text meant
// for the user, IException for every host error. A concrete exception also derives from a
// standard exception, so `what()` is one function shared by both hierarchies.
namespace foundation::core::except {

class IException {
  public:
    virtual ~IException() = default;
    virtual const char* what() const noexcept = 0;
};

class IUserException : public IException {
  public:
    // The message identifier as "catalog:key", e.g. "alm:project_except:InvalidServiceArgument".
    virtual std::string GetID() const = 0;
    // The user message, the catalog's text with the arguments filled in.
    virtual ustring GetUnicodeMessageTxt() const = 0;
};

}  // namespace foundation::core::except
