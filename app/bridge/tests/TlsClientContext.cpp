#include "TlsClientContext.hpp"

#include <openssl/ssl.h>

#include <stdexcept>

namespace orlix::testing {

TlsClientContext::TlsClientContext(const std::filesystem::path& trustedCertificate)
    : context_(SSL_CTX_new(TLS_client_method())) {
    if (context_ == nullptr) {
        throw std::runtime_error("cannot make a TLS client context");
    }
    SSL_CTX_set_min_proto_version(context_, TLS1_2_VERSION);
    SSL_CTX_set_verify(context_, SSL_VERIFY_PEER, nullptr);
    // A server that ends the TCP connection without its close_notify has still closed it,
    // as a plain connection's end of stream says.
    SSL_CTX_set_options(context_, SSL_OP_IGNORE_UNEXPECTED_EOF);
    if (SSL_CTX_load_verify_locations(context_, trustedCertificate.c_str(), nullptr) != 1) {
        SSL_CTX_free(context_);
        throw std::runtime_error("cannot trust " + trustedCertificate.string());
    }
}

TlsClientContext::~TlsClientContext() {
    SSL_CTX_free(context_);
}

}  // namespace orlix::testing
