#pragma once
#include "TAVRINMacRoutingCore/auth/AuthCredentialStoring.hpp"

namespace tavrin {

// The store the vault migrates an older installation's tokens from. No older installation of
// this client exists on Linux, so there is never anything to read, and removing nothing
// always succeeds. It keeps its place so that the vault runs the same steps everywhere.
class LegacyMacAuthCredentialStore final : public LegacyAuthCredentialStoring {
public:
    Result<std::optional<AuthCredentialPair>> readLegacyCredentials() override {
        return std::optional<AuthCredentialPair>();
    }
    Status deleteLegacyCredentials() override { return {}; }
};

}  // namespace tavrin
