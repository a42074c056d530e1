/*
 * Keeps one Boolean under a caller-chosen key in the shared settings store, and asks the store on
 * each read instead of caching the value.
 */
#include "TAVRINMac/auth/UserDefaultsAuthCredentialRecoveryState.hpp"

#include "TAVRINMacRoutingCore/settings/SettingsStore.hpp"

namespace tavrin {

UserDefaultsAuthCredentialRecoveryState::UserDefaultsAuthCredentialRecoveryState(
    std::shared_ptr<SettingsStore> defaults, std::string key)
    : defaults_(std::move(defaults)), key_(std::move(key)) {}

bool UserDefaultsAuthCredentialRecoveryState::requiresReauthentication() const {
    return defaults_->boolean(key_);
}

Status UserDefaultsAuthCredentialRecoveryState::setRequiresReauthentication(bool value) {
    defaults_->set(key_, value);
    // Comes after set, so the flush covers the new value.
    return defaults_->flush();
}

}  // namespace tavrin
