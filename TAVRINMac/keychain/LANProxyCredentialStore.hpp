#pragma once
#include "TAVRINMacRoutingCore/common/Result.hpp"
#include "TAVRINMacRoutingCore/secrets/SecretStore.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace tavrin {

// The password of the LAN sharing proxy, in its own secret item: made on first use, replaced
// only on request, kept across sign-outs. It is 32 characters of the URL-safe Base64 alphabet
// (24 random bytes), so it holds no "=". Failures are KeychainCredentialError.
class LANProxyCredentialStore {
public:
    LANProxyCredentialStore() = delete;

    static constexpr std::string_view service = "com.tavrin.macos.lan";
    static constexpr std::string_view account = "tavrin.lan.credentials.v1";

    // Fills the buffer with secure random bytes; 0 on success, else the source's code.
    using RandomSource = std::function<std::int32_t(std::span<std::uint8_t>)>;

    // The stored password; with `rotate`, or when none is stored, a new one, written and read
    // back. A stored value of another form fails with malformedCredentials (it is neither
    // returned nor replaced) until a rotation replaces it. One process-wide lock covers the
    // whole call, so two first callers get the same password and a rotation never interleaves
    // with a read.
    static Result<std::string> password(const std::shared_ptr<SecretStore>& secrets, bool rotate);
    static Result<std::string> password(const std::shared_ptr<SecretStore>& secrets, bool rotate,
                                        const RandomSource& random);

    // The kernel's random source (getrandom); the code is the errno of a failure.
    static std::int32_t systemRandom(std::span<std::uint8_t> bytes);
};

}  // namespace tavrin
