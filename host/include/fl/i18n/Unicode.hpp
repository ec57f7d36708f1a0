#pragma once

#include <string>
#include <string_view>

#include "fl/ustring.hpp"

// UTF-8 <-> UTF-16 conversions at the boundaries between JSON texts and host texts.
//
// Neither throws on bad input: an invalid or truncated sequence (an unpaired surrogate, an
// overlong or out-of-range UTF-8 sequence, a stray continuation byte) becomes U+FFFD, so
// text from the front end can never make a conversion fail. Both are pure functions, safe on
// any thread.
namespace fl::i18n {

ustring utf8_to_ustring(std::string_view utf8);
std::string ustring_to_utf8(std::u16string_view utf16);

}  // namespace fl::i18n
