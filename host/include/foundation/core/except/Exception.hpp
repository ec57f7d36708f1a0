#pragma once

#include <exception>
#include <string>
#include <type_traits>

#include "fl/i18n/Unicode.hpp"
#include "foundation/core/except/IException.hpp"
#include "foundation/core/except/MessageId.hpp"

// The concrete host exception: a message identifier `Id` (a class derived from MessageId)
// thrown as a `Base` (a standard exception) that is also an IUserException.
//
//     throw Exception<alm::project_except::InvalidServiceArgument, std::exception, void>(
//         alm::project_except::InvalidServiceArgument("projectPath"));
namespace foundation::core::except {

template <class Id, class Base = std::exception, class = void>
class Exception : public Base, public IUserException {
    static_assert(std::is_base_of_v<MessageId, Id>, "Id must be a message identifier");

  public:
    explicit Exception(Id id) : id_(std::move(id)), text_(id_.text()) {}

    const char* what() const noexcept override { return text_.c_str(); }
    std::string GetID() const override { return id_.id(); }
    ustring GetUnicodeMessageTxt() const override { return fl::i18n::utf8_to_ustring(text_); }

    const Id& messageId() const { return id_; }

  private:
    Id id_;
    std::string text_;
};

}  // namespace foundation::core::except
