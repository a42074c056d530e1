// Connection control.
#include "TAVRINMac/bridge/acts/Acts.hpp"
#include "TAVRINMac/model/AppModel.hpp"
#include "TAVRINMac/model/areas/ConnectionArea.hpp"
#include "TAVRINMacRoutingCore/text/Text.hpp"

namespace tavrin::bridge::acts {

// clang-format off
std::vector<Act> connectionActs() {
    // Each row ties an act name to a lambda that captures nothing; the unary + turns it into a
    // plain function pointer. A handler can therefore hold no state of its own and has to take
    // what it needs from its arguments.
    return {
        act("toggle", +[](AppModel& m, const object&, const Hooks&) -> ActResult {
            // The wait comes first, so the push outcome is returned only once startStop has
            // finished.
            co_await m.connection().startStop();
            co_return Outcome::push;
        }),
        act("mode", +[](AppModel& m, const object& b, const Hooks&) -> ActResult {
            // Lowercased before the lookup, so "Rule" and "RULE" are both looked up as "rule".
            const auto mode = proxyModeFromRawValue(text::lowercased(stringOr(b, "mode")));
            // An unknown mode still asks for a push but leaves the model alone.
            if (!mode) co_return Outcome::push;
            co_await m.connection().switchMode(*mode);
            co_return Outcome::push;
        }),
        act("scene", +[](AppModel& m, const object& b, const Hooks&) -> ActResult {
            // Looked up in the case it was sent, unlike the mode above.
            const auto scene = protocolSceneFromRawValue(stringOr(b, "scene"));
            if (!scene) co_return Outcome::push;
            co_await m.connection().switchScene(*scene);
            co_return Outcome::push;
        }),
        act("toggleLiveTraffic", +[](AppModel& m, const object&, const Hooks&) -> ActResult {
            // The new value comes from the model's state, not from the message: true in the state
            // sends false.
            co_await m.connection().setLiveTrafficEnabled(!m.state().liveTrafficEnabled);
            co_return Outcome::push;
        }),
    };
}
// clang-format on

}  // namespace tavrin::bridge::acts
