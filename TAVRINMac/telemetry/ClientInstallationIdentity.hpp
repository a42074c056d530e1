#pragma once
#include <functional>
#include <string>
#include <string_view>

namespace tavrin {

class SettingsStore;

// The installation's identifier, kept in the settings. Activation telemetry is not built yet;
// guest requests already carry the identifier.
struct ClientInstallationIdentity {
    static constexpr std::string_view key = "tavrin.activation.installation_id";

    // The stored identifier; a missing (or empty, or non-text) one is made with `uuid` and
    // stored first, under a lock so two callers agree.
    static std::string persistentID(SettingsStore& defaults,
                                    const std::function<std::string()>& uuid);
};

}  // namespace tavrin
