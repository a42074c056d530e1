#pragma once
#include "TAVRINMacRoutingCore/common/Error.hpp"

#include <cstdint>
#include <string>

namespace tavrin::systemproxy {

// The user's texts of the system proxy, in the current language.
Error preferencesUnreadableError(std::int64_t code, const std::string& detail);
Error endpointMissingError();
Error watchdogStartError();
Error notAppliedError();
Error settingsUnavailableError(std::int64_t port);
std::string systemProxySetMessage(std::int64_t port);

}  // namespace tavrin::systemproxy
