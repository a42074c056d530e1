/*
 * Reads the stored identifier or makes a new one, holding one process-wide mutex over the whole
 * read, make and store, so `uuid` must not call back into this function.
 */
#include "TAVRINMac/telemetry/ClientInstallationIdentity.hpp"

#include "TAVRINMacRoutingCore/settings/SettingsStore.hpp"

#include <mutex>

namespace tavrin {

std::string ClientInstallationIdentity::persistentID(SettingsStore& defaults,
                                                     const std::function<std::string()>& uuid) {
    static std::mutex lock;
    std::lock_guard guard(lock);
    if (auto stored = defaults.optionalString(key); stored && !stored->empty()) return *stored;
    std::string made = uuid();
    defaults.set(key, boost::json::value(made));
    return made;
}

}  // namespace tavrin
