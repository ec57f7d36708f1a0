#pragma once

// A TLS client configuration for the raw test connections: TLS 1.2 or later, trusting one
// certificate (a test's self-signed one) and nothing else, so that a handshake succeeds only
// with the server the test started. Shared by the connections of a test; not changed after
// construction.

#include <filesystem>

struct ssl_ctx_st;

namespace orlix::testing {

class TlsClientContext {
  public:
    // Throws std::runtime_error when the certificate cannot be read.
    explicit TlsClientContext(const std::filesystem::path& trustedCertificate);
    ~TlsClientContext();
    TlsClientContext(const TlsClientContext&) = delete;
    TlsClientContext& operator=(const TlsClientContext&) = delete;

    ssl_ctx_st* native() const { return context_; }

  private:
    ssl_ctx_st* context_ = nullptr;
};

}  // namespace orlix::testing
