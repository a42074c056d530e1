/*
 * Holds a device's Ed25519 identity and uses it to sign proofs for guest requests. make checks and
 * normalizes the parts and derives the public key from the seed; generate does the same with a
 * fresh random seed. signedProof signs the text from proofMessage and sends the same values beside
 * the signature, so the text can be rebuilt from the proof and the fixed first line.
 */
#include "TAVRINMacRoutingCore/guest/GuestDeviceIdentity.hpp"

#include "TAVRINMacRoutingCore/crypto/Crypto.hpp"
#include "TAVRINMacRoutingCore/guest/GuestAccessError.hpp"
#include "TAVRINMacRoutingCore/guest/GuestJSON.hpp"
#include "TAVRINMacRoutingCore/text/Text.hpp"

namespace tavrin {

// Trimming turns a blank value into an empty one, and signedProof leaves empty ones out of the
// request.
GuestMonitoringContext::GuestMonitoringContext(std::string_view installation,
                                               std::string_view session, std::string_view os,
                                               std::string_view version, std::string_view arch,
                                               std::string_view lang, std::string_view zone,
                                               std::string_view channel, std::string_view from)
    : installationID(text::trimmed(installation)),
      sessionID(text::trimmed(session)),
      osName(text::trimmed(os)),
      osVersion(text::trimmed(version)),
      architecture(text::trimmed(arch)),
      language(text::trimmed(lang)),
      timezone(text::trimmed(zone)),
      releaseChannel(text::trimmed(channel)),
      source(text::trimmed(from)) {}

Result<GuestDeviceIdentity> GuestDeviceIdentity::make(std::string_view machineID,
                                                      std::string_view platform,
                                                      std::string_view clientVersion,
                                                      std::string_view privateKeyRaw) {
    std::string machine = text::trimmed(machineID);
    std::string name = text::lowercased(text::trimmed(platform));
    // The seed is raw binary, so it is measured and stored untrimmed: a byte that looks like a
    // space is part of the key. An empty client version is accepted.
    if (machine.empty() || name.empty() || privateKeyRaw.size() != 32) {
        return guestError(GuestAccessError::Kind::invalidIdentity);
    }
    auto signer = crypto::Ed25519Signer::fromSeed(privateKeyRaw);
    if (!signer) return signer.takeError();
    GuestDeviceIdentity identity;
    identity.machineID_ = std::move(machine);
    identity.platform_ = std::move(name);
    identity.clientVersion_ = text::trimmed(clientVersion);
    identity.privateKeyRaw_ = std::string(privateKeyRaw);
    identity.publicKeyRaw_ = signer->publicKey();
    return identity;
}

// Each call draws a new key and so a new thumbprint. A capability issued for an earlier identity
// will not verify with this one, so the identity has to be kept to go on using it.
Result<GuestDeviceIdentity> GuestDeviceIdentity::generate(std::string_view machineID,
                                                          std::string_view platform,
                                                          std::string_view clientVersion) {
    auto seed = crypto::randomBytes(32);
    if (!seed) return guestError(GuestAccessError::Kind::invalidIdentity);
    return make(machineID, platform, clientVersion, *seed);
}

std::string GuestDeviceIdentity::encodedPublicKey() const {
    return guestBase64URLEncode(publicKeyRaw_);
}

// Hashes the raw key bytes, not their base64url text. GuestAuthorization::verify compares this
// with the thumbprint claim, so both sides must hash the same form.
std::string GuestDeviceIdentity::publicKeyThumbprint() const {
    return guestSHA256Hex(publicKeyRaw_);
}

// The version line and seven values, joined by line feeds with none at the end. The order is part
// of what is signed, so moving, adding or dropping a line changes the signature's input.
std::string GuestDeviceIdentity::proofMessage(std::int64_t timestamp, std::string_view nonce,
                                              std::int64_t localCacheVersion) const {
    std::string message(proofVersionLine);
    for (const std::string& line :
         {machineID_, encodedPublicKey(), std::to_string(timestamp), std::string(nonce), platform_,
          clientVersion_, std::to_string(localCacheVersion)}) {
        message.push_back('\n');
        message += line;
    }
    return message;
}

Result<boost::json::object> GuestDeviceIdentity::signedProof(
    std::int64_t localCacheVersion, std::chrono::system_clock::time_point now,
    const GuestMonitoringContext& monitoring) const {
    const std::int64_t timestamp =
        std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
    // A fresh nonce makes two proofs from the same second differ. Its 24 bytes become 32 base64url
    // characters.
    const auto nonceBytes = crypto::randomBytes(24);
    if (!nonceBytes) return guestError(GuestAccessError::Kind::invalidIdentity);
    const std::string nonce = guestBase64URLEncode(*nonceBytes);
    auto signer = crypto::Ed25519Signer::fromSeed(privateKeyRaw_);
    if (!signer) return signer.takeError();
    // Timestamp and nonce are computed once above and used both here and in the proof object;
    // taking them again would send values that do not match the signature.
    auto signature = signer->sign(proofMessage(timestamp, nonce, localCacheVersion));
    if (!signature) return signature.takeError();

    boost::json::object proof{
        {"machine_id", machineID_},
        {"device_public_key", encodedPublicKey()},
        {"proof_signature", guestBase64URLEncode(*signature)},
        {"timestamp", timestamp},
        {"nonce", nonce},
        {"platform", platform_},
        {"client_version", clientVersion_},
        {"local_cache_version", localCacheVersion},
    };
    // These values are added beside the proof and are not part of the signed text. The pointers
    // refer to the caller's context and are used only within this call.
    const std::pair<const char*, const std::string*> optional[] = {
        {"installation_id", &monitoring.installationID},
        {"guest_session_id", &monitoring.sessionID},
        {"os_name", &monitoring.osName},
        {"os_version", &monitoring.osVersion},
        {"architecture", &monitoring.architecture},
        {"language", &monitoring.language},
        {"timezone", &monitoring.timezone},
        {"release_channel", &monitoring.releaseChannel},
        {"source", &monitoring.source},
    };
    for (const auto& [key, value] : optional) {
        if (!value->empty()) proof[key] = *value;
    }
    return proof;
}

}  // namespace tavrin
