#pragma once

// The server's TLS configuration: a certificate chain and its private key, both PEM files,
// for HTTPS and WSS. TLS 1.2 or later; otherwise the TLS library's own defaults.
//
// The files are read the way every file a user names is read here: a regular file of bounded
// size, opened without blocking, so that a FIFO or a device named by mistake fails at once
// instead of holding the start. An encrypted key is refused rather than prompting for its
// password on the terminal.

#include <filesystem>
#include <memory>
#include <stdexcept>

#include <boost/asio/ssl/context.hpp>

namespace orlix::bridge {

// Why the TLS configuration cannot be used; the message names the file and the reason.
class TlsConfigurationError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// Throws TlsConfigurationError.
std::shared_ptr<boost::asio::ssl::context> makeTlsContext(const std::filesystem::path& certificate,
                                                          const std::filesystem::path& key);

}  // namespace orlix::bridge
