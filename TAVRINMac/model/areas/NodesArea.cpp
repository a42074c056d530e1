#include "TAVRINMac/model/areas/NodesArea.hpp"

#include <utility>
#include "TAVRINMac/model/AppModel.hpp"

namespace tavrin {

Task NodesArea::selectNodeAndApply(ProxyNode) {
    notAvailable();
    co_return;
}

Task NodesArea::testAllNodes(bool, bool, std::optional<std::vector<std::string>>) {
    notAvailable();
    co_return;
}

void NodesArea::cancelNodeTests(bool) {
    notAvailable();
}

void NodesArea::scheduleStartupNodeLatencyRefresh() {
    notAvailable();
}

Task NodesArea::testNode(std::string) {
    notAvailable();
    co_return;
}

void NodesArea::toggleFavoriteNode(std::string) {
    notAvailable();
}

std::vector<ProxyNode> NodesArea::visibleNodes() const {
    return model_.state().nodes;
}

const ProxyNode* NodesArea::findVisibleNode(std::string_view id, std::string_view name) const {
    for (const auto& node : model_.state().nodes) {
        if (node.id == id || node.name == name) return &node;
    }
    return nullptr;
}

}  // namespace tavrin
