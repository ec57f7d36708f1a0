#include "AccessToken.hpp"

#include <cstdlib>
#include <optional>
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

// The token that `text`, read from `file`, holds; throws when it holds none that can be used.
std::string tokenOf(const std::filesystem::path& file, const std::string& text) {
    const std::string token = trimmed(text);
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
}

// The text of `file`; none when there is no such file.
std::optional<std::string> readTokenFile(const std::filesystem::path& file) {
    try {
        return readSmallFile(file, 4096, true);
    } catch (const std::filesystem::filesystem_error& error) {
        if (error.code() != std::errc::no_such_file_or_directory) {
            throw std::runtime_error("cannot read the token file " + file.string() + ": " +
                                     error.code().message());
        }
        return std::nullopt;
    }
}

// Whether `file`, which could not be opened for want of a file, is a symbolic link (to a
// missing file, then).
bool isSymbolicLink(const std::filesystem::path& file) {
    std::error_code ignored;
    return std::filesystem::is_symlink(std::filesystem::symlink_status(file, ignored));
}

// Publishes `token` as `file`; false when another process published one first.
bool createTokenFile(const std::filesystem::path& file, const std::string& token) {
    try {
        return createPrivateFile(file, token + "\n");
    } catch (const std::system_error& error) {
        throw std::runtime_error("cannot create the token file " + file.string() + ": " +
                                 error.code().message());
    }
}

}  // namespace

std::string readOrCreateTokenFile(const std::filesystem::path& file) {
    // Servers started together race to create the file: the one whose file is published first
    // wins and the others read its token. A few rounds, since the file may also be removed
    // between a lost race and the read that follows it.
    for (int attempt = 0; attempt < 3; ++attempt) {
        if (const auto text = readTokenFile(file)) {
            return tokenOf(file, *text);
        }
        if (isSymbolicLink(file)) {
            throw std::runtime_error("the token file " + file.string() +
                                     " is a symbolic link to a missing file");
        }
        const std::string token = newToken();
        if (createTokenFile(file, token)) {
            return token;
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
