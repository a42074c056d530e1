#pragma once
#include "TAVRINMacRoutingCore/common/Result.hpp"

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavrin::standins::service {

// What a "tavrin-endpoints-v1" payload says. Written as given, so a test can also publish
// content the client must refuse (an expired list, an empty host list, ...).
struct EndpointListContent {
    struct Region {
        std::vector<std::string> apiHosts;
        std::vector<std::string> websiteHosts;
    };

    std::int64_t schema = 1;
    std::int64_t sequence = 1;
    std::int64_t issuedAt = 0;   // Unix seconds
    std::int64_t expiresAt = 0;  // Unix seconds
    std::vector<std::string> apiHosts;
    std::vector<std::string> websiteHosts;
    std::map<std::string, Region> regions;

    // The payload JSON, compact.
    std::string payloadJSON() const;
};

// Signs endpoint lists with an Ed25519 key: the service's own signing step.
class EndpointListSigner {
public:
    // The development key (its public half is trusted by development builds), id "dev-2026".
    static Result<EndpointListSigner> development();
    // A key from PKCS#8 PEM text.
    static Result<EndpointListSigner> fromPEM(std::string_view privateKeyPEM, std::string keyID);
    // A fresh random key, trusted by nobody unless told: for forged lists.
    static Result<EndpointListSigner> generate(std::string keyID);

    static constexpr std::string_view developmentKeyID = "dev-2026";
    static std::string_view developmentKeyPEM();

    const std::string& keyID() const { return keyID_; }
    // The raw 32-byte public key, and as standard Base64.
    std::string rawPublicKey() const;
    std::string publicKeyBase64() const;

    // Ed25519 over `message`.
    std::string sign(std::string_view message) const;
    // The document {"format", "key_id", "payload", "signature"} for `payloadJSON`.
    std::string document(std::string_view payloadJSON) const;
    std::string document(const EndpointListContent& content) const;

private:
    struct Key;
    EndpointListSigner(std::shared_ptr<Key> key, std::string keyID)
        : key_(std::move(key)), keyID_(std::move(keyID)) {}

    std::shared_ptr<Key> key_;
    std::string keyID_;
};

}  // namespace tavrin::standins::service
