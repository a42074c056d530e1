#pragma once
#include "TAVRINMacRoutingCore/auth/AuthCredentialStoring.hpp"

#include <memory>
#include <string>
#include <string_view>

namespace tavrin {

class SettingsStore;

// The vault's recovery flag as a Boolean in the settings. Setting it flushes the settings to
// disk before returning: the settings store otherwise writes in batches a moment later, and a
// flag that is not on disk yet protects nothing against a crash.
class UserDefaultsAuthCredentialRecoveryState final : public AuthCredentialRecoveryStateStoring {
public:
    static constexpr std::string_view defaultKey = "tavrin.auth.requires_reauthentication";

    explicit UserDefaultsAuthCredentialRecoveryState(std::shared_ptr<SettingsStore> defaults,
                                                     std::string key = std::string(defaultKey));

    const std::string& key() const { return key_; }

    // False when the key is absent.
    bool requiresReauthentication() const override;
    // The settings store's failure when the flush fails; the value is set in memory anyway.
    Status setRequiresReauthentication(bool value) override;

private:
    std::shared_ptr<SettingsStore> defaults_;
    std::string key_;
};

}  // namespace tavrin
