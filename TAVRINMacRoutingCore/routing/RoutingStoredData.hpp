#pragma once
#include "TAVRINMacRoutingCore/common/Base64.hpp"
#include "TAVRINMacRoutingCore/settings/SettingsStore.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace tavrin::routing {

// A data value of the settings store: its bytes kept as Base64 text.
inline std::optional<std::string> readDataValue(const SettingsStore& store, std::string_view key) {
    const auto stored = store.optionalString(key);
    if (!stored) return std::nullopt;
    return base64::decode(*stored);
}

inline void writeDataValue(SettingsStore& store, std::string_view key, std::string_view bytes) {
    store.set(key, boost::json::value(base64::encode(bytes)));
}

}  // namespace tavrin::routing
