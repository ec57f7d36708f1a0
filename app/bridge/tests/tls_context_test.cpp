// The server's TLS configuration from the files a user names: a certificate and its key that
// match, and every way the pair can be wrong, each refused with a message naming the file.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "bridge/transport/TlsContext.hpp"

namespace {

namespace fs = std::filesystem;
using orlix::bridge::makeTlsContext;
using orlix::bridge::TlsConfigurationError;
using ::testing::HasSubstr;

class TlsContextTest : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "orlix-tls-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
        // The same command the remote-access guide gives, and a second key of its own.
        ASSERT_EQ(run("openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=localhost "
                      "-addext subjectAltName=DNS:localhost,IP:127.0.0.1 -keyout key.pem "
                      "-out cert.pem"),
                  0);
        ASSERT_EQ(run("openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 "
                      "-out other-key.pem"),
                  0);
        ASSERT_EQ(run("openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 "
                      "-aes-128-cbc -pass pass:secret -out encrypted-key.pem"),
                  0);
        std::ofstream(dir_ / "garbage.pem") << "-----BEGIN CERTIFICATE-----\nnot base64\n";
        ASSERT_EQ(::mkfifo((dir_ / "fifo.pem").c_str(), 0600), 0);
    }
    void TearDown() override { fs::remove_all(dir_); }

    int run(const std::string& command) const {
        return std::system(
            ("cd '" + dir_.string() + "' && " + command + " >/dev/null 2>&1").c_str());
    }
    fs::path file(const std::string& name) const { return dir_ / name; }

    fs::path dir_;
};

TEST_F(TlsContextTest, AMatchingPairMakesAContext) {
    const auto context = makeTlsContext(file("cert.pem"), file("key.pem"));
    ASSERT_NE(context, nullptr);
    EXPECT_GE(SSL_CTX_get_min_proto_version(context->native_handle()), TLS1_2_VERSION);
}

TEST_F(TlsContextTest, EveryWrongPairIsRefusedNamingItsFile) {
    struct Row {
        std::string name;
        std::string certificate;
        std::string key;
        std::string message;
    };
    const std::vector<Row> rows = {
        {"missing certificate", "none.pem", "key.pem", "certificate file '"},
        {"missing key", "cert.pem", "none.pem", "key file '"},
        {"key of another certificate", "cert.pem", "other-key.pem",
         "does not match the certificate"},
        {"encrypted key", "cert.pem", "encrypted-key.pem", "encrypted key"},
        {"certificate that is not one", "garbage.pem", "key.pem", "holds no usable certificate"},
        {"the key given as certificate", "key.pem", "key.pem", "holds no usable certificate"},
        {"the certificate given as key", "cert.pem", "cert.pem", "holds no usable private key"},
        {"a FIFO, which must not hold the start", "fifo.pem", "key.pem", "is not a regular file"},
        {"a folder", ".", "key.pem", "is not a regular file"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        try {
            makeTlsContext(file(row.certificate), file(row.key));
            ADD_FAILURE() << "accepted";
        } catch (const TlsConfigurationError& error) {
            EXPECT_THAT(error.what(), HasSubstr(row.message));
            const bool namesCertificate =
                std::string(error.what()).find(file(row.certificate).string()) != std::string::npos;
            const bool namesKey =
                std::string(error.what()).find(file(row.key).string()) != std::string::npos;
            EXPECT_TRUE(namesCertificate || namesKey) << error.what();
        }
    }
}

}  // namespace
