/*
 * Builds the server's TLS context from two PEM files. Both files are read whole into memory
 * through the same bounded reader, and the library is then given their text, never their paths. A
 * file that cannot be read or used ends in refuse, which throws with the file's name and the
 * reason. The chain must be loaded before the key, because the library compares a key with the
 * certificate it already holds.
 */
#include "bridge/transport/TlsContext.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

namespace orlix::bridge {

namespace ssl = boost::asio::ssl;

namespace {

// A certificate chain or a key is a few kilobytes; a larger file is not one.
constexpr off_t kLargestFile = 1024 * 1024;

// Closes the descriptor on every way out of readPemFile, including when refuse throws. Copying is
// deleted because two owners would close the same number twice.
class Descriptor {
  public:
    explicit Descriptor(int fd) : fd_(fd) {}
    ~Descriptor() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const { return fd_; }

  private:
    int fd_;
};

[[noreturn]] void refuse(const std::string& what, const std::filesystem::path& file,
                         const std::string& reason) {
    throw TlsConfigurationError("The TLS " + what + " file '" + file.string() + "' " + reason);
}

std::string readPemFile(const std::string& what, const std::filesystem::path& file) {
    // O_NONBLOCK lets the open of a FIFO without a writer return at once, O_NOCTTY keeps a
    // terminal from becoming the process's controlling one, and O_CLOEXEC keeps the descriptor out
    // of programs started later.
    const Descriptor fd(::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (fd.get() < 0) {
        refuse(what, file, std::string("cannot be opened: ") + std::strerror(errno));
    }
    // Asking the open descriptor, not the path, ties the type and size to the very file that is
    // read below.
    struct stat status {};
    if (::fstat(fd.get(), &status) != 0 || !S_ISREG(status.st_mode)) {
        refuse(what, file, "is not a regular file");
    }
    if (status.st_size > kLargestFile) {
        refuse(what, file, "is larger than a PEM file can be");
    }
    // The size is fixed here: bytes appended later are not read, and an empty file skips the loop
    // and gives an empty text.
    std::string text(static_cast<std::size_t>(status.st_size), '\0');
    std::size_t done = 0;
    while (done < text.size()) {
        const auto count = ::read(fd.get(), text.data() + done, text.size() - done);
        if (count < 0 && errno == EINTR) {
            continue;
        }
        // Zero means the file ended before the size fstat reported, so it shrank meanwhile; a
        // partial text is refused.
        if (count <= 0) {
            refuse(what, file, "could not be read");
        }
        done += static_cast<std::size_t>(count);
    }
    return text;
}

// The TLS library's reason for the latest failure, in words.
std::string libraryReason(const boost::system::error_code& error) {
    const std::string reason = error.message();
    // The library queues errors per thread; an entry left behind could be taken for the failure of
    // a later TLS call.
    ERR_clear_error();
    return reason.empty() ? "unknown error" : reason;
}

// Reason numbers are unique only within one part of the library, so the category and the part are
// compared as well.
bool isKeyMismatch(const boost::system::error_code& error) {
    const auto code = static_cast<unsigned long>(error.value());
    return error.category() == boost::asio::error::get_ssl_category() &&
           ERR_GET_LIB(code) == ERR_LIB_X509 && ERR_GET_REASON(code) == X509_R_KEY_VALUES_MISMATCH;
}

}  // namespace

std::shared_ptr<ssl::context> makeTlsContext(const std::filesystem::path& certificate,
                                             const std::filesystem::path& key) {
    const auto chain = readPemFile("certificate", certificate);
    const auto keyText = readPemFile("key", key);

    auto context = std::make_shared<ssl::context>(ssl::context::tls_server);
    context->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                         ssl::context::no_sslv3 | ssl::context::no_tlsv1 |
                         ssl::context::no_tlsv1_1 | ssl::context::single_dh_use);
    SSL_CTX_set_min_proto_version(context->native_handle(), TLS1_2_VERSION);
    // An encrypted key would otherwise make the library ask for its password on the terminal.
    context->set_password_callback(
        [](std::size_t, ssl::context::password_purpose) { return std::string(); });

    boost::system::error_code error;
    context->use_certificate_chain(boost::asio::buffer(chain), error);
    if (error) {
        refuse("certificate", certificate, "holds no usable certificate: " + libraryReason(error));
    }
    context->use_private_key(boost::asio::buffer(keyText), ssl::context::pem, error);
    if (error && isKeyMismatch(error)) {
        ERR_clear_error();
        refuse("key", key, "does not match the certificate in '" + certificate.string() + "'");
    }
    if (error) {
        // Only chooses the message, since loading has failed already; PEM writes this word in the
        // clear for encrypted keys.
        const bool encrypted = keyText.find("ENCRYPTED") != std::string::npos;
        refuse("key", key,
               encrypted ? "holds an encrypted key: give the key without a password"
                         : "holds no usable private key: " + libraryReason(error));
    }
    // A key of another type than the certificate's, such as EC beside RSA, can load without being
    // compared, so the pair is checked once more.
    if (SSL_CTX_check_private_key(context->native_handle()) != 1) {
        ERR_clear_error();
        refuse("key", key, "does not match the certificate in '" + certificate.string() + "'");
    }
    return context;
}

}  // namespace orlix::bridge
