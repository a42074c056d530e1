#pragma once
#include "TAVRINMacRoutingCore/common/Result.hpp"
#include "TAVRINMacRoutingCore/guest/GuestMonitoringContext.hpp"

#include <boost/json/object.hpp>

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace tavrin {

// The device's guest key pair and the texts that name the device and the client. Immutable.
// It holds the private key: never log or print it.
class GuestDeviceIdentity {
public:
    static constexpr std::string_view proofVersionLine = "tavrin/guest-proof/v1";

    // Fails with invalidIdentity for an empty (trimmed) machine id or platform, or a key that
    // is not 32 bytes; the key library's refusal passes through.
    static Result<GuestDeviceIdentity> make(std::string_view machineID, std::string_view platform,
                                            std::string_view clientVersion,
                                            std::string_view privateKeyRaw);
    // A new random key.
    static Result<GuestDeviceIdentity> generate(std::string_view machineID,
                                                std::string_view platform,
                                                std::string_view clientVersion);

    const std::string& machineID() const { return machineID_; }
    const std::string& platform() const { return platform_; }
    const std::string& clientVersion() const { return clientVersion_; }
    const std::string& privateKeyRaw() const { return privateKeyRaw_; }
    const std::string& publicKeyRaw() const { return publicKeyRaw_; }

    // The public key as base64url without padding (43 characters).
    std::string encodedPublicKey() const;
    // SHA-256 hex of the raw public key: what the capability binds.
    std::string publicKeyThumbprint() const;

    // The eight lines the proof signs, joined by line feeds.
    std::string proofMessage(std::int64_t timestamp, std::string_view nonce,
                             std::int64_t localCacheVersion) const;
    // A fresh proof object: a new 24-byte nonce each call; the monitoring values that are not
    // empty are added unsigned.
    Result<boost::json::object> signedProof(std::int64_t localCacheVersion,
                                            std::chrono::system_clock::time_point now,
                                            const GuestMonitoringContext& monitoring) const;

    friend bool operator==(const GuestDeviceIdentity&, const GuestDeviceIdentity&) = default;

private:
    GuestDeviceIdentity() = default;

    std::string machineID_;
    std::string platform_;
    std::string clientVersion_;
    std::string privateKeyRaw_;
    std::string publicKeyRaw_;
};

}  // namespace tavrin
