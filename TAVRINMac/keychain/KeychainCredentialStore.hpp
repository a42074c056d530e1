#pragma once
#include "TAVRINMac/keychain/KeychainStringStore.hpp"
#include "TAVRINMacRoutingCore/auth/AuthCredentialStoring.hpp"

#include <memory>
#include <string>
#include <string_view>

namespace tavrin {

// The session's token pair as one secret item holding the JSON object
// {"access_token": ..., "refresh_token": ...}; one item, so a pair is replaced in one step.
// The tokens are kept exactly as given: whether a pair is complete is the vault's decision.
// Failures are KeychainCredentialError; constructing the store touches no item.
class KeychainCredentialStore final : public SecureAuthCredentialStoring {
public:
    static constexpr std::string_view defaultService = "com.tavrin.macos.auth";
    static constexpr std::string_view defaultAccount = "session-credentials-v1";

    explicit KeychainCredentialStore(std::shared_ptr<SecretStore> secrets,
                                     std::string service = std::string(defaultService),
                                     std::string account = std::string(defaultAccount));

    const KeychainStringStore& item() const { return item_; }

    // Nothing when there is no item; malformedCredentials when the text is not such an object
    // with two string values; status(code) when the store fails.
    Result<std::optional<AuthCredentialPair>> readCredentials() override;
    // malformedCredentials when a token is not UTF-8 text.
    Status writeCredentials(const AuthCredentialPair& pair) override;
    Status deleteCredentials() override;

private:
    KeychainStringStore item_;
};

}  // namespace tavrin
