#pragma once

#include <filesystem>
#include <string>

namespace galvony::testing {

// A certificate and its private key, both PEM.
struct PemPair {
    std::string certificate;
    std::string key;
};

// Certificates made when a test asks for them, never stored in the repository: an authority with a
// server certificate for 127.0.0.1, ::1 and localhost, and a second authority, unrelated to the
// first, with a server certificate for the same names.
class TestPki {
public:
    // Made once per test process (key generation is the slow part) and shared by every test.
    static const TestPki& shared();

    const std::string& ca_certificate() const { return ca_.certificate; }
    const PemPair& server() const { return server_; }
    const std::string& other_ca_certificate() const { return other_ca_.certificate; }
    const PemPair& other_server() const { return other_server_; }

    // Writes the first authority's certificate into the folder and returns its path: the CA file
    // the code under test is told to trust.
    std::filesystem::path write_ca_file(const std::filesystem::path& folder) const;

private:
    TestPki();

    PemPair ca_;
    PemPair server_;
    PemPair other_ca_;
    PemPair other_server_;
};

}  // namespace galvony::testing
