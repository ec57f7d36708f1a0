#include "GrantToken.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <array>
#include <stdexcept>

#include "bridge/RandomText.hpp"

namespace orlix::program {

namespace {

std::string hexOf(const unsigned char* bytes, std::size_t count) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string text;
    text.reserve(count * 2);
    for (std::size_t i = 0; i < count; ++i) {
        text += digits[bytes[i] >> 4];
        text += digits[bytes[i] & 0xF];
    }
    return text;
}

}  // namespace

std::string newGrantId() {
    return bridge::randomHex(4);
}

std::string newGrantToken(const std::string& id) {
    return id + "." + bridge::randomHex(16);  // 128 bits
}

std::string newGrantSalt() {
    return bridge::randomHex(16);
}

std::string_view grantIdOf(std::string_view token) {
    const auto dot = token.find('.');
    return dot == std::string_view::npos ? std::string_view() : token.substr(0, dot);
}

std::string grantTokenHash(std::string_view saltHex, std::string_view token) {
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int length = 0;
    if (HMAC(EVP_sha256(), saltHex.data(), static_cast<int>(saltHex.size()),
             reinterpret_cast<const unsigned char*>(token.data()), token.size(), digest.data(),
             &length) == nullptr) {
        throw std::runtime_error("cannot hash a grant's token");
    }
    return hexOf(digest.data(), length);
}

bool grantTokenMatches(std::string_view saltHex, std::string_view hashHex, std::string_view token) {
    const std::string hash = grantTokenHash(saltHex, token);
    // Both texts are hex of one digest when the file is sound; a length differs only then.
    return hash.size() == hashHex.size() &&
           CRYPTO_memcmp(hash.data(), hashHex.data(), hash.size()) == 0;
}

}  // namespace orlix::program
