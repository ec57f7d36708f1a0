#pragma once

// A self-signed certificate for localhost and 127.0.0.1 with its key, made once per test
// program in a temporary folder that goes with the program's end. Making an RSA key takes a
// noticeable while, so every test of a program shares the one pair.

#include <filesystem>

namespace orlix::testing {

class TestCertificate {
  public:
    // The program's pair, made on the first call. Throws std::runtime_error when the openssl
    // command fails.
    static const TestCertificate& shared();

    ~TestCertificate();
    TestCertificate(const TestCertificate&) = delete;
    TestCertificate& operator=(const TestCertificate&) = delete;

    std::filesystem::path certificate() const { return folder_ / "cert.pem"; }
    std::filesystem::path key() const { return folder_ / "key.pem"; }

  private:
    TestCertificate();

    std::filesystem::path folder_;
};

}  // namespace orlix::testing
