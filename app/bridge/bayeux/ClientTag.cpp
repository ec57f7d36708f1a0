#include "bridge/bayeux/ClientTag.hpp"

#include <openssl/sha.h>

namespace orlix::bridge {

std::string clientTag(std::string_view clientId) {
    constexpr std::size_t kBytesShown = 4;
    constexpr char kHex[] = "0123456789abcdef";
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(clientId.data()), clientId.size(), digest);
    std::string tag = "#";
    for (std::size_t i = 0; i < kBytesShown; ++i) {
        tag += kHex[digest[i] >> 4];
        tag += kHex[digest[i] & 0xF];
    }
    return tag;
}

}  // namespace orlix::bridge
