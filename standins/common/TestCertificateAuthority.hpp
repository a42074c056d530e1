#pragma once
#include "TAVRINMacRoutingCore/common/Result.hpp"

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace tavrin::standins {

// A server certificate and its key, as PEM text.
struct IssuedCertificate {
    std::string certificatePEM;
    std::string privateKeyPEM;
};

// A certificate authority made at run time, for tests and the demo: a self-signed root and
// server certificates for the names the stand-ins answer as. Keys are P-256.
class TestCertificateAuthority {
public:
    static Result<TestCertificateAuthority> create(std::string commonName = "TAVRIN Test Root");

    // A leaf for the DNS names (the first is the subject's common name) and IP addresses,
    // valid from an hour ago for `lifetime`.
    Result<IssuedCertificate> issue(const std::vector<std::string>& dnsNames,
                                    const std::vector<std::string>& ipAddresses = {},
                                    std::chrono::hours lifetime = std::chrono::hours(24)) const;

    const std::string& certificatePEM() const { return certificatePEM_; }

    // Writes the root as ca.pem and a leaf as server.pem / server-key.pem (mode 0600) into
    // `directory`, creating it.
    Status writeFiles(const std::filesystem::path& directory, const IssuedCertificate& leaf) const;

private:
    struct Key;
    TestCertificateAuthority() = default;

    std::shared_ptr<Key> key_;
    std::string certificatePEM_;
};

}  // namespace tavrin::standins
