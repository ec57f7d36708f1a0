#include "bridge/bayeux/ClientTag.hpp"

#include <cstdint>

namespace orlix::bridge {

std::string clientTag(std::string_view clientId) {
    // FNV-1a: 32 bits of a digest of a random 128-bit id tell nothing of the id, and are
    // enough to tell one page's lines from another's.
    std::uint64_t hash = 0xcbf29ce484222325ULL;
    for (const char c : clientId) {
        hash ^= static_cast<unsigned char>(c);
        hash *= 0x100000001b3ULL;
    }
    constexpr char kHex[] = "0123456789abcdef";
    std::string tag = "#";
    for (int shift = 60; shift >= 32; shift -= 4) {
        tag += kHex[(hash >> shift) & 0xF];
    }
    return tag;
}

}  // namespace orlix::bridge
