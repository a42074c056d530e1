// Nodes and latency.
#include "TAVRINMac/bridge/acts/Acts.hpp"
#include "TAVRINMac/model/AppModel.hpp"
#include "TAVRINMac/model/areas/NodesArea.hpp"

namespace tavrin::bridge::acts {

// clang-format off
std::vector<Act> nodesActs() {
    return {
        act("sel", +[](AppModel& m, const object& b, const Hooks&) -> ActResult {
            // Both the id and the name go into the lookup, and findVisibleNode decides how they
            // are matched.
            const auto nodeId = stringOr(b, "nodeId");
            const auto name = stringOr(b, "node");
            const ProxyNode* found = m.nodes().findVisibleNode(nodeId, name);
            // The page may name a node that is not among the visible ones. The act then ends
            // before the pointer is dereferenced, and the push outcome is still returned.
            if (found == nullptr) co_return Outcome::push;
            // A copy: the act may change the list the node lives in.
            co_await m.nodes().selectNodeAndApply(ProxyNode(*found));
            co_return Outcome::push;
        }),
        act("testNodes", +[](AppModel& m, const object&, const Hooks&) -> ActResult {
            // std::nullopt stands for "no list of ids", in contrast to testVisibleNodes, which
            // passes a list even when it is empty.
            co_await m.nodes().testAllNodes(true, false, std::nullopt);
            co_return Outcome::push;
        }),
        act("testVisibleNodes", +[](AppModel& m, const object& b, const Hooks&) -> ActResult {
            std::vector<std::string> ids;
            const auto* list = b.if_contains("nodeIds");
            // Anything but an array, or no nodeIds at all, leaves ids empty.
            if (list != nullptr && list->is_array()) {
                const auto& elements = list->as_array();
                // The list is taken whole or not at all: ["a", "b"] yields two ids, but ["a", 7]
                // yields none rather than just "a". An empty array passes this test and also
                // yields none.
                const bool allTexts = std::all_of(elements.begin(), elements.end(),
                                                  [](const auto& e) { return e.is_string(); });
                if (allTexts) {
                    for (const auto& e : elements) ids.emplace_back(e.as_string());
                }
            }
            // The optional is engaged even when ids is empty, so a malformed list does not turn
            // into the std::nullopt that testNodes sends.
            co_await m.nodes().testAllNodes(false, false, std::move(ids));
            co_return Outcome::push;
        }),
        act("cancelNodeTests", +[](AppModel& m, const object&, const Hooks&) -> ActResult {
            // Called without co_await, so the act does not suspend for it.
            m.nodes().cancelNodeTests(false);
            co_return Outcome::push;
        }),
        act("testNode", +[](AppModel& m, const object& b, const Hooks&) -> ActResult {
            co_await m.nodes().testNode(stringOr(b, "nodeId"));
            co_return Outcome::push;
        }),
        act("toggleFavoriteNode", +[](AppModel& m, const object& b, const Hooks&) -> ActResult {
            m.nodes().toggleFavoriteNode(stringOr(b, "nodeId"));
            co_return Outcome::push;
        }),
    };
}
// clang-format on

}  // namespace tavrin::bridge::acts
