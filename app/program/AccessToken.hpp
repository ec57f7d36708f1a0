#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "CommandLine.hpp"
#include "WatchedFile.hpp"

// The access token of serve: the secret every page must present.
//
// Where it comes from, first match wins (SettingSources.hpp has the order): --token,
// --token-file, ORLIX_TOKEN, ORLIX_TOKEN_FILE, the config file's token or token file, else a
// random 128-bit one per start. A token file keeps the address stable
// across restarts without putting the token on a command line, where other users can see it.
// A token of fewer than 16 characters is refused from every source: a short one is found by
// trying them all.
namespace orlix::program {

// Throws UsageError for a short token (naming its source) and std::runtime_error when the
// token file cannot be used (the text says why).
std::string chooseAccessToken(const ServeOptions& options);

// The token in `file` (surrounding white space dropped). A missing file is created with a new
// random token and mode 0600, published whole, so that servers started together on one file
// agree on its token. Refuses a file of another user, or reached through another user's
// symbolic link (that user would choose the token), a file that group or others can read or
// change, one that is not a regular file, one that holds no token, and a symbolic link to a
// missing file (nothing is created through it).
std::string readOrCreateTokenFile(const std::filesystem::path& file);

// Replaces the token in `file` with a new random one and returns it. The file is replaced
// through a temporary file and a rename (mode 0600), so a server that reads it meanwhile sees
// the old token or the new one, whole. Refuses what readOrCreateTokenFile refuses, and a missing
// file (there is no token to replace; serve creates one).
std::string rotateTokenFile(const std::filesystem::path& file);

// The token file as a running server follows it, so that a rotation reaches it without a
// restart: looked at on the owner's timer (WatchedFile), never per request.
class TokenFileWatch {
  public:
    // `token`: the token the server started with, read from `file`.
    TokenFileWatch(std::filesystem::path file, std::string token);

    // The file's token when it differs from the one held (which it then becomes); none when
    // the file is unchanged, or holds no token that can be used: the server keeps the token it
    // has, and problem() says why.
    std::optional<std::string> changedToken();
    const std::optional<std::string>& problem() const { return problem_; }

  private:
    WatchedFile watched_;
    std::string token_;
    std::optional<std::string> problem_;
};

}  // namespace orlix::program
