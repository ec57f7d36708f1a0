#include "bridge/bayeux/ClientId.hpp"

#include <array>
#include <stdexcept>

#include <openssl/rand.h>

namespace orlix::bridge {

std::string newClientId() {
    std::array<unsigned char, 16> bytes{};
    // OpenSSL's generator, seeded and reseeded from the system's (getrandom).
    if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
        throw std::runtime_error("no random bytes for a clientId");
    }
    static constexpr char kHex[] = "0123456789abcdef";
    std::string id;
    id.reserve(bytes.size() * 2);
    for (const unsigned char byte : bytes) {
        id += kHex[byte >> 4];
        id += kHex[byte & 0xF];
    }
    return id;
}

}  // namespace orlix::bridge
