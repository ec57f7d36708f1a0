#include "AccessToken.hpp"

#include <sys/stat.h>

#include <cstdlib>
#include <optional>
#include <stdexcept>
#include <system_error>

#include "Folder.hpp"
#include "bridge/RandomText.hpp"

namespace orlix::program {

namespace {

constexpr std::size_t kShortestToken = 16;

std::string newToken() {
    return bridge::randomHex(16);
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

// The text of `name` in `folder` (the token file `file`); none when there is no such file.
std::optional<std::string> readTokenFile(const Folder& folder, const std::string& name,
                                         const std::filesystem::path& file) {
    try {
        return folder.readFile(name, 4096);
    } catch (const std::system_error& error) {
        if (error.code() != std::errc::no_such_file_or_directory) {
            throw std::runtime_error("cannot read the token file " + file.string() + ": " +
                                     error.code().message());
        }
        return std::nullopt;
    }
}

Folder folderOfTokenFile(const std::filesystem::path& file) {
    try {
        return Folder::open(file.parent_path());
    } catch (const std::system_error& error) {
        throw std::runtime_error("cannot open the folder of the token file " + file.string() +
                                 ": " + error.code().message());
    }
}

// Publishes `token` as `name` in `folder`; false when another process published one first.
bool createTokenFile(const Folder& folder, const std::string& name,
                     const std::filesystem::path& file, const std::string& token) {
    try {
        return folder.createFile(name, token + "\n");
    } catch (const std::system_error& error) {
        throw std::runtime_error("cannot create the token file " + file.string() + ": " +
                                 error.code().message());
    }
}

std::string plural(std::size_t count, const char* noun) {
    return std::to_string(count) + " " + noun + (count == 1 ? "" : "s");
}

// Characters, not bytes: a UTF-8 continuation byte starts none.
std::size_t charactersIn(const std::string& text) {
    std::size_t count = 0;
    for (const char c : text) {
        count += (static_cast<unsigned char>(c) & 0xC0) != 0x80 ? 1 : 0;
    }
    return count;
}

// A short token is found by trying them all: five digits fall in well under a second.
std::string longEnough(std::string token, const std::string& source) {
    const std::size_t length = charactersIn(token);
    if (length < kShortestToken) {
        throw UsageError("the token from " + source + " is " + plural(length, "character") +
                         "; at least " + std::to_string(kShortestToken) + " are needed");
    }
    return token;
}

}  // namespace

std::string readOrCreateTokenFile(const std::filesystem::path& file) {
    const Folder folder = folderOfTokenFile(file);
    const std::string name = file.filename().string();
    // Servers started together race to create the file: the one whose file is published first
    // wins and the others read its token. A few rounds, since the file may also be removed
    // between a lost race and the read that follows it.
    for (int attempt = 0; attempt < 3; ++attempt) {
        if (const auto text = readTokenFile(folder, name, file)) {
            return tokenOf(file, *text);
        }
        if (const auto status = folder.statusOf(name); status && S_ISLNK(status->st_mode)) {
            throw std::runtime_error("the token file " + file.string() +
                                     " is a symbolic link to a missing file");
        }
        const std::string token = newToken();
        if (createTokenFile(folder, name, file, token)) {
            return token;
        }
    }
    throw std::runtime_error("the token file " + file.string() + " keeps changing");
}

std::string rotateTokenFile(const std::filesystem::path& file) {
    const Folder folder = folderOfTokenFile(file);
    const std::string name = file.filename().string();
    // What is replaced must be a token file this user could use: its checks come with the read.
    if (const auto text = readTokenFile(folder, name, file)) {
        tokenOf(file, *text);
    } else {
        throw std::runtime_error("there is no token file " + file.string() +
                                 " to rotate; orlix serve --token-file " + file.string() +
                                 " creates one");
    }
    const std::string token = newToken();
    try {
        folder.writeFile(name, token + "\n");
    } catch (const std::system_error& error) {
        throw std::runtime_error("cannot replace the token file " + file.string() + ": " +
                                 error.code().message());
    }
    return token;
}

TokenFileWatch::TokenFileWatch(std::filesystem::path file, std::string token)
    : watched_(std::move(file)), token_(std::move(token)) {
    watched_.changed();  // the file as the token was read from it
}

std::optional<std::string> TokenFileWatch::changedToken() {
    if (!watched_.changed()) {
        return std::nullopt;
    }
    const auto& file = watched_.path();
    try {
        const Folder folder = folderOfTokenFile(file);
        const auto text = readTokenFile(folder, file.filename().string(), file);
        if (!text) {
            throw std::runtime_error("the token file " + file.string() + " is gone");
        }
        std::string token = longEnough(tokenOf(file, *text), "the token file " + file.string());
        problem_.reset();
        if (token == token_) {
            return std::nullopt;
        }
        token_ = token;
        return token;
    } catch (const std::exception& error) {
        problem_ = error.what();
        return std::nullopt;
    }
}

std::string chooseAccessToken(const ServeOptions& options) {
    // The command line has chosen the first source (SettingSources.hpp) and named it.
    if (options.token) {
        return longEnough(*options.token,
                          options.tokenSource.empty() ? "--token" : options.tokenSource);
    }
    if (options.tokenFile) {
        const bool named = options.tokenSource.empty() || options.tokenSource == "--token-file";
        return longEnough(readOrCreateTokenFile(*options.tokenFile),
                          "the token file " + *options.tokenFile +
                              (named ? "" : " (" + options.tokenSource + ")"));
    }
    return newToken();
}

}  // namespace orlix::program
