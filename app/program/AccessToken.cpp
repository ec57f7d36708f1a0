#include "AccessToken.hpp"

#include <cstdlib>
#include <stdexcept>
#include <system_error>

#include "PrivateFiles.hpp"
#include "RandomText.hpp"

namespace orlix::program {

namespace {

std::string newToken() {
    return randomHex(16);
}  // 128 bits

std::string trimmed(const std::string& text) {
    const char* space = " \t\r\n";
    const auto first = text.find_first_not_of(space);
    if (first == std::string::npos) {
        return {};
    }
    return text.substr(first, text.find_last_not_of(space) - first + 1);
}

}  // namespace

std::string readOrCreateTokenFile(const std::filesystem::path& file) {
    // Two attempts: another process may create the file between our read and our create.
    for (int attempt = 0; attempt < 2; ++attempt) {
        try {
            const std::string token = trimmed(readSmallFile(file, 4096, true));
            if (token.empty()) {
                throw std::runtime_error("the token file " + file.string() + " holds no token");
            }
            for (const char c : token) {
                if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
                    throw std::runtime_error("the token file " + file.string() +
                                             " holds more than one line or control characters");
                }
            }
            return token;
        } catch (const std::filesystem::filesystem_error& error) {
            if (error.code() != std::errc::no_such_file_or_directory) {
                throw std::runtime_error("cannot read the token file " + file.string() + ": " +
                                         error.code().message());
            }
        }
        const std::string token = newToken();
        try {
            if (createPrivateFile(file, token + "\n")) {
                return token;
            }
        } catch (const std::system_error& error) {
            throw std::runtime_error("cannot create the token file " + file.string() + ": " +
                                     error.code().message());
        }
    }
    throw std::runtime_error("the token file " + file.string() + " keeps changing");
}

std::string chooseAccessToken(const ServeOptions& options) {
    if (options.token) {
        return *options.token;
    }
    if (options.tokenFile) {
        return readOrCreateTokenFile(*options.tokenFile);
    }
    if (const char* fromEnvironment = std::getenv("ORLIX_TOKEN");
        fromEnvironment != nullptr && *fromEnvironment != '\0') {
        return fromEnvironment;
    }
    return newToken();
}

}  // namespace orlix::program
