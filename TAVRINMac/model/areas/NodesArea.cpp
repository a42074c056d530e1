/*
 * Holds the node side of the app: which node is selected, which are favourites, what their last
 * latency and load were, and the test runs that measure them. A paired fetch brings in the
 * manifest and the node pages, cached measurements are merged into the list, and manifest, index
 * and list are then assigned together, with the model's revision counters telling whether a kept
 * index still fits. Three flags (automatic, awaiting, attempted) and nodeSelectionRevision decide
 * whether a finished test may move the selection. A test is a cancellable task of its own: probes
 * run on a thread pool, while their results are applied to the model by the test's coroutine.
 * After its waits it compares session generation and test ID again, so a replaced run stops
 * writing.
 */
#include "TAVRINMac/model/areas/NodesArea.hpp"

#include "TAVRINMac/model/AppModel.hpp"
#include "TAVRINMac/model/areas/AccountArea.hpp"
#include "TAVRINMac/model/areas/ConnectionArea.hpp"
#include "TAVRINMac/model/areas/SubscriptionArea.hpp"
#include "TAVRINMacRoutingCore/common/UUID.hpp"
#include "TAVRINMacRoutingCore/concurrency/AwaitCallback.hpp"
#include "TAVRINMacRoutingCore/concurrency/Clock.hpp"
#include "TAVRINMacRoutingCore/concurrency/MainActor.hpp"
#include "TAVRINMacRoutingCore/config/RuntimeNodeChoice.hpp"
#include "TAVRINMacRoutingCore/json/JSONParse.hpp"
#include "TAVRINMacRoutingCore/json/JSONReaders.hpp"
#include "TAVRINMacRoutingCore/localization/AppLanguageLocalization.hpp"
#include "TAVRINMacRoutingCore/localization/UserTexts.hpp"
#include "TAVRINMacRoutingCore/nodes/InitialNodeSelectionPolicy.hpp"
#include "TAVRINMacRoutingCore/nodes/NodeLatencyBatchRunner.hpp"
#include "TAVRINMacRoutingCore/nodes/NodeListParsing.hpp"
#include "TAVRINMacRoutingCore/scenes/ProtocolScenePolicy.hpp"
#include "TAVRINMacRoutingCore/settings/SettingsStore.hpp"
#include "TAVRINMacRoutingCore/text/Text.hpp"
#include "platform/net/DirectNodeLatencyProbe.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/serialize.hpp>

#include <algorithm>
#include <chrono>
#include <utility>

namespace tavrin {

namespace asio = boost::asio;

namespace {

// One measured node as the run hands it back to the main actor.
struct LocalNodeLatencyResult {
    std::string nodeID;
    std::string nodeName;
    // Empty when the probe gave no reading of at least 1 ms; failure then holds the reason.
    std::optional<std::int64_t> latencyMs;
    std::string failure;
};

std::string lockedNodeText(std::string_view language) {
    return localizedText(language, UserText::nodesSignInToUnlock);
}

std::string testRefusedText(std::string_view language) {
    return localizedText(language, UserText::nodesSignInBeforeTesting);
}

std::string missingServerText(std::string_view language) {
    return localizedText(language, UserText::nodesMissingServerOrPort);
}

// The number goes into the field and under both raw spellings, so a reader of any of the three
// sees the same latency. A failed probe is written as 0.
void writeLatency(ProxyNode& node, std::int64_t latency) {
    node.latencyMs = latency;
    node.raw["latencyMs"] = latency;
    node.raw["latency_ms"] = latency;
}

// Whether the node offers the scene's protocol, from its physical proxies.
bool nodeSupportsScene(const ProxyNode& node, ProtocolScene scene) {
    // Only a resolved scene equal to the requested one counts as support. An error and a fallback
    // to another protocol both mean no, and the error's text is dropped.
    auto effective = config::RuntimeNodeChoice::effectiveProtocolSceneForStart(scene, node, "en");
    return effective.ok() && *effective == scene;
}

}  // namespace

// The working state of one latency test run, shared with its cache flush.
struct NodesArea::Run {
    // Loaded once when the probes are about to start, changed result by result, and written back
    // whole by the flush.
    std::vector<NodeLatencyCacheEntry> entries;
    // Set by the first result that changes the entries, so that a run stopped before any result
    // leaves the stored cache alone.
    bool dirty = false;
};

NodesArea::NodesArea(AppModel& model) : FeatureArea(model) {}

// The flag goes down first, so that coroutines and end steps holding a copy of it stop using this
// object. Cancelling comes before the join, because the join waits for probes already posted and
// would otherwise wait out their full time.
NodesArea::~NodesArea() {
    *alive_ = false;
    if (nodeLatencyTestTask_) nodeLatencyTestTask_->cancel();
    if (workers_) workers_->join();
}

void NodesArea::setLatencyProbe(std::shared_ptr<NodeLatencyProbe> probe) {
    probe_ = std::move(probe);
}

// The pool is created on first use, with as many threads as the batch runner may have probes under
// way, so a running probe does not have to queue behind another.
asio::thread_pool& NodesArea::workers() {
    if (!workers_) workers_ = std::make_unique<asio::thread_pool>(latencyTestConcurrency);
    return *workers_;
}

// Selection and favourites.

bool NodesArea::isGuestLockedNode(const ProxyNode& node) {
    // The lock is read from the node's raw JSON on each call. Both selecting and testing ask here,
    // so the two agree on what is locked.
    return json::boolValue(node.raw.if_contains("locked"));
}

// Moves the user to the account page and says why; the selection and its flags stay as they were.
void NodesArea::refuseLockedNode() {
    const auto text = lockedNodeText(model_.state().language);
    model_.set(&AppState::page, TeskPage::account);
    model_.set(&AppState::toast,
               boost::json::object{{"id", makeUUIDString()}, {"level", "info"}, {"message", text}});
    model_.addLog("info", text);
}

// Records a choice made by the user. A locked node leaves before anything has changed.
void NodesArea::selectNode(const ProxyNode& node) {
    if (isGuestLockedNode(node)) {
        refuseLockedNode();
        return;
    }
    // A latency test remembers this number when it starts. If it started at 4 and the user picks a
    // node meanwhile, the value is 5 and applyFastestInitialNodeSelection(4) returns without
    // touching the choice.
    ++nodeSelectionRevision;
    if (model_.connection().updateConnectionResume) {
        // The user's choice replaces the connection an update relaunch would have resumed.
        model_.connection().updateConnectionResume.reset();
        model_.settings().remove(UpdateConnectionResume::preferenceKey);
    }
    // These three together close the automatic pick: a later list refresh keeps this node for as
    // long as it is still in the list.
    selectedNodeWasAutomatic = false;
    awaitingInitialFastestSelection = false;
    initialFastestSelectionAttempted = true;
    model_.set(&AppState::selectedNodeId, node.id);
    model_.settings().set(selectedNodeKey, boost::json::value(node.id));
    // Stored beside the ID, so that the two keys describe the same choice.
    model_.settings().set(selectedNodeAutomaticKey, boost::json::value(false));
    model_.addLog("info",
                  localizedText(model_.state().language, UserText::nodesSelected) + node.name);
}

// Leaves the same flags and stored keys as a user's choice, but without the lock check, the log
// line or a new revision. A test already running is still kept from moving the selection, because
// applyFastestInitialNodeSelection also looks at selectedNodeWasAutomatic.
void NodesArea::adoptResumedNode(const std::string& nodeID) {
    model_.set(&AppState::selectedNodeId, nodeID);
    selectedNodeWasAutomatic = false;
    awaitingInitialFastestSelection = false;
    initialFastestSelectionAttempted = true;
    model_.settings().set(selectedNodeKey, boost::json::value(nodeID));
    model_.settings().set(selectedNodeAutomaticKey, boost::json::value(false));
}

// The node is taken by value, since the coroutine can outlast the list entry it was copied from.
Task NodesArea::selectNodeAndApply(ProxyNode node) {
    const auto& state = model_.state();
    // While the app is loading the request is dropped without a message.
    if (state.loading) co_return;
    // Checked here although selectNode checks too: selectNode only returns, and this method would
    // then go on to restart a live connection for a node that was refused.
    if (isGuestLockedNode(node)) {
        refuseLockedNode();
        co_return;
    }
    // A fixed scene turns down a node that cannot offer its protocol, and the old selection stays.
    // The automatic scene skips this check.
    if (state.selectedScene != ProtocolScene::automatic &&
        !nodeSupportsScene(node, state.selectedScene)) {
        const auto text = localizedText(state.language, UserText::nodesLacksFixedSceneProtocol);
        model_.set(
            &AppState::toast,
            boost::json::object{{"id", makeUUIDString()}, {"level", "err"}, {"message", text}});
        model_.addLog("err", text);
        co_return;
    }
    // Scenes without a monitoring baseline give an empty string, which also clears the value left
    // from the previous node.
    lastAutomaticPhysicalProxy =
        ProtocolScenePolicy::automaticMonitoringBaseline(state.selectedScene, node.name)
            .value_or(std::string());
    selectNode(node);
    // A live connection is started again with the new node. Without one, the choice is only stored
    // and waits for the next connect.
    if (model_.state().connected) co_await model_.connection().startProxy();
}

// The list is stored as JSON text inside a string value: the IDs a and b become the string
// ["a","b"]. restoreFavoriteNodeIds looks for this form first.
void NodesArea::persistFavorites() {
    boost::json::array ids;
    for (const auto& id : model_.state().favoriteNodeIds) ids.emplace_back(id);
    model_.settings().set(favoriteNodesKey, boost::json::value(boost::json::serialize(ids)));
}

void NodesArea::toggleFavoriteNode(std::string rawID) {
    // Favourites are compared trimmed, so " n1 " and "n1" are one entry. A blank ID ends here
    // without a toast.
    const std::string id = text::trimmed(rawID);
    if (id.empty()) return;
    const auto& language = model_.state().language;
    const auto& favorites = model_.state().favoriteNodeIds;
    std::string level = "ok";
    std::string message;
    if (auto found = std::find(favorites.begin(), favorites.end(), id); found != favorites.end()) {
        // The position is carried over as an index, which fits whatever list object mutate hands
        // to the callback.
        const auto index = static_cast<std::size_t>(found - favorites.begin());
        model_.mutate(&AppState::favoriteNodeIds, [index](std::vector<std::string>& list) {
            list.erase(list.begin() + static_cast<std::ptrdiff_t>(index));
        });
        persistFavorites();
        message = localizedText(language, UserText::nodesFavoriteRemoved);
    } else if (favorites.size() >= favoriteNodesLimit) {
        // A full list is neither changed nor stored. Removal is tested before the limit, so a
        // favourite can still be taken off when the list is full.
        level = "warn";
        message = localizedText(language, UserText::nodesFavoriteLimit);
    } else {
        model_.mutate(&AppState::favoriteNodeIds,
                      [&id](std::vector<std::string>& list) { list.push_back(id); });
        persistFavorites();
        message = localizedText(language, UserText::nodesFavoriteAdded);
    }
    model_.set(
        &AppState::toast,
        boost::json::object{{"id", makeUUIDString()}, {"level", level}, {"message", message}});
}

// Returns a copy, which the caller can keep across later changes of the list.
std::vector<ProxyNode> NodesArea::visibleNodes() const {
    return model_.state().nodes;
}

// The first node matching by either ID or name wins, so an earlier node with that name comes
// before a later one with that ID. The pointer leads into the model's list and is valid only until
// that list changes.
const ProxyNode* NodesArea::findVisibleNode(std::string_view id, std::string_view name) const {
    for (const auto& node : model_.state().nodes) {
        if (node.id == id || node.name == name) return &node;
    }
    return nullptr;
}

// Empty only for an empty list. An ID that matches no node falls back to the first one.
std::optional<ProxyNode> NodesArea::selectedNode() const {
    const auto& state = model_.state();
    if (state.nodes.empty()) return std::nullopt;
    for (const auto& node : state.nodes) {
        if (node.id == state.selectedNodeId) return node;
    }
    return state.nodes.front();
}

// Looks for the manifest entry of the selection in three passes, by ID, by name, then the first
// entry, and uses the list's own node when the manifest offers none.
std::optional<ProxyNode> NodesArea::selectedRuntimeNode() const {
    const auto& state = model_.state();
    const auto& entries = json::asArray(state.manifest.if_contains("nodes"));
    const auto selected = selectedNode();
    const boost::json::object* picked = nullptr;
    // The selection's id wins over a name: nodes may share a name (the service's own, or ones
    // left without an id), and the first of that name is not the one chosen.
    for (const auto& entry : entries) {
        const auto& object = json::asObject(entry);
        if (json::text(object.if_contains("id")) == state.selectedNodeId ||
            json::text(json::firstPresent(object, {"nodeId", "node_id"})) == state.selectedNodeId) {
            picked = &object;
            break;
        }
    }
    for (const auto& entry : entries) {
        // Runs only while the ID pass has found nothing, and stops at the first entry with the
        // name.
        if (picked != nullptr || !selected) break;
        const auto& object = json::asObject(entry);
        if (json::text(object.if_contains("name")) == selected->name) picked = &object;
    }
    // Neither ID nor name matched, so the manifest's first entry stands in.
    if (picked == nullptr && !entries.empty()) picked = &json::asObject(entries.front());
    if (picked != nullptr && !picked->empty()) {
        // The region comes from the selected list node and is handed in beside the manifest entry;
        // without a selection it is empty.
        return ProxyNode::from(*picked, selected ? selected->region : std::string());
    }
    // Reached when the manifest has no nodes or the picked entry is an empty object.
    return selected;
}

namespace {

// A list of texts only; anything else is no list.
std::optional<std::vector<std::string>> textList(const boost::json::value& value) {
    if (!value.is_array()) return std::nullopt;
    std::vector<std::string> texts;
    for (const auto& item : value.get_array()) {
        // One item of another type voids the whole list: ["a", 3] gives no list, not a list
        // holding a.
        if (!item.is_string()) return std::nullopt;
        texts.emplace_back(item.get_string());
    }
    return texts;
}

}  // namespace

// Reads either stored form, drops blanks and repeats, and sets the result in the model. The store
// itself is not rewritten here.
void NodesArea::restoreFavoriteNodeIds() {
    const auto& store = model_.settings();
    std::optional<std::vector<std::string>> stored;
    if (auto json = store.optionalString(favoriteNodesKey)) {
        // Text that cannot be parsed leaves no stored list, and the favourites come out empty.
        if (auto parsed = json::parseJSON(*json, 2)) stored = textList(*parsed);
    } else if (auto value = store.value(favoriteNodesKey)) {
        // The older form: the list itself.
        stored = textList(*value);
    }
    std::vector<std::string> favorites;
    for (const auto& raw : stored.value_or(std::vector<std::string>{})) {
        // The limit counts accepted IDs only, so blanks and repeats use up no places: " a", "a",
        // "" and "b" give a and b.
        if (favorites.size() == favoriteNodesLimit) break;
        std::string id = text::trimmed(raw);
        if (id.empty() || std::find(favorites.begin(), favorites.end(), id) != favorites.end())
            continue;
        favorites.push_back(std::move(id));
    }
    model_.set(&AppState::favoriteNodeIds, std::move(favorites));
}

// The automatic pick.

bool NodesArea::prepareInitialNodeSelection() {
    // Returns true only when the selection is automatic and a latency test still has to settle it.
    // The cases are tried by strength: a live connection, a pending resume, the user's own valid
    // choice, and last the automatic pick.
    const auto& state = model_.state();
    auto& store = model_.settings();
    // Without a list nothing can be judged, so flags and stored keys are left as they are.
    if (state.nodes.empty()) return false;
    // While connected, the selection follows the node the connection was made with. Without a
    // snapshot it stays unchanged, but the automatic pick is closed either way.
    if (state.connected) {
        if (state.connectedNodeSnapshot) {
            const auto id = state.connectedNodeSnapshot->id;
            model_.set(&AppState::selectedNodeId, id);
            store.set(selectedNodeKey, boost::json::value(id));
        }
        awaitingInitialFastestSelection = false;
        initialFastestSelectionAttempted = true;
        return false;
    }
    const auto& resume = model_.connection().updateConnectionResume;
    // A resume recorded for another email or API base is passed over. A matching one sets the
    // selection in the model only; the stored key is not written here.
    if (resume && resume->matches(state.email, state.apiBase)) {
        model_.set(&AppState::selectedNodeId, resume->nodeID);
        selectedNodeWasAutomatic = false;
        awaitingInitialFastestSelection = false;
        initialFastestSelectionAttempted = true;
        return false;
    }
    const bool valid =
        InitialNodeSelectionPolicy::hasValidSelection(state.nodes, state.selectedNodeId);
    // A user's choice survives a refresh for as long as its node is in the new list.
    if (valid && !selectedNodeWasAutomatic) {
        awaitingInitialFastestSelection = false;
        initialFastestSelectionAttempted = true;
        store.set(selectedNodeAutomaticKey, boost::json::value(false));
        return false;
    }
    // A selection that has vanished starts the pick over. An automatic node still in the list
    // after an attempted test gives awaiting = false; if it has gone, attempted drops to false,
    // awaiting becomes true and the caller is told to test.
    if (!valid) initialFastestSelectionAttempted = false;
    selectedNodeWasAutomatic = true;
    awaitingInitialFastestSelection = !initialFastestSelectionAttempted;
    // A provisional node, so that something is selected until measurements are in.
    const auto* automatic = InitialNodeSelectionPolicy::automaticNode(state.nodes);
    std::string id = automatic != nullptr ? automatic->id : std::string();
    // With no candidate the key is removed rather than stored as an empty ID.
    if (id.empty()) {
        store.remove(selectedNodeKey);
    } else {
        store.set(selectedNodeKey, boost::json::value(id));
    }
    // The ID is moved away here, so it has to come after the store has read it.
    model_.set(&AppState::selectedNodeId, std::move(id));
    store.set(selectedNodeAutomaticKey, boost::json::value(true));
    return awaitingInitialFastestSelection;
}

// Turns the provisional pick into the fastest measured node, provided that the user has chosen
// nothing since expectedRevision was read and no connection is up.
void NodesArea::applyFastestInitialNodeSelection(std::uint64_t expectedRevision) {
    if (nodeSelectionRevision != expectedRevision || !selectedNodeWasAutomatic ||
        !awaitingInitialFastestSelection || model_.state().connected)
        return;
    if (const auto* fastest =
            InitialNodeSelectionPolicy::fastestMeasuredNode(model_.state().nodes)) {
        const auto id = fastest->id;
        // The two escaped bytes are a middle dot in UTF-8. A node called A measured at 42 ms ends
        // the line with "A · 42 ms".
        const auto line = localizedText(model_.state().language, UserText::nodesFastestSelected) +
                          fastest->name + " \xC2\xB7 " + std::to_string(fastest->latencyMs) + " ms";
        model_.set(&AppState::selectedNodeId, id);
        model_.settings().set(selectedNodeKey, boost::json::value(id));
        model_.settings().set(selectedNodeAutomaticKey, boost::json::value(true));
        model_.addLog("info", line);
    }
    // Cleared even when no node has a measurement: the provisional pick then stands, and
    // ensureInitialFastestNodeSelection no longer asks for a test.
    awaitingInitialFastestSelection = false;
}

// The node list fetch.

asio::awaitable<Result<boost::json::object>> NodesArea::fetchAllClientNodes(
    const APIClient& client) {
    // The pager collects the pages and names the next path until it returns none. An error on one
    // page ends the walk and discards the pages before it.
    ClientNodesPager pager(model_.state().language);
    std::string path(ClientNodesPager::firstPath);
    for (;;) {
        auto reply = co_await client.request(path, std::string("GET"));
        if (!reply) co_return reply.error();
        auto next = pager.take(*reply);
        if (!next) co_return next.error();
        if (!*next) co_return pager.merged();
        path = std::move(**next);
    }
}

namespace {

// The two replies of the fetch, told apart by type so that the group's condition knows which
// one ended.
struct ManifestReply {
    // The optional makes the type default-constructible, which co_spawn needs for the value it
    // passes beside an exception. It is then empty, and the group's condition tests for that.
    std::optional<Result<boost::json::object>> reply;
};
struct NodeListReply {
    std::optional<Result<boost::json::object>> reply;
};

// A failed manifest ends the node list's walk (its request under way is cancelled); the node
// list's own failure leaves the manifest to finish, whose error is then the one reported.
struct StopNodeListWhenManifestFails {
    asio::cancellation_type_t operator()(const std::exception_ptr& error,
                                         const ManifestReply& manifest) const {
        // An exception, an empty reply and an error result all count as failure. Terminal
        // cancellation is the kind a spawned coroutine reacts to by default.
        return error || !manifest.reply || !*manifest.reply ? asio::cancellation_type::terminal
                                                            : asio::cancellation_type::none;
    }
    asio::cancellation_type_t operator()(const std::exception_ptr&, const NodeListReply&) const {
        return asio::cancellation_type::none;
    }
};

}  // namespace

asio::awaitable<Result<std::pair<boost::json::object, boost::json::object>>>
NodesArea::fetchManifestAndNodes(const APIClient& client) {
    auto executor = co_await asio::this_coro::executor;
    // The client is a by-value parameter and thus lives in the coroutine's own frame. The lambda
    // captures nothing, so the task does not depend on the lambda object.
    auto manifestTask = [](APIClient api) -> asio::awaitable<ManifestReply> {
        ManifestReply out;
        out.reply.emplace(co_await api.request("/client/manifest", "GET"));
        co_return out;
    };
    auto nodesTask = [](APIClient api, NodesArea* area) -> asio::awaitable<NodeListReply> {
        NodeListReply out;
        out.reply.emplace(co_await area->fetchAllClientNodes(api));
        co_return out;
    };
    // Everything the wait uses is a named local, and its result is taken apart after the
    // await: GCC 12 destroys temporaries of a co_await expression twice.
    auto manifestOperation = asio::co_spawn(executor, manifestTask(client), asio::deferred);
    auto nodesOperation = asio::co_spawn(executor, nodesTask(client, this), asio::deferred);
    // Both operations are deferred: no request goes out until the group is waited on.
    auto group = asio::experimental::make_parallel_group(std::move(manifestOperation),
                                                         std::move(nodesOperation));
    const StopNodeListWhenManifestFails condition;
    auto results = co_await group.async_wait(condition, asio::use_awaitable);
    // Index 0 of the result is the order of completion. Each operation then adds an exception and
    // a value: 1 and 2 for the manifest, 3 and 4 for the nodes.
    const std::exception_ptr& manifestError = std::get<1>(results);
    ManifestReply& manifest = std::get<2>(results);
    const std::exception_ptr& nodesError = std::get<3>(results);
    NodeListReply& nodes = std::get<4>(results);
    // The manifest is examined first. Its failure cancels the node walk, whose own error would
    // then be a mere consequence and must not be the one reported.
    if (manifestError) std::rethrow_exception(manifestError);
    if (!*manifest.reply) co_return manifest.reply->error();
    if (nodesError) std::rethrow_exception(nodesError);
    if (!*nodes.reply) co_return nodes.reply->error();
    // Runs on the fetched manifest before it is handed out, so callers receive it with its IDs
    // already settled.
    settleManifestNodeIDs(**manifest.reply);
    co_return std::make_pair(std::move(**manifest.reply), std::move(**nodes.reply));
}

std::vector<ProxyNode> NodesArea::applyNodeCaches(std::vector<ProxyNode> nodes,
                                                  const boost::json::object& manifest) {
    // Builds an index for this one call; a caller that already has one should pass it to the other
    // overload.
    return applyNodeCaches(std::move(nodes), NodeManifestIndex(manifest));
}

std::vector<ProxyNode> NodesArea::applyNodeCaches(std::vector<ProxyNode> nodes,
                                                  const NodeManifestIndex& manifest,
                                                  std::size_t* resultFront) {
    // Two indexes are in play: this one belongs to the manifest in the model and goes with the
    // nodes now shown, while the parameter goes with the incoming nodes.
    const auto current = manifestIndex();
    // Every change of the list or the manifest moves a revision: a front kept from before is
    // then read again.
    NodeListFronts fronts;
    if (listedFront_ && listedFront_->nodeListRevision == model_.nodeListRevision() &&
        listedFront_->manifestRevision == model_.manifestRevision())
        fronts.shown = listedFront_->length;
    auto withLatency = applyNodeLatencyCache(std::move(nodes), manifest, loadNodeLatencyCache(),
                                             model_.state().nodes, *current, fronts);
    // A length given back by the merge is remembered with the present revisions, so the next call
    // can reuse it until the list or the manifest changes.
    if (fronts.shown)
        listedFront_ = {*fronts.shown, model_.nodeListRevision(), model_.manifestRevision()};
    if (resultFront != nullptr) *resultFront = fronts.result;
    const auto key = nodeLoadCacheKey();
    const auto stored = model_.settings().value(key);
    // The load entries are decoded, passed through the merge and stored again whatever the merge
    // did to them.
    auto loads = decodeLoadEntries(stored ? &*stored : nullptr);
    auto shown = applyNodeLoadCache(std::move(withLatency), loads, model_.clock().now());
    model_.settings().set(key, boost::json::value(encodeLoadEntries(loads)));
    return shown;
}

// The index must have been built from this very manifest; nothing here compares the two.
void NodesArea::assignManifest(boost::json::object manifest,
                               std::shared_ptr<const NodeManifestIndex> index) {
    model_.set(&AppState::manifest, std::move(manifest));
    manifestIndex_ = std::move(index);
    // Read after the set, which moves the revision. Read earlier, it would be out of date at once
    // and manifestIndex() would build the index again.
    manifestIndexRevision_ = model_.manifestRevision();
}

void NodesArea::assignNodeList(boost::json::object manifest,
                               std::shared_ptr<const NodeManifestIndex> index,
                               std::vector<ProxyNode> nodes, std::size_t front) {
    assignManifest(std::move(manifest), std::move(index));
    model_.set(&AppState::nodes, std::move(nodes));
    // Recorded last, because setting the manifest and the nodes moves the two revisions it is
    // compared with.
    listedFront_ = {front, model_.nodeListRevision(), model_.manifestRevision()};
}

// The returned value owns the former manifest and nodes, so the caller decides when they are
// freed.
NodesArea::ReplacedNodeList NodesArea::replaceNodeList(
    boost::json::object manifest, std::shared_ptr<const NodeManifestIndex> index,
    std::vector<ProxyNode> nodes, std::size_t front) {
    // assignNodeList's steps, with the old lists moved out rather than destroyed.
    ReplacedNodeList old;
    model_.mutate(&AppState::manifest, [&](boost::json::object& current) {
        old.manifest = std::move(current);
        current = std::move(manifest);
    });
    manifestIndex_ = std::move(index);
    manifestIndexRevision_ = model_.manifestRevision();
    model_.mutate(&AppState::nodes, [&](std::vector<ProxyNode>& current) {
        old.nodes = std::move(current);
        current = std::move(nodes);
    });
    listedFront_ = {front, model_.nodeListRevision(), model_.manifestRevision()};
    return old;
}

// Builds the index again only when the manifest's revision has moved. The shared pointer lets a
// holder go on using its index after the area has switched to a newer one.
std::shared_ptr<const NodeManifestIndex> NodesArea::manifestIndex() const {
    if (!manifestIndex_ || manifestIndexRevision_ != model_.manifestRevision()) {
        manifestIndex_ = std::make_shared<const NodeManifestIndex>(model_.state().manifest);
        manifestIndexRevision_ = model_.manifestRevision();
    }
    return manifestIndex_;
}

// The caches.

std::string NodesArea::nodeLatencyCacheKey() const {
    // The key is derived from API base and email, so each account has its own entry. It is
    // computed from the current state, and a write after an account change would land under the
    // new account.
    return std::string(nodeLatencyCacheKeyPrefix) +
           nodeCacheAccountKey(model_.state().apiBase, model_.state().email);
}

std::string NodesArea::nodeLoadCacheKey() const {
    return std::string(nodeLoadCacheKeyPrefix) +
           nodeCacheAccountKey(model_.state().apiBase, model_.state().email);
}

std::vector<NodeLatencyCacheEntry> NodesArea::loadNodeLatencyCache() const {
    const auto stored = model_.settings().value(nodeLatencyCacheKey());
    return decodeLatencyEntries(stored ? &*stored : nullptr);
}

// Keeps the first nodeCacheEntryLimit entries and drops the rest, so the order of the list decides
// what survives. The minimum keeps the end iterator within a shorter list.
void NodesArea::saveNodeLatencyCache(const std::vector<NodeLatencyCacheEntry>& entries) {
    std::vector<NodeLatencyCacheEntry> kept(
        entries.begin(), entries.begin() + static_cast<std::ptrdiff_t>(
                                               std::min(entries.size(), nodeCacheEntryLimit)));
    model_.settings().set(nodeLatencyCacheKey(), boost::json::value(encodeLatencyEntries(kept)));
}

bool NodesArea::needsNodeLatencyRefresh(const std::vector<ProxyNode>& nodes,
                                        const boost::json::object& manifest) const {
    // The namespace is spelled out because the bare name would find only the member functions
    // here.
    return tavrin::needsNodeLatencyRefresh(nodes, manifest, loadNodeLatencyCache(),
                                           referenceSeconds(model_.clock().now()));
}

bool NodesArea::needsNodeLatencyRefresh(const std::vector<ProxyNode>& nodes) const {
    // An empty list never asks for a refresh.
    if (nodes.empty()) return false;
    return tavrin::needsNodeLatencyRefresh(nodes, *manifestIndex(), loadNodeLatencyCache(),
                                           referenceSeconds(model_.clock().now()));
}

// Latency tests.

Task NodesArea::testAllNodes(bool refreshBeforeTesting, bool onlyIfLatencyRefreshNeeded,
                             std::optional<std::vector<std::string>> nodeIDs) {
    auto& state = model_.state();
    // A call during a running test returns at once; it does not wait for that test.
    if (state.testingNodes) co_return;
    if (!model_.signedIn() && !state.guestAccess) {
        model_.set(&AppState::page, TeskPage::account);
        model_.addLog("warn", testRefusedText(state.language));
        co_return;
    }
    std::string testID;
    // The session issues the ID by which a run later tells whether it is still the current one.
    model_.mutate(&AppState::nodeLatencyTestSession,
                  [&testID](NodeLatencyTestSession& session) { testID = session.begin(); });
    // Set before the first suspension, so a second call on the main actor already finds it.
    model_.set(&AppState::testingNodes, true);
    const auto generation = model_.sessionGeneration();
    // Read before the run starts, so that any choice the user makes during it counts as newer.
    const auto revision = nodeSelectionRevision;

    // Joins the spawned test to the waiting caller. Either may come first: a test that ends early
    // sets ended, and one that ends later calls waiter.
    struct Ending {
        bool ended = false;
        std::function<void()> waiter;
    };
    auto ending = std::make_shared<Ending>();
    const CancellationHandle handle;
    if (nodeLatencyTestTask_) nodeLatencyTestTask_->cancel();
    nodeLatencyTestTask_ = handle;
    spawnCancellable(model_.actor().executor(),
                     performNodeLatencyTest(testID, generation, revision, refreshBeforeTesting,
                                            onlyIfLatencyRefreshNeeded, std::move(nodeIDs), handle),
                     handle, [ending](std::exception_ptr) {
                         // An exception of the test is not passed on; the caller is woken in
                         // either case.
                         ending->ended = true;
                         if (auto waiter = std::move(ending->waiter)) waiter();
                     });
    auto wait = [ending](std::function<void()> done) {
        // If the test has already ended nobody would call a stored waiter, so the wait is finished
        // on the spot.
        if (ending->ended) {
            done();
        } else {
            ending->waiter = std::move(done);
        }
    };
    try {
        co_await awaitCallback<void>(std::move(wait));
    } catch (const CancellationError&) {
        // The caller's cancellation reaches the test.
        handle.cancel();
        throw;
    }
}

void NodesArea::cancelNodeTests(bool silent) {
    if (!model_.state().testingNodes) return;
    // What has been measured so far is saved before the session is cancelled. The hook is moved
    // out before the call, so the run's end step cannot flush a second time.
    if (auto flush = std::move(nodeLatencyTestCacheFlush_)) {
        // A moved-from std::function has no specified content, so it is emptied explicitly.
        nodeLatencyTestCacheFlush_ = nullptr;
        flush();
    }
    if (nodeLatencyTestTask_) {
        nodeLatencyTestTask_->cancel();
        nodeLatencyTestTask_.reset();
    }
    model_.mutate(&AppState::nodeLatencyTestSession,
                  [](NodeLatencyTestSession& session) { session.cancel(); });
    // The test counts as over right away, without waiting for its coroutine to unwind.
    model_.set(&AppState::testingNodes, false);
    if (!silent) {
        const auto text =
            localizedText(model_.state().language, UserText::nodesLatencyTestCancelled);
        model_.set(&AppState::nodeTestSummary, text);
        model_.addLog("info", text);
    }
}

bool NodesArea::runIsCurrent(const std::string& testID, std::uint64_t generation,
                             const CancellationHandle& handle) const {
    // All the conditions are needed: a newer test in the same session keeps the generation but has
    // another ID, and a cancelled handle may still belong to the current ID.
    return generation == model_.sessionGeneration() &&
           (model_.signedIn() || model_.state().guestAccess.has_value()) && !handle.isCancelled() &&
           model_.state().nodeLatencyTestSession.isCurrent(testID);
}

Task NodesArea::performNodeLatencyTest(std::string testID, std::uint64_t generation,
                                       std::uint64_t selectionRevision, bool refreshBeforeTesting,
                                       bool onlyIfLatencyRefreshNeeded,
                                       std::optional<std::vector<std::string>> nodeIDs,
                                       CancellationHandle handle) {
    // The shared flag outlives the area. Later steps test it first and reach the model through a
    // local reference, so they need no member of an area that is gone.
    const auto alive = alive_;
    AppModel& model = model_;
    // The end step, on every way out.
    auto endStep = [this, &model, testID, alive] {
        if (!*alive) return;
        // Only the current run may use the flush hook; by now it could belong to a newer test.
        if (model.state().nodeLatencyTestSession.isCurrent(testID)) {
            if (auto flush = std::move(nodeLatencyTestCacheFlush_)) flush();
            nodeLatencyTestCacheFlush_ = nullptr;
        }
        bool finished = false;
        model.mutate(&AppState::nodeLatencyTestSession,
                     [&](NodeLatencyTestSession& session) { finished = session.finish(testID); });
        // A run whose ID the session no longer accepts must not clear the flag and handle, which
        // may be those of its successor.
        if (finished) {
            model.set(&AppState::testingNodes, false);
            nodeLatencyTestTask_.reset();
        }
    };
    // The destructor runs the end step on a co_return, on an exception and when the frame is
    // destroyed.
    struct EndGuard {
        std::function<void()> end;
        ~EndGuard() { end(); }
    } guard{endStep};
    const auto current = [&] { return *alive && runIsCurrent(testID, generation, handle); };
    const auto& language = model.state().language;

    if (!current()) co_return;
    model.set(&AppState::nodeTestSummary, std::string());
    if (refreshBeforeTesting) {
        // The refresh can replace the whole list, so the nodes are read only after it.
        co_await model.subscription().refreshAll(true, true);
        if (!current()) co_return;
    }

    std::vector<ProxyNode> selected;
    for (const auto& node : model.state().nodes) {
        if (!InitialNodeSelectionPolicy::isSelectable(node) || isGuestLockedNode(node)) continue;
        // The given IDs only narrow the choice: a locked or unselectable node is left out even if
        // it is named.
        if (nodeIDs && std::find(nodeIDs->begin(), nodeIDs->end(), node.id) == nodeIDs->end())
            continue;
        selected.push_back(node);
    }
    if (selected.empty()) {
        const auto text = localizedText(language, UserText::nodesNoneToTest);
        model.set(&AppState::nodeTestSummary, text);
        model.addLog("warn", text);
        co_return;
    }
    std::vector<std::string> ids;
    ids.reserve(selected.size());
    for (const auto& node : selected) ids.push_back(node.id);
    model.mutate(&AppState::nodeLatencyTestSession,
                 [&](NodeLatencyTestSession& session) { session.prepare(ids, testID); });

    // The cached measurements are recent enough, so nothing is probed and the fastest node is
    // picked from the latencies already in the list.
    if (onlyIfLatencyRefreshNeeded && !needsNodeLatencyRefresh(selected)) {
        initialFastestSelectionAttempted = true;
        applyFastestInitialNodeSelection(selectionRevision);
        co_return;
    }
    // A test of named nodes does not count as the attempt at the initial pick, since it says
    // nothing about the others.
    if (!nodeIDs) initialFastestSelectionAttempted = true;

    struct Pair {
        ProxyNode node;
        // The node whose endpoint is measured; the one above is the list node that the result is
        // reported for.
        ProxyNode probe;
    };
    // Shared, because worker closures may still hold it when this coroutine has ended. It is
    // filled before the first probe is posted and only read afterwards.
    auto pairs = std::make_shared<std::vector<Pair>>();
    pairs->reserve(selected.size());
    // Nodes and probes are paired by index, so the probes must come in the order of the selection.
    // They are made before the loop moves the nodes out.
    auto probes = latencyProbeNodes(selected, model.state().manifest, *manifestIndex());
    for (std::size_t i = 0; i < selected.size(); ++i) {
        pairs->push_back({std::move(selected[i]), std::move(probes[i])});
    }
    // False only when connected in tun mode; a connection in another mode and no connection at all
    // both allow the fallback.
    const bool allowFallback =
        !(model.state().connected && model.state().selectedMode == ProxyMode::tun);
    if (!probe_) probe_ = std::make_shared<platform::DirectNodeLatencyProbe>();
    // A local copy keeps this run on one probe even if setLatencyProbe is called meanwhile.
    auto probe = probe_;
    auto snapshot = std::make_shared<LatencyInterfaceSnapshot>();
    // The interfaces are read on a worker, so the main actor is not held up. The one snapshot is
    // complete before any measurement is posted and serves them all.
    auto search = [this, probe, snapshot, handle](std::function<void()> done) {
        asio::post(workers(), [probe, snapshot, handle, done] {
            *snapshot = probe->snapshotInterfaces(handle);
            done();
        });
    };
    co_await awaitCallback<void>(std::move(search));
    if (!current()) co_return;

    auto run = std::make_shared<Run>();
    run->entries = loadNodeLatencyCache();
    std::vector<std::string> failures;
    std::int64_t successes = 0;
    std::weak_ptr<bool> weakAlive = alive;
    nodeLatencyTestCacheFlush_ = [this, weakAlive, run, generation] {
        const auto living = weakAlive.lock();
        // The generation check matters because the save derives its key from the current account:
        // entries of an ended session must not be written under the next one.
        if (!living || !*living || !run->dirty || generation != model_.sessionGeneration()) return;
        saveNodeLatencyCache(run->entries);
    };

    // Resolved before the workers start, so their closures carry a plain string and need not read
    // the model.
    const auto missingServer = missingServerText(language);
    using Runner = NodeLatencyBatchRunner<LocalNodeLatencyResult>;
    Runner::Measure measure = [this, pairs, probe, snapshot, allowFallback, missingServer](
                                  std::int64_t index, CancellationHandle cancel,
                                  Runner::Deliver deliver) {
        asio::post(workers(), [pairs, probe, snapshot, allowFallback, missingServer, index, cancel,
                               deliver = std::move(deliver)] {
            const auto& pair = (*pairs)[static_cast<std::size_t>(index)];
            LocalNodeLatencyResult result{pair.node.id, pair.node.name, std::nullopt, {}};
            // The host is read from the same keys as the cache's endpoint, not "server" alone.
            const auto host = latencyServer(pair.probe);
            if (host.empty()) {
                result.failure = missingServer;
            } else if (auto value =
                           probe->measure(host, latencyBudgetMs, allowFallback, *snapshot, cancel);
                       value && *value >= 1) {
                // Readings below 1 ms are treated as failures, because 0 is the latency a failed
                // node is given.
                result.latencyMs = *value;
            } else {
                result.failure = "latency-unavailable";
            }
            deliver(std::move(result));
        });
    };
    // Returns false only when the run is no longer current; a result that is merely dropped
    // returns true. Capturing by reference works because the runner is awaited within this same
    // frame.
    Runner::OnResult onResult = [&](LocalNodeLatencyResult result) -> asio::awaitable<bool> {
        if (!current()) co_return false;
        bool counted = false;
        model.mutate(&AppState::nodeLatencyTestSession, [&](NodeLatencyTestSession& session) {
            counted = session.complete(result.nodeID, testID);
        });
        // The session did not count this ID for this test, so nothing is written for it.
        if (!counted) co_return true;
        const auto& nodes = model.state().nodes;
        // The position is searched for again for each result, since the list may have been
        // replaced since the run began. A node that has left it is skipped.
        std::size_t index = 0;
        while (index < nodes.size() && nodes[index].id != result.nodeID) ++index;
        if (index == nodes.size()) co_return true;
        const Pair* pair = nullptr;
        for (const auto& p : *pairs) {
            if (p.node.id == result.nodeID) {
                pair = &p;
                break;
            }
        }
        if (pair == nullptr) co_return true;
        // Measured against an endpoint the node no longer has: dropped.
        const auto manifestNodes = manifestIndex();
        std::optional<NodeLatencyEndpointIdentity> own;
        const auto* now = manifestNodes->endpoint(nodes[index], own);
        // A node without an endpoint compares as an empty optional, which can match only a probe
        // that had none either.
        if ((now != nullptr ? std::optional(*now) : std::nullopt) !=
            latencyEndpointIdentity(pair->probe))
            co_return true;
        const std::int64_t latency = result.latencyMs.value_or(0);
        model.mutateNode(index, [latency](ProxyNode& node) { writeLatency(node, latency); });
        // Read after the mutation, so the cache functions see the node with its new latency.
        const auto& updated = model.state().nodes[index];
        const double when = referenceSeconds(model.clock().now());
        if (!result.latencyMs) {
            failures.push_back(updated.name + ": " + result.failure);
            recordNodeLatencyFailure(updated, pair->probe, run->entries, when);
        } else {
            upsertNodeLatencyCache(updated, pair->probe, run->entries, when);
            ++successes;
        }
        run->dirty = true;
        co_return true;
    };
    co_await Runner::run(static_cast<std::int64_t>(pairs->size()), latencyTestConcurrency, measure,
                         onResult, handle);
    // A cancelled or replaced run writes no summary; the guard still performs the end step.
    if (!current()) co_return;

    if (!failures.empty()) {
        // Only the first failure to arrive is logged, as the node's name followed by the reason.
        model.addLog("warn",
                     localizedText(language, UserText::nodesSomeProbesFailed) + failures.front());
    }
    if (!nodeIDs) applyFastestInitialNodeSelection(selectionRevision);
    std::string summary;
    std::string level = "ok";
    // One success is enough for an ok: 3 of 10 nodes ends the summary with "3/10". Only a run
    // without any success is a warning.
    if (successes >= 1) {
        summary = localizedText(language, UserText::nodesLatencyTestCompleted) +
                  std::to_string(successes) + "/" + std::to_string(pairs->size());
    } else {
        level = "warn";
        summary = localizedText(language, UserText::nodesAllProbesFailed);
    }
    model.set(&AppState::nodeTestSummary, summary);
    model.addLog(level, localizedText(language, UserText::nodesLiveLatency) + summary);
}

void NodesArea::scheduleStartupNodeLatencyRefresh() {
    if (startupRefreshScheduled_) return;
    // Set before the spawn, so a repeated call returns at once.
    startupRefreshScheduled_ = true;
    asio::co_spawn(model_.actor().executor(), startupRefresh(), asio::detached);
}

Task NodesArea::startupRefresh() {
    const std::weak_ptr<bool> alive = alive_;
    try {
        // Gives startup three seconds; a cancelled sleep only shortens the delay, and the checks
        // below still run.
        co_await model_.sharedClock()->sleep(std::chrono::seconds(3));
    } catch (const CancellationError&) {
    }
    if (alive.expired() || !*alive.lock()) co_return;
    // Waits in steps of 25 ms until the startup session refresh is over, so the state read below
    // is the one it left.
    while (model_.account().startupSessionRefreshRunning()) {
        co_await model_.sharedClock()->sleep(std::chrono::milliseconds(25));
        if (alive.expired()) co_return;
    }
    const auto& state = model_.state();
    if (!model_.signedIn() && !state.guestAccess) co_return;
    if (state.testingNodes || state.nodes.empty()) co_return;
    std::vector<ProxyNode> selectable;
    for (const auto& node : state.nodes) {
        if (InitialNodeSelectionPolicy::isSelectable(node)) selectable.push_back(node);
    }
    const bool stale = needsNodeLatencyRefresh(selectable);
    // The pick is still open but the measurements are recent, so they settle it without a test.
    if (awaitingInitialFastestSelection && !stale) {
        applyFastestInitialNodeSelection(nodeSelectionRevision);
        co_return;
    }
    if (!stale) co_return;
    model_.addLog("info", localizedText(state.language, UserText::nodesLatencyStale));
    // The test checks the age of the measurements once more, on its own selection, which leaves
    // out locked nodes.
    co_await testAllNodes(false, true, std::nullopt);
}

// Resolves an ID or a name to the ID of a node that may be tested, and tells the user why when it
// refuses. While a test is running it refuses silently.
std::optional<std::string> NodesArea::nodeToTest(const std::string& id) {
    const auto& state = model_.state();
    if (state.testingNodes) return std::nullopt;
    if (!model_.signedIn() && !state.guestAccess) {
        model_.set(&AppState::page, TeskPage::account);
        model_.addLog("warn", testRefusedText(state.language));
        return std::nullopt;
    }
    const ProxyNode* found = nullptr;
    for (const auto& node : state.nodes) {
        if (node.id == id) {
            found = &node;
            break;
        }
    }
    // Names are tried only after the whole list has been searched by ID, so a node's name cannot
    // hide another node's ID.
    if (found == nullptr) {
        for (const auto& node : state.nodes) {
            if (node.name == id) {
                found = &node;
                break;
            }
        }
    }
    if (found == nullptr) {
        const auto text = localizedText(state.language, UserText::nodesNotFoundForTest);
        model_.set(&AppState::nodeTestSummary, text);
        model_.addLog("warn", text);
        return std::nullopt;
    }
    if (isGuestLockedNode(*found)) {
        refuseLockedNode();
        return std::nullopt;
    }
    return found->id;
}

// Because an ID list is passed on, this run leaves the initial automatic pick alone.
Task NodesArea::testNode(std::string id) {
    auto target = nodeToTest(id);
    if (!target) co_return;
    std::vector<std::string> ids{std::move(*target)};
    co_await testAllNodes(false, false, std::move(ids));
}

Task NodesArea::ensureInitialFastestNodeSelection() {
    if (!awaitingInitialFastestSelection) co_return;
    // Lets the wait end if the session changes underneath it; the pick would then belong to
    // another session.
    const auto generation = model_.sessionGeneration();
    const std::weak_ptr<bool> alive = alive_;
    const auto mayUse = [this] {
        return model_.signedIn() || model_.state().guestAccess.has_value();
    };
    while (model_.state().testingNodes && awaitingInitialFastestSelection &&
           model_.sessionGeneration() == generation && mayUse()) {
        // Not ended by the caller's cancellation: the connect waits for the pick.
        co_await asio::this_coro::reset_cancellation_state();
        // Without this, a cancellation already received would make the next co_await throw and end
        // the wait.
        co_await asio::this_coro::throw_if_cancelled(false);
        try {
            co_await model_.sharedClock()->sleep(std::chrono::milliseconds(25));
        } catch (const CancellationError&) {
        }
        if (alive.expired()) co_return;
    }
    // The test waited for may have made the pick already, and then nothing is left to do.
    if (!awaitingInitialFastestSelection || model_.sessionGeneration() != generation) co_return;
    if (!mayUse()) co_return;
    // Runs over all nodes and ignores the age of the cache, so the pick is made from new
    // measurements at the end of the test.
    co_await testAllNodes(false, false, std::nullopt);
}

}  // namespace tavrin
