/*
 * Holds the rules for reading, changing and restoring system proxy settings, kept per network
 * service as three kinds: web, secure web and SOCKS. States travel to and from JSON with strict
 * checks, and the policies derive a wanted state from a current one. The actions function then
 * reduces the difference for one kind to the fewest steps it can express. Everything works on
 * values passed in; applying the steps is left to the caller.
 */
#include "TAVRINMacRoutingCore/runtime/SystemProxyStatePolicy.hpp"

#include <boost/json/object.hpp>

namespace tavrin {
namespace {

Error malformed(std::string_view what) {
    return Error("SystemProxyState", 1, "Malformed system proxy state: " + std::string(what));
}

}  // namespace

boost::json::value SystemProxyKindState::toJSON() const {
    return boost::json::object{{"enabled", enabled}, {"server", server}, {"port", port}};
}

Result<SystemProxyKindState> SystemProxyKindState::fromJSON(const boost::json::value& value) {
    const auto* object = value.if_object();
    if (!object) return malformed("kind is not an object");
    const auto* enabled = object->if_contains("enabled");
    const auto* server = object->if_contains("server");
    const auto* port = object->if_contains("port");
    if (!enabled || !enabled->is_bool()) return malformed("enabled");
    if (!server || !server->is_string()) return malformed("server");
    // Boost.JSON can hold an integer as signed or unsigned, so both are accepted; an unsigned
    // value too large for int64 is refused before the cast below. The range 1 to 65535 is not
    // enforced here, as 0 stands for no port.
    if (!port || !(port->is_int64() || port->is_uint64())) return malformed("port");
    if (port->is_uint64() && port->get_uint64() > static_cast<std::uint64_t>(INT64_MAX))
        return malformed("port");
    SystemProxyKindState kind;
    kind.enabled = enabled->get_bool();
    kind.server = std::string(server->get_string());
    kind.port =
        port->is_int64() ? port->get_int64() : static_cast<std::int64_t>(port->get_uint64());
    return kind;
}

boost::json::value SystemProxyServiceState::toJSON() const {
    return boost::json::object{
        {"web", web.toJSON()}, {"secureWeb", secureWeb.toJSON()}, {"socks", socks.toJSON()}};
}

Result<SystemProxyServiceState> SystemProxyServiceState::fromJSON(const boost::json::value& value) {
    const auto* object = value.if_object();
    if (!object) return malformed("service state is not an object");
    SystemProxyServiceState state;
    // Ties each key to the member it fills, using the same keys as toJSON. The first missing or
    // malformed kind ends the read with its error, and the partly filled state is discarded.
    const std::pair<const char*, SystemProxyKindState*> kinds[] = {
        {"web", &state.web}, {"secureWeb", &state.secureWeb}, {"socks", &state.socks}};
    for (const auto& [key, target] : kinds) {
        const auto* kindValue = object->if_contains(key);
        if (!kindValue) return malformed(key);
        auto kind = SystemProxyKindState::fromJSON(*kindValue);
        if (!kind) return kind.takeError();
        *target = std::move(*kind);
    }
    return state;
}

// No value means the wanted state is invalid, whereas an empty list means there is nothing to do;
// callers must keep the two apart.
std::optional<std::vector<SystemProxyNetworkSetupAction>> SystemProxyNetworkSetupPolicy::actions(
    const SystemProxyKindState& original, const SystemProxyKindState& desired) {
    using Action = SystemProxyNetworkSetupAction;
    if (desired.enabled && (desired.server.empty() || desired.port < 1 || desired.port > 65535))
        return std::nullopt;
    const bool sameEndpoint = original.server == desired.server && original.port == desired.port;
    // With the endpoint unchanged, at most the switch has to move.
    if (sameEndpoint) {
        if (original.enabled == desired.enabled) return std::vector<Action>{};
        return std::vector<Action>{Action::setEnabled(desired.enabled)};
    }
    if (!desired.server.empty() && desired.port > 0) {
        std::vector<Action> steps{Action::setEndpoint(desired.server, desired.port)};
        if (!desired.enabled) steps.push_back(Action::setEnabled(false));
        return steps;
    }
    // The wanted state has no usable endpoint and is off, so none can be set. Switching off is all
    // that remains, and the old server and port stay in place.
    if (original.enabled) return std::vector<Action>{Action::setEnabled(false)};
    return std::vector<Action>{};
}

// The current state is ignored: all three kinds get the same server and port, whatever they held
// before.
SystemProxyServiceState SystemProxyStatePolicy::enabling(const SystemProxyServiceState&,
                                                         std::string_view server,
                                                         std::int64_t port) {
    const SystemProxyKindState on{true, std::string(server), port};
    return {on, on, on};
}

SystemProxyServiceState SystemProxyStatePolicy::disablingOwned(const SystemProxyServiceState& state,
                                                               std::string_view server,
                                                               std::int64_t port) {
    SystemProxyServiceState result = state;
    for (SystemProxyKindState* kind : {&result.web, &result.secureWeb, &result.socks}) {
        // The server and port are kept when a kind is switched off, so only the flag differs from
        // the input.
        if (kind->enabled && kind->server == server && kind->port == port) kind->enabled = false;
    }
    return result;
}

bool SystemProxyStatePolicy::isOwned(const SystemProxyKindState& kind,
                                     const std::set<std::int64_t>& ports) {
    return kind.server == systemProxyLoopbackServer && ports.count(kind.port) > 0;
}

std::set<std::string> SystemProxyActivationScopePolicy::serviceNamesToModify(
    const std::set<std::string>& enabledServiceNames,
    const std::optional<std::set<std::string>>& backedUpServiceNames) {
    // An existing backup decides alone, even when its set is empty; the enabled services count
    // only when there is no backup.
    return backedUpServiceNames ? *backedUpServiceNames : enabledServiceNames;
}

bool SystemProxyBackupIdentityPolicy::matches(const std::optional<std::string>& backupServiceID,
                                              std::string_view backupServiceName,
                                              std::string_view currentServiceID,
                                              std::string_view currentServiceName) {
    // A stored identifier settles the match without looking at names: a renamed service still
    // matches, and a different service that took over the name does not. Names are compared only
    // when the backup has no identifier or an empty one.
    if (backupServiceID && !backupServiceID->empty()) return *backupServiceID == currentServiceID;
    return backupServiceName == currentServiceName;
}

}  // namespace tavrin
