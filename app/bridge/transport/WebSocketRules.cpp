#include "bridge/transport/WebSocketRules.hpp"

#include <algorithm>
#include <cstring>

namespace orlix::bridge {

namespace {

constexpr unsigned kOpcodeClose = 0x8;
// Reserved for "no status"; the library refuses it on the wire.
constexpr std::uint16_t kRefusedCloseCode = 1005;
constexpr std::uint16_t kFirstUnassignedCloseCode = 5000;

bool isBase64Digit(char c) noexcept {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
           c == '/';
}

// The bytes of one frame's header and, for a close frame with a code, its code.
struct HeaderShape {
    std::size_t extendedLength;  // 0, 2 or 8 bytes after the first two
    std::size_t maskOffset;      // where the masking key starts
    bool masked;
    bool hasCloseCode;
    std::size_t size;  // everything the decision needs
};

HeaderShape shapeOf(const unsigned char* data) noexcept {
    HeaderShape shape{};
    const unsigned length7 = data[1] & 0x7fu;
    shape.extendedLength = length7 == 126 ? 2 : length7 == 127 ? 8 : 0;
    shape.masked = (data[1] & 0x80u) != 0;
    shape.maskOffset = 2 + shape.extendedLength;
    // A close frame's payload is at most 125 bytes; a longer one the library refuses.
    shape.hasCloseCode = (data[0] & 0x0fu) == kOpcodeClose && length7 >= 2 && length7 <= 125;
    shape.size = shape.maskOffset + (shape.masked ? 4 : 0) + (shape.hasCloseCode ? 2 : 0);
    return shape;
}

std::uint64_t payloadLengthOf(const unsigned char* data, const HeaderShape& shape) noexcept {
    std::uint64_t length = data[1] & 0x7fu;
    if (shape.extendedLength > 0) {
        length = 0;
        for (std::size_t i = 0; i < shape.extendedLength; ++i) {
            length = (length << 8) | data[2 + i];
        }
    }
    return length;
}

}  // namespace

bool isValidWebSocketKey(std::string_view key) noexcept {
    // 16 bytes encode to 22 digits, the last one carrying 2 bits (so one of "AQgw"), and "==".
    if (key.size() != 24 || key.substr(22) != "==") {
        return false;
    }
    if (!std::all_of(key.begin(), key.begin() + 22, isBase64Digit)) {
        return false;
    }
    const char last = key[21];
    return last == 'A' || last == 'Q' || last == 'g' || last == 'w';
}

std::size_t FrameRules::inspect(char* data, std::size_t size) noexcept {
    auto* bytes = reinterpret_cast<unsigned char*>(data);
    std::size_t at = 0;
    while (at < size) {
        if (violated_) {
            return size;
        }
        if (payloadLeft_ > 0) {
            const auto take =
                static_cast<std::size_t>(std::min<std::uint64_t>(payloadLeft_, size - at));
            payloadLeft_ -= take;
            at += take;
            continue;
        }
        if (size - at < 2) {
            break;
        }
        const auto shape = shapeOf(bytes + at);
        if (size - at < shape.size) {
            break;
        }
        const auto length = payloadLengthOf(bytes + at, shape);
        enforce(bytes + at, shape.size);
        payloadLeft_ = length - (shape.hasCloseCode ? 2 : 0);
        at += shape.size;
    }
    return at;
}

void FrameRules::enforce(unsigned char* header, std::size_t size) noexcept {
    const auto shape = shapeOf(header);
    if (shape.extendedLength == 8 && (header[2] & 0x80u) != 0) {
        // Length 0 in the 64-bit form is not minimal, which the library refuses.
        std::memset(header + 2, 0, 8);
        violated_ = true;
        return;
    }
    if (!shape.hasCloseCode) {
        return;
    }
    const unsigned char* key = header + shape.maskOffset;
    unsigned char* code = header + size - 2;
    const unsigned char mask0 = shape.masked ? key[0] : 0;
    const unsigned char mask1 = shape.masked ? key[1] : 0;
    const auto value = static_cast<std::uint16_t>(((code[0] ^ mask0) << 8) | (code[1] ^ mask1));
    if (value >= kFirstUnassignedCloseCode) {
        code[0] = static_cast<unsigned char>((kRefusedCloseCode >> 8) ^ mask0);
        code[1] = static_cast<unsigned char>((kRefusedCloseCode & 0xff) ^ mask1);
        violated_ = true;
    }
}

}  // namespace orlix::bridge
