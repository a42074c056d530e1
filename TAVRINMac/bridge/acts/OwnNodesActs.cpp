// Own nodes.
#include "TAVRINMac/bridge/acts/Acts.hpp"
#include "TAVRINMac/model/AppModel.hpp"
#include "TAVRINMac/model/areas/OwnNodesArea.hpp"

namespace tavrin::bridge::acts {

// clang-format off
std::vector<Act> ownNodesActs() {
    return {
        act("ownNodeImport", +[](AppModel& m, const object& b, const Hooks&) -> ActResult {
            // Only the exact text "configuration" selects that type. A missing field or any other
            // text is imported as a subscription.
            const auto type = textOf(b, "ownNodeSourceType") == "configuration"
                                  ? OwnNodeSourceType::configuration
                                  : OwnNodeSourceType::subscription;
            // The source and the name are passed on as textOf reads them, with no check for empty
            // text at this level.
            co_await m.ownNodes().importOwnNodes(type, textOf(b, "ownNodeSource"),
                                                 textOf(b, "ownNodeName"));
            co_return Outcome::push;
        }),
        act("ownNodeChooseFile", +[](AppModel& m, const object&, const Hooks&) -> ActResult {
            // The act stays suspended until chooseOwnNodeFile completes, so its push outcome comes
            // after that work and not when the chooser is requested.
            co_await m.ownNodes().chooseOwnNodeFile();
            co_return Outcome::push;
        }),
        act("ownNodeRefresh", +[](AppModel& m, const object&, const Hooks&) -> ActResult {
            co_await m.ownNodes().refreshOwnNodes();
            co_return Outcome::push;
        }),
        act("ownNodeCancel", +[](AppModel& m, const object&, const Hooks&) -> ActResult {
            // Unlike its neighbours this is a plain call, so the cancel request is made without
            // suspending the act.
            m.ownNodes().cancelOwnNodeImport();
            co_return Outcome::push;
        }),
        act("ownNodeClear", +[](AppModel& m, const object&, const Hooks&) -> ActResult {
            co_await m.ownNodes().clearOwnNodes();
            co_return Outcome::push;
        }),
    };
}
// clang-format on

}  // namespace tavrin::bridge::acts
