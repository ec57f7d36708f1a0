#include "TestCertificate.hpp"

#include <unistd.h>

#include <cstdlib>
#include <stdexcept>
#include <string>
#include <system_error>

namespace orlix::testing {

namespace fs = std::filesystem;

const TestCertificate& TestCertificate::shared() {
    static const TestCertificate certificate;
    return certificate;
}

TestCertificate::TestCertificate() {
    std::string pattern = (fs::temp_directory_path() / "orlix-test-cert-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
        throw std::system_error(errno, std::generic_category(), "cannot make " + pattern);
    }
    folder_ = pattern;
    // The command the remote-access guide gives.
    const std::string command =
        "cd '" + folder_.string() +
        "' && openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=localhost "
        "-addext subjectAltName=DNS:localhost,IP:127.0.0.1 -keyout key.pem -out cert.pem "
        ">/dev/null 2>&1";
    if (std::system(command.c_str()) != 0) {
        fs::remove_all(folder_);
        throw std::runtime_error("openssl could not make a test certificate");
    }
}

TestCertificate::~TestCertificate() {
    std::error_code ignored;
    fs::remove_all(folder_, ignored);
}

}  // namespace orlix::testing
