/*
 * Turns the system proxy's failures into errors and its success into a message. Each text is
 * looked up in the language current at the call, so one already built keeps its wording when the
 * language changes later.
 */
#include "TAVRINMac/systemproxy/SystemProxyTexts.hpp"

#include "TAVRINMacRoutingCore/localization/UserTexts.hpp"

#include <boost/json/object.hpp>

namespace tavrin::systemproxy {
namespace {

std::string text(UserText key) {
    return localizedText(currentLanguage(), key);
}

}  // namespace

Error preferencesUnreadableError(std::int64_t code, const std::string& detail) {
    return Error("SystemProxy", code, text(UserText::systemProxyNotRead),
                 boost::json::object{{"detail", detail}});
}

Error endpointMissingError() {
    return Error("MacSystemProxy.NetworkSetup", 22, text(UserText::systemProxyIncomplete));
}

Error watchdogStartError() {
    return Error("SystemProxyWatchdog", 1, text(UserText::systemProxyWatchdogNotStarted));
}

Error notAppliedError() {
    return Error("SystemProxy", 2, text(UserText::systemProxyNotApplied));
}

// The port goes in twice: as text for the placeholder in the localized sentence and as a number in
// the error's details, so 7890 gives "7890" and 7890.
Error settingsUnavailableError(std::int64_t port) {
    return Error("SystemProxy", 4,
                 localizedText(currentLanguage(), UserText::systemProxyUnavailableSetByHandOnPort,
                               {{"port", std::to_string(port)}}),
                 boost::json::object{{"port", port}});
}

std::string systemProxySetMessage(std::int64_t port) {
    return text(UserText::systemProxySetTo) + "127.0.0.1:" + std::to_string(port);
}

}  // namespace tavrin::systemproxy
