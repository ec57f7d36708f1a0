// Small value types of the host VM: character arrays and the runtime exception.
#include "cmddistributor/RuntimeException.hpp"
#include "matrix/CharArray.hpp"

namespace matrix {

// Each byte becomes one code unit of the same value, with no UTF-8 decoding: the bytes C3 A9
// become the two units 00C3 and 00A9. The cast through unsigned char keeps a byte such as C3 from
// turning into FFC3 where char is signed.
CharArray create(const std::string& text) {
    std::u16string units;
    units.reserve(text.size());
    for (const char byte : text) {
        units.push_back(static_cast<char16_t>(static_cast<unsigned char>(byte)));
    }
    return CharArray(std::move(units));
}

// Reverses create() for units up to 0xFF. A larger one, such as 0x20AC, becomes a single '?', so
// the length is kept but the unit is lost.
std::string CharArray::bytes() const {
    std::string text;
    text.reserve(units_.size());
    for (const char16_t unit : units_) {
        text.push_back(unit <= 0xFF ? static_cast<char>(static_cast<unsigned char>(unit)) : '?');
    }
    return text;
}

}  // namespace matrix

namespace cmddistributor {

RuntimeException::RuntimeException(int executionStatus, const std::string& message,
                                   std::string identifier, std::string report,
                                   std::vector<StackFrame> stack)
    : std::runtime_error(message)
    , status_(executionStatus)
    , identifier_(std::move(identifier))
    , report_(std::move(report))
    , stack_(std::move(stack)) {}

}  // namespace cmddistributor
