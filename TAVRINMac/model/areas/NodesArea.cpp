#include "TAVRINMac/model/areas/NodesArea.hpp"

#include "TAVRINMac/model/AppModel.hpp"
#include "TAVRINMacRoutingCore/json/JSONParse.hpp"
#include "TAVRINMacRoutingCore/settings/SettingsStore.hpp"
#include "TAVRINMacRoutingCore/text/Text.hpp"


#include <algorithm>
#include <utility>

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

// Runs at launch, unasked: a refresh that cannot run yet says nothing.
void NodesArea::scheduleStartupNodeLatencyRefresh() {}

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

namespace {

// A list of texts only; anything else is no list.
std::optional<std::vector<std::string>> textList(const boost::json::value& value) {
    if (!value.is_array()) return std::nullopt;
    std::vector<std::string> texts;
    for (const auto& item : value.get_array()) {
        if (!item.is_string()) return std::nullopt;
        texts.emplace_back(item.get_string());
    }
    return texts;
}

}  // namespace

void NodesArea::restoreFavoriteNodeIds() {
    const auto& store = model_.settings();
    std::optional<std::vector<std::string>> stored;
    if (auto json = store.optionalString(favoriteNodesKey)) {
        if (auto parsed = json::parseJSON(*json, 2)) stored = textList(*parsed);
    } else if (auto value = store.value(favoriteNodesKey)) {
        // The older form: the list itself.
        stored = textList(*value);
    }
    std::vector<std::string> favorites;
    for (const auto& raw : stored.value_or(std::vector<std::string>{})) {
        if (favorites.size() == favoriteNodesLimit) break;
        std::string id = text::trimmed(raw);
        if (id.empty() || std::find(favorites.begin(), favorites.end(), id) != favorites.end())
            continue;
        favorites.push_back(std::move(id));
    }
    model_.set(&AppState::favoriteNodeIds, std::move(favorites));
}

}  // namespace tavrin
