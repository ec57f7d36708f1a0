#pragma once

#include <string>
#include <string_view>

// The secret of a view grant. A token is "ID.SECRET": the grant's id (which `orlix share list`
// shows and `revoke` takes) and 128 random bits. The grants file keeps only a keyed hash of
// the whole token (HMAC-SHA-256, keyed by a random salt of the grant's own), so that whoever
// reads the file learns no token; the token's own 128 bits make a slow hash unnecessary.
namespace orlix::program {

// A new grant id: 8 hex digits (the caller makes sure no grant has it yet).
std::string newGrantId();

// A new token for the grant `id`.
std::string newGrantToken(const std::string& id);

// A new random salt (hex) for a grant's hash.
std::string newGrantSalt();

// The grant id a token names (the text before its first '.'); empty when it names none.
std::string_view grantIdOf(std::string_view token);

// The hash (hex) of `token` under `saltHex`.
std::string grantTokenHash(std::string_view saltHex, std::string_view token);

// Whether `token` hashes to `hashHex` under `saltHex`, compared in constant time.
bool grantTokenMatches(std::string_view saltHex, std::string_view hashHex, std::string_view token);

}  // namespace orlix::program
