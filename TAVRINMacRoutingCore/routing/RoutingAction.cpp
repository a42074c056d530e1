#include "TAVRINMacRoutingCore/routing/RoutingAction.hpp"

namespace tavrin {

std::string_view rawValue(AccountRoutingAction action) {
    return action == AccountRoutingAction::direct ? "DIRECT" : "PROXY";
}

std::string_view rawValue(ApplicationRoutingAction action) {
    return action == ApplicationRoutingAction::direct ? "DIRECT" : "PROXY";
}

std::optional<AccountRoutingAction> accountRoutingActionFromRawValue(std::string_view raw) {
    if (raw == "DIRECT") return AccountRoutingAction::direct;
    if (raw == "PROXY") return AccountRoutingAction::proxy;
    return std::nullopt;
}

std::optional<ApplicationRoutingAction> applicationRoutingActionFromRawValue(std::string_view raw) {
    if (raw == "DIRECT") return ApplicationRoutingAction::direct;
    if (raw == "PROXY") return ApplicationRoutingAction::proxy;
    return std::nullopt;
}

}  // namespace tavrin
