#include "TAVRINMacRoutingCore/runtime/RuntimeModeTransitionPlan.hpp"

#include "TAVRINMacRoutingCore/text/Text.hpp"

#include <boost/json/object.hpp>

namespace tavrin {
namespace {

std::string normalized(std::string_view mode) {
    return text::lowercased(text::trimWhitespaceAndNewlines(mode));
}

bool isMode(const std::string& mode) {
    return mode == "rule" || mode == "global" || mode == "tun";
}

boost::json::object errorObject(const Error& error) {
    boost::json::object object{{"domain", error.domain},
                               {"code", error.code},
                               {"description", error.localizedDescription}};
    if (!error.userInfo.empty()) object["userInfo"] = error.userInfo;
    return object;
}

std::optional<Error> errorFrom(const Error& error, std::string_view key) {
    if (error.domain != RuntimeConfigApplyTransaction::errorDomain) return std::nullopt;
    const auto* value = error.userInfo.if_contains(key);
    if (!value || !value->is_object()) return std::nullopt;
    const auto& object = value->get_object();
    Error out;
    if (const auto* d = object.if_contains("domain"); d && d->is_string())
        out.domain = std::string(d->get_string());
    if (const auto* c = object.if_contains("code"); c && c->is_int64()) out.code = c->get_int64();
    if (const auto* t = object.if_contains("description"); t && t->is_string())
        out.localizedDescription = std::string(t->get_string());
    if (const auto* u = object.if_contains("userInfo"); u && u->is_object())
        out.userInfo = u->get_object();
    return out;
}

}  // namespace

RuntimeModeTransitionStrategy RuntimeModeHotSwitchPolicy::strategy(
    std::string_view fromName, std::string_view toName, bool privilegedRuntimeAvailable) {
    const std::string from = normalized(fromName);
    const std::string to = normalized(toName);
    if (from == to || !isMode(from) || !isMode(to))
        return RuntimeModeTransitionStrategy::restartRuntime;
    if (from == "tun" || to == "tun")
        return privilegedRuntimeAvailable ? RuntimeModeTransitionStrategy::reloadConfiguration
                                          : RuntimeModeTransitionStrategy::restartRuntime;
    return RuntimeModeTransitionStrategy::reloadConfiguration;
}

RuntimeModeTransitionPlan RuntimeModeHotSwitchPolicy::plan(std::string_view fromName,
                                                           std::string_view toName,
                                                           bool privilegedRuntimeAvailable) {
    const std::string from = normalized(fromName);
    const std::string to = normalized(toName);
    RuntimeModeTransitionPlan plan;
    plan.strategy = strategy(fromName, toName, privilegedRuntimeAvailable);
    if (to == "tun" && from != "tun") {
        plan.systemProxyAction = RuntimeSystemProxyTransitionAction::disableBeforeTransition;
    } else if (from == "tun" && to != "tun") {
        plan.systemProxyAction = RuntimeSystemProxyTransitionAction::enableAfterTransition;
    }
    plan.targetTunEnabled = to == "tun";
    return plan;
}

bool RuntimeModeHotSwitchPolicy::canHotSwitch(std::string_view from, std::string_view to,
                                              bool privilegedRuntimeAvailable) {
    return strategy(from, to, privilegedRuntimeAvailable) ==
           RuntimeModeTransitionStrategy::reloadConfiguration;
}

std::string_view RuntimeSystemProxyDisableTransaction::stateName(RuntimeSystemProxyState state) {
    switch (state) {
        case RuntimeSystemProxyState::enabled:
            return "enabled";
        case RuntimeSystemProxyState::confirmedDisabled:
            return "confirmedDisabled";
        case RuntimeSystemProxyState::unavailable:
            return "unavailable";
    }
    return "unavailable";
}

Status RuntimeSystemProxyDisableTransaction::execute(
    bool shouldCleanup, const std::function<void()>& cleanup,
    const std::function<RuntimeSystemProxyState()>& readState) {
    if (shouldCleanup) cleanup();
    const RuntimeSystemProxyState state = readState();
    if (state == RuntimeSystemProxyState::confirmedDisabled) return {};
    return Error(std::string(errorDomain), 1, "The system proxy is not confirmed off",
                 boost::json::object{{"state", stateName(state)}});
}

Error RuntimeConfigApplyTransaction::recovered(const Error& original) {
    return Error(std::string(errorDomain), recoveredCode, original.localizedDescription,
                 boost::json::object{{"original", errorObject(original)}});
}

Error RuntimeConfigApplyTransaction::unrecoverable(const Error& original, const Error& recovery) {
    return Error(std::string(errorDomain), unrecoverableCode, recovery.localizedDescription,
                 boost::json::object{{"original", errorObject(original)},
                                     {"recovery", errorObject(recovery)}});
}

std::optional<Error> RuntimeConfigApplyTransaction::original(const Error& error) {
    return errorFrom(error, "original");
}

std::optional<Error> RuntimeConfigApplyTransaction::recovery(const Error& error) {
    return errorFrom(error, "recovery");
}

}  // namespace tavrin
