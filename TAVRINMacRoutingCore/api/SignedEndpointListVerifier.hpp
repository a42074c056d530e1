#pragma once
#include "TAVRINMacRoutingCore/api/Ed25519PublicKey.hpp"
#include "TAVRINMacRoutingCore/api/SignedEndpointList.hpp"
#include "TAVRINMacRoutingCore/common/Result.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace tavrin {

// Why a document was not taken. The errors carry no text for the user: any of them means the
// caller keeps the list it had. As an Error: domain signedEndpointListErrorDomain, code = value.
enum class SignedEndpointListError : std::int32_t {
    sizeOutOfRange = 1,
    invalidDocument,
    unsupportedFormat,
    untrustedKeyID,
    invalidEncoding,
    signatureMismatch,
    invalidPayload,
    unsupportedSchema,
    invalidSequence,
    invalidTimestamps,
    expired,
    issuedInFuture,
    invalidHosts,
    invalidRegions,
    rollback,
};

inline constexpr std::string_view signedEndpointListErrorDomain = "TAVRIN.SignedEndpointList";
std::string_view signedEndpointListErrorName(SignedEndpointListError error);
Error makeSignedEndpointListError(SignedEndpointListError error);
// The case of an error of the domain above; nothing for any other error.
std::optional<SignedEndpointListError> signedEndpointListError(const Error& error);

// Checks a "tavrin-endpoints-v1" document against trusted Ed25519 keys and the current time.
// The size is checked before anything is parsed and the signature before the payload is read.
class SignedEndpointListVerifier {
public:
    SignedEndpointListVerifier() = delete;

    using TrustedKeys = std::map<std::string, Ed25519PublicKey, std::less<>>;
    using Clock = std::chrono::system_clock;

    static constexpr std::string_view format = "tavrin-endpoints-v1";
    // The signed message is this prefix followed by the decoded payload bytes.
    static constexpr std::string_view signedMessagePrefix = "tavrin-endpoints-v1\n";
    static constexpr std::size_t maxDocumentBytes = 65536;
    static constexpr std::size_t maxHosts = 16;
    static constexpr std::int64_t maxIssuedAtSkew = 86400;
    static constexpr std::size_t maxRegions = 64;

    struct Acceptance {
        enum class Kind { replace, keepCached };
        Kind kind = Kind::keepCached;
        std::optional<SignedEndpointList> list;  // set for replace

        static Acceptance replace(SignedEndpointList newList) {
            return {Kind::replace, std::move(newList)};
        }
        static Acceptance keepCached() { return {Kind::keepCached, std::nullopt}; }
        friend bool operator==(const Acceptance&, const Acceptance&) = default;
    };

    static Result<SignedEndpointList> verify(std::string_view document,
                                             const TrustedKeys& trustedKeys, Clock::time_point now);
    // verify(), then the sequence rule: none cached or higher replaces, equal keeps the cached
    // list, lower is a rollback.
    static Result<Acceptance> accept(std::string_view document,
                                     std::optional<std::int64_t> cachedSequence,
                                     const TrustedKeys& trustedKeys, Clock::time_point now);

    // Entries whose text is not strict Base64 of a valid 32-byte key are left out.
    static TrustedKeys trustedKeys(const std::map<std::string, std::string>& base64Keys);
    // The deployment's keys ("KEYID=BASE64" entries of the build), as Base64 and as keys.
    static const std::map<std::string, std::string>& productionTrustedKeysBase64();
    static const TrustedKeys& productionTrustedKeys();
    static const TrustedKeys& trustedKeys() { return productionTrustedKeys(); }
};

}  // namespace tavrin
