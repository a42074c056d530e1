/*
 * Brings a user's own proxy nodes into the app and merges them with the official node list. An
 * import loads a record, stores it under the user's ID, puts it in the app state and then has
 * publishMerged rebuild the manifest and node list from the official entries plus the record.
 * Removal, loss of the right to import and an offline manifest end in the same merge. The state's
 * record has to be in place before a merge, which reads it from there. ownerID_ names the user
 * whose record was last read or imported, and recordGeneration_ rises with record changes so that
 * a slower read can tell it was overtaken.
 */
#include "TAVRINMac/model/areas/OwnNodesArea.hpp"

#include "TAVRINMac/api/APIEndpointFailoverShared.hpp"
#include "TAVRINMac/keychain/KeychainCredentialError.hpp"
#include "TAVRINMac/model/AppModel.hpp"
#include "TAVRINMac/model/areas/ConnectionArea.hpp"
#include "TAVRINMac/model/areas/NodesArea.hpp"
#include "TAVRINMac/model/areas/SubscriptionArea.hpp"
#include "TAVRINMac/ownnodes/OwnNodeImportStore.hpp"
#include "TAVRINMacRoutingCore/concurrency/AwaitCallback.hpp"
#include "TAVRINMacRoutingCore/concurrency/MainActor.hpp"
#include "TAVRINMacRoutingCore/concurrency/SerialExecutor.hpp"
#include "TAVRINMacRoutingCore/json/JSONReaders.hpp"
#include "TAVRINMacRoutingCore/localization/UserTexts.hpp"
#include "TAVRINMacRoutingCore/nodes/NodeLatencyCache.hpp"
#include "TAVRINMacRoutingCore/ownnodes/OwnNodeImportCoordinator.hpp"
#include "TAVRINMacRoutingCore/ownnodes/OwnNodeImportParser.hpp"
#include "TAVRINMacRoutingCore/ownnodes/OwnNodeJSON.hpp"
#include "TAVRINMacRoutingCore/text/Text.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <unordered_set>
#include <utility>

namespace tavrin {

namespace {

// The length given to substr is clipped, so an id shorter than the prefix is compared whole and
// fails to match rather than throwing.
bool startsWithOwnPrefix(std::string_view id) {
    return id.substr(0, OwnNodesArea::ownIDPrefix.size()) == OwnNodesArea::ownIDPrefix;
}

// The lists are filtered by this flag in an entry's JSON, whereas the selection is recognised by
// its id prefix.
bool isImported(const boost::json::object& object) {
    return json::boolValue(object.if_contains("isImported"));
}

// The error that ends an import when the connection through an own node would not stop.
Error disconnectFirstError(std::string_view language) {
    return Error("OwnNodeImport", 1, localizedText(language, UserText::ownNodesDisconnectFirst));
}

// Success is told by text having a value, not by its length: an empty file gives an empty string
// with a value, and a failed read gives no value and a reason in failure.
struct FileText {
    std::optional<std::string> text;
    std::string failure;  // the description shown after the lead-in
};

// Regular files only, at most one byte past the limit read: a FIFO or a device never hangs.
FileText readConfigurationFile(const std::string& path) {
    // O_NONBLOCK makes the open return at once on a FIFO without a writer, and O_NOCTTY keeps a
    // terminal from becoming the controlling one. The file type is then checked on the open
    // descriptor, so the check and the read concern the same file even if the path is replaced in
    // between.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) return {std::nullopt, std::strerror(errno)};
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        const int code = errno;
        ::close(fd);
        return {std::nullopt, code != 0 ? std::strerror(code) : std::strerror(EINVAL)};
    }
    constexpr std::size_t limit = OwnNodeImportParser::maximumConfigurationBytes;
    std::string bytes;
    // The extra byte tells a file of exactly the limit from a larger one. Were the limit 100, a
    // 100-byte file would fill 100 of 101 bytes and pass, while a 5000-byte file would stop at 101
    // and be refused without being read further.
    bytes.resize(limit + 1);
    std::size_t filled = 0;
    while (filled < bytes.size()) {
        const auto got = ::read(fd, bytes.data() + filled, bytes.size() - filled);
        // A signal arrived before any byte was read, so the same read is simply repeated.
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            // Saved before the close, which may itself change errno.
            const int code = errno;
            ::close(fd);
            return {std::nullopt, std::strerror(code)};
        }
        if (got == 0) break;
        // A read may give fewer bytes than asked for, so the loop goes on until the end of the
        // file or a full buffer.
        filled += static_cast<std::size_t>(got);
    }
    ::close(fd);
    bytes.resize(filled);
    if (filled > limit) {
        return {std::nullopt,
                std::string(errorDescription(OwnNodeImportError::configurationTooLarge))};
    }
    // Checked after the size: a file cut off at the limit could end in the middle of a character
    // and would be reported as bad text instead of as too large.
    if (!text::isValidUTF8(bytes)) {
        return {std::nullopt,
                makeDownloadError(OwnNodeDownloadErrorKind::invalidUTF8).localizedDescription};
    }
    return {std::move(bytes), {}};
}

}  // namespace

OwnNodesArea::OwnNodesArea(AppModel& model)
    : FeatureArea(model),
      alive_(std::make_shared<bool>(true)),
      store_(std::make_unique<OwnNodeImportStore>(model.secrets())),
      coordinator_(std::make_unique<OwnNodeImportCoordinator>()),
      parser_(std::make_unique<SerialExecutor>("com.tavrin.own-nodes.import")) {}

// Coroutines and callbacks hold their own copy of this shared flag, so they can still read it once
// the area is gone. After a suspension they have to test it before touching any member.
OwnNodesArea::~OwnNodesArea() {
    *alive_ = false;
}

// An import already under way holds its own reference to the downloader it began with, so a new
// transport counts from the next import on.
void OwnNodesArea::setDownloadTransport(HTTPTransport transport) {
    downloader_ = std::make_shared<OwnNodeSubscriptionDownloader>(std::move(transport));
}

// Raising the generation makes a store read still in progress drop its result, and the cleared
// owner makes the next load read the store again.
void OwnNodesArea::clearImportState() {
    ownerID_.clear();
    ++recordGeneration_;
    model_.set(&AppState::ownNodeImportRecord, OwnNodeImportRecord::empty());
    model_.set(&AppState::ownNodeImportBusy, false);
}

bool OwnNodesArea::importCanBeCancelled() const {
    return model_.state().ownNodeImportBusy || filePanel_ != 0 || coordinator_->isBusy();
}

void OwnNodesArea::toast(std::string level, std::string message) {
    model_.showToast(std::move(level), std::move(message));
}

// For a secret-store error with domain "D" and code 3 the text ends in "(D error 3.)".
std::string OwnNodesArea::errorText(const Error& error) const {
    // Secret-store errors have no text of their own: the generic one of an error code.
    if (error.domain == keychainCredentialErrorDomain) {
        return "The operation couldn\u2019t be completed. (" + error.domain + " error " +
               std::to_string(error.code) + ".)";
    }
    return error.localizedDescription;
}

bool OwnNodesArea::selectedNodeIsOwn() const {
    return startsWithOwnPrefix(model_.state().selectedNodeId);
}

// Compares what an import noted at its start with the present session, API base, user and right to
// import. One difference is enough to make the import outdated.
bool OwnNodesArea::isCurrentImport(std::uint64_t generation, const std::string& apiBase,
                                   const std::string& userID) const {
    return generation == model_.sessionGeneration() && apiBase == model_.state().apiBase &&
           userID == model_.subscription().offlineUserID() && model_.canImportOwnNodes();
}

// Entitlement and merge.

Task OwnNodesArea::loadOwnNodeRecordForCurrentUser() {
    // The store is read once per user: while ownerID_ matches, the record in the state is taken as
    // current.
    const auto userID = model_.subscription().offlineUserID();
    if (userID.empty()) {
        ownerID_.clear();
        ++recordGeneration_;
        model_.set(&AppState::ownNodeImportRecord, OwnNodeImportRecord::empty());
        co_return;
    }
    if (userID == ownerID_) co_return;
    const auto alive = alive_;
    // Taken before the read suspends. If it is 4 here and an import commits during the read, the
    // member becomes 5 and the older record just read is dropped instead of replacing the new one.
    const auto generation = recordGeneration_;
    auto loaded = co_await store_->load(userID);
    if (!*alive || generation != recordGeneration_ ||
        userID != model_.subscription().offlineUserID()) {
        co_return;  // overtaken meanwhile: an import, a removal or another user
    }
    // This also settles two loads running side by side: both noted 4, the first to finish makes it
    // 5, and the second then returns without publishing.
    ++recordGeneration_;
    if (loaded.readFailed) {
        // A locked keyring is no proof that nothing is stored: read again next time.
        ownerID_.clear();
        model_.set(&AppState::ownNodeImportRecord, OwnNodeImportRecord::empty());
        co_return;
    }
    // Set even when the user has no stored record, so an empty result is remembered too and not
    // read again.
    ownerID_ = userID;
    model_.set(&AppState::ownNodeImportRecord,
               loaded.record ? std::move(*loaded.record) : OwnNodeImportRecord::empty());
}

// Entries that are not objects are kept, and the result has an array under "nodes" even if the
// input had no such key. publishMerged relies on that when it calls as_array().
boost::json::object OwnNodesArea::officialManifest(boost::json::object manifest) {
    boost::json::array kept;
    for (const auto& item : json::asArray(manifest.if_contains("nodes"))) {
        if (!item.is_object() || !isImported(item.get_object())) kept.push_back(item);
    }
    manifest["nodes"] = std::move(kept);
    return manifest;
}

std::vector<ProxyNode> OwnNodesArea::officialNodes(std::vector<ProxyNode> nodes) {
    std::erase_if(nodes, [](const ProxyNode& node) { return isImported(node.raw); });
    return nodes;
}

namespace {

// officialManifest(manifest) without copying the entries it drops.
boost::json::object officialManifestCopy(const boost::json::object& manifest) {
    boost::json::object out;
    // One place more than the source has, for the "nodes" key that is added when the source lacks
    // it.
    out.reserve(manifest.size() + 1);
    bool listed = false;
    for (const auto& [key, value] : manifest) {
        if (key != "nodes") {
            out.emplace(key, value);
            continue;
        }
        listed = true;
        boost::json::array kept;
        const auto& items = json::asArray(&value);
        kept.reserve(items.size());
        for (const auto& item : items) {
            if (!item.is_object() || !isImported(item.get_object())) kept.push_back(item);
        }
        out.emplace(key, std::move(kept));
    }
    // Gives the same guarantee as officialManifest: the merge finds an array to append to.
    if (!listed) out["nodes"] = boost::json::array();
    return out;
}

// officialNodes(nodes) without copying the nodes it drops.
std::vector<ProxyNode> officialNodesCopy(const std::vector<ProxyNode>& nodes) {
    std::vector<ProxyNode> out;
    out.reserve(nodes.size());
    for (const auto& node : nodes) {
        if (!isImported(node.raw)) out.push_back(node);
    }
    return out;
}

}  // namespace

// Does the costly part of a merge ahead of time. It works from its arguments alone, which lets it
// run on the parser's executor. The three vectors run parallel to record.nodes: index i in each
// stands for the same node.
OwnNodesArea::PreparedOwnNodes OwnNodesArea::prepareOwnNodes(OwnNodeImportRecord record,
                                                             std::string language) {
    PreparedOwnNodes prepared;
    const auto group = localizedText(language, UserText::ownNodesGroupName);
    const auto count = record.nodes.size();
    prepared.objects.reserve(count);
    prepared.nodes.reserve(count);
    prepared.lowercasedNames.reserve(count);
    for (const auto& node : record.nodes) {
        auto object = tavrinJSONObject(node);
        // Has to come before the object is moved into prepared.objects, or the node would be built
        // from an emptied object.
        prepared.nodes.push_back(ProxyNode::from(object, group, language));
        prepared.objects.push_back(std::move(object));
        prepared.lowercasedNames.push_back(text::lowercased(node.name));
    }
    // Moved last, since the loop above still reads the nodes from it.
    prepared.record = std::move(record);
    prepared.language = std::move(language);
    return prepared;
}

// Hands a large value to the parser's executor so that freeing it does not hold up the main actor.
// The reset inside the task is what destroys the value there, and the shared pointer keeps the
// task copyable.
template <class T>
void OwnNodesArea::releaseOffActor(T value) {
    auto kept = std::make_shared<T>(std::move(value));
    parser_->post([kept = std::move(kept)]() mutable { kept.reset(); });
}

// Entries merged earlier are taken out first, so repeated merges do not pile up own nodes.
void OwnNodesArea::applyOwnNodes(boost::json::object manifest, std::vector<ProxyNode> nodes) {
    publishMerged(officialManifest(std::move(manifest)), officialNodes(std::move(nodes)), nullptr);
}

// Works on copies because the lists in the state stay in place until publishMerged replaces them.
// The prepared nodes, if given, are moved from and should not be used for another merge.
void OwnNodesArea::applyOwnNodesToCurrentLists(PreparedOwnNodes* prepared) {
    const auto& state = model_.state();
    publishMerged(officialManifestCopy(state.manifest), officialNodesCopy(state.nodes), prepared);
}

// Appends the own nodes behind the official ones and makes the result the current manifest and
// node list. With an empty record or without the right to import, the official lists are published
// as they are.
void OwnNodesArea::publishMerged(boost::json::object manifest, std::vector<ProxyNode> nodes,
                                 PreparedOwnNodes* prepared) {
    const auto& state = model_.state();
    const auto& own = state.ownNodeImportRecord.nodes;
    const bool merge = model_.canImportOwnNodes() && !own.empty();
    if (merge) {
        auto& list = manifest["nodes"].as_array();
        // Seeded with the official entries, so an official node wins over an own one with the same
        // id or name, and among own nodes the first wins. Names are compared in lower case: an
        // official "Berlin" keeps out an own "BERLIN".
        std::unordered_set<std::string> ids;
        std::unordered_set<std::string> names;
        ids.reserve(list.size() + own.size());
        names.reserve(list.size() + own.size());
        for (const auto& item : list) {
            const auto& object = json::asObject(item);
            ids.insert(json::text(object.if_contains("id")));
            names.insert(text::lowercased(json::text(object.if_contains("name"))));
        }
        // The prepared nodes stand for the record's only when made for it, in this language.
        const bool ready = prepared != nullptr && prepared->language == state.language &&
                           prepared->nodes.size() == own.size() &&
                           prepared->objects.size() == own.size() &&
                           prepared->lowercasedNames.size() == own.size();
        const auto group =
            ready ? std::string() : localizedText(state.language, UserText::ownNodesGroupName);
        list.reserve(list.size() + own.size());
        nodes.reserve(nodes.size() + own.size());
        for (std::size_t i = 0; i < own.size(); ++i) {
            const auto& node = own[i];
            // The id stays in the set even if the name check below drops the node, so a later own
            // node with that id is dropped as well.
            if (!ids.insert(node.id).second) continue;
            auto name =
                ready ? std::move(prepared->lowercasedNames[i]) : text::lowercased(node.name);
            if (!names.insert(std::move(name)).second) continue;
            if (ready) {
                // The node and its manifest object are added together, after both checks, which
                // keeps the two lists in the same order for the own nodes.
                nodes.push_back(std::move(prepared->nodes[i]));
                list.emplace_back(std::move(prepared->objects[i]));
                continue;
            }
            auto object = tavrinJSONObject(node);
            nodes.push_back(ProxyNode::from(object, group, state.language));
            list.emplace_back(std::move(object));
        }
    } else if (selectedNodeIsOwn()) {
        // The own node is gone: the automatic choice replaces it, the fastest pick runs again.
        model_.nodes().selectedNodeWasAutomatic = true;
        // Both flags are changed before prepareInitialNodeSelection runs at the end of this
        // method.
        model_.nodes().initialFastestSelectionAttempted = false;
    }
    // The callers hand freshly parsed lists: they show the cached latencies and loads.
    auto index = std::make_shared<const NodeManifestIndex>(manifest);
    std::size_t front = 0;
    // The index was built while the manifest was still whole; the manifest is moved away in the
    // next step. The front learned here travels with the list so that it need not be worked out
    // again.
    nodes = model_.nodes().applyNodeCaches(std::move(nodes), *index, &front);
    auto replaced = model_.nodes().replaceNodeList(std::move(manifest), std::move(index),
                                                   std::move(nodes), front);
    // Comes after the replacement, so that the selection is prepared against the new list.
    model_.nodes().prepareInitialNodeSelection();
    releaseOffActor(std::move(replaced));
}

// Brings record, connection and lists in line with the user's present right to import: it notes
// whether an own node is in use, loads or drops the record, stops the connection if the right is
// gone, and merges last. With a scope, the call gives up once that session is no longer the
// running one.
Task OwnNodesArea::reconcileOwnNodeEntitlement(boost::json::object manifest,
                                               std::vector<ProxyNode> nodes,
                                               std::optional<UsageReportSessionScope> scope) {
    const auto alive = alive_;
    // Without a scope the call always counts as current. The lambda reads the model through this,
    // so after a suspension the alive flag has to be tested first.
    const auto current = [this, &scope] {
        return !scope || (model_.signedIn() && *scope == model_.connection().runtimeSessionScope());
    };
    if (!current()) co_return;
    const auto& state = model_.state();
    // What the runtime uses counts, not only the selection: the selection may have moved
    // already while the core still carries an own node.
    const auto selected = model_.nodes().selectedNode();
    // Worked out before anything below changes the record or the lists, since afterwards the own
    // node might no longer be found.
    const bool ownInUse = selectedNodeIsOwn() ||
                          (selected && json::boolValue(selected->raw.if_contains("isImported"))) ||
                          (state.connected && state.connectedNodeSnapshot &&
                           (startsWithOwnPrefix(state.connectedNodeSnapshot->id) ||
                            isImported(state.connectedNodeSnapshot->raw)));
    if (model_.canImportOwnNodes()) {
        co_await loadOwnNodeRecordForCurrentUser();
        if (!*alive || !current()) co_return;
    } else {
        // An import still running is cancelled before the record is dropped, as its commit would
        // put a record back.
        cancelOwnNodeImport();
        ownerID_.clear();
        ++recordGeneration_;
        model_.set(&AppState::ownNodeImportRecord, OwnNodeImportRecord::empty());
    }
    // The right is asked for again because loading the record may have suspended. A failed stop is
    // only logged, and the merge below still goes ahead.
    if (ownInUse && !model_.canImportOwnNodes() && model_.state().connected) {
        auto stopped = co_await model_.connection().stopProxy(std::nullopt, scope);
        if (!*alive) co_return;
        if (stopped) model_.connection().cancelRuntimeConnectionIntent();
        if (!stopped) {
            // Tried again at the next reconciliation, while the core still uses the node.
            model_.addLog("warn", localizedText(model_.state().language,
                                                UserText::ownNodesStopFailedOnEntitlementLoss) +
                                      ": " + stopped.error().localizedDescription);
        }
    }
    // The stop may have taken a while; lists that belong to an earlier session are dropped here.
    if (!current()) co_return;
    applyOwnNodes(std::move(manifest), std::move(nodes));
}

void OwnNodesArea::mergeAfterOfflineManifest() {
    if (!model_.canImportOwnNodes()) return;
    const auto alive = alive_;
    // co_spawn keeps the moved lambda for the whole run, so its captures outlive this method,
    // which returns before the merge has happened.
    auto flow = [this, alive]() -> Task {
        co_await loadOwnNodeRecordForCurrentUser();
        if (!*alive) co_return;
        applyOwnNodesToCurrentLists();
    };
    boost::asio::co_spawn(model_.actor().executor(), std::move(flow), boost::asio::detached);
}

void OwnNodesArea::cancelOwnNodeImport() {
    if (filePanel_ != 0) {
        // Cleared before the chooser is told to close: when its reply arrives, chooseOwnNodeFile
        // finds another token and returns without touching the busy flag.
        filePanel_ = 0;
        model_.desktop().cancelFileChooser();
        model_.set(&AppState::ownNodeImportBusy, false);
    }
    coordinator_->cancel();
}

// Flows.

Task OwnNodesArea::importOwnNodes(OwnNodeSourceType sourceType, std::string source,
                                  std::string name) {
    // A reference into the state, used only before the first suspension; the callbacks below read
    // or copy the language for themselves.
    const auto& language = model_.state().language;
    if (!model_.canImportOwnNodes()) {
        toast("warn", localizedText(language, UserText::ownNodesPlanNotAllowed));
        co_return;
    }
    const auto userID = model_.subscription().offlineUserID();
    if (userID.empty()) {
        toast("warn", localizedText(language, UserText::ownNodesNotSynced));
        co_return;
    }
    // A second import is ignored without a message while one is running.
    if (model_.state().ownNodeImportBusy || coordinator_->isBusy()) co_return;
    if (!downloader_) setDownloadTransport(defaultAPIEndpointTransport());

    const auto alive = alive_;
    const auto generation = model_.sessionGeneration();
    const auto apiBase = model_.state().apiBase;
    OwnNodeImportCoordinator::Callbacks callbacks;
    // The alive test stands first, so the members are not touched once the area has gone.
    callbacks.isCurrent = [this, alive, generation, apiBase, userID] {
        return *alive && isCurrentImport(generation, apiBase, userID);
    };
    callbacks.prepare = [this, alive]() -> boost::asio::awaitable<Status> {
        // A thrown CancellationError stands for a run that was overtaken, a returned error for a
        // failure that has a text for the user.
        if (!*alive) throw CancellationError();
        if (model_.state().connected && selectedNodeIsOwn()) {
            auto stopped = co_await model_.connection().stopProxy();
            if (!*alive) throw CancellationError();
            if (!stopped) co_return disconnectFirstError(model_.state().language);
            // Our stop, not a lost connection: nothing reconnects through the node, and the
            // next Connect starts one.
            model_.connection().cancelRuntimeConnectionIntent();
        }
        co_return Status{};
    };
    auto downloader = downloader_;
    SerialExecutor* parser = parser_.get();
    // The record's copy for the state and its nodes as the lists show them, made with the
    // record on the parser's executor; the merge on the actor moves them in.
    auto prepared = std::make_shared<std::optional<PreparedOwnNodes>>();
    // The language is copied at the start. If the user switches it during the import,
    // publishMerged sees the difference and builds the nodes anew rather than showing old texts.
    callbacks.load =
        [sourceType, source = std::move(source), name = std::move(name), downloader, parser,
         prepared, language = model_.state().language](
            CancellationHandle handle) -> boost::asio::awaitable<Result<OwnNodeImportRecord>> {
        auto loaded =
            co_await loadOwnNodeImport(sourceType, source, name, *downloader, handle, parser);
        if (!loaded) co_return std::move(loaded);
        // Works on a copy of the record, as the original goes on to the store. Capturing by
        // reference is fine because this coroutine waits for the executor to finish.
        auto make = [&loaded, &language] {
            return prepareOwnNodes(OwnNodeImportRecord(*loaded), language);
        };
        auto made = co_await parser->run(std::move(make));
        prepared->emplace(std::move(made));
        co_return std::move(loaded);
    };
    callbacks.commit = [this, alive, userID, prepared, self = &callbacks](
                           OwnNodeImportRecord&& record) -> boost::asio::awaitable<Status> {
        if (!*alive) throw CancellationError();
        // Covers a commit that finds nothing prepared: the nodes are then built here on the actor.
        if (!*prepared) {
            prepared->emplace(
                prepareOwnNodes(OwnNodeImportRecord(record), model_.state().language));
        }
        // The store takes the coordinator's record (and lets it go on its own queue); the
        // state takes the prepared copy.
        auto saved = co_await store_->save(userID, std::move(record));
        if (!*alive) throw CancellationError();
        if (!saved) co_return saved;
        // The save used the user ID noted at the start, so a change of user meanwhile cannot file
        // the record under someone else.
        if (!self->isCurrent()) throw CancellationError();  // stored, not shown
        ownerID_ = userID;
        // Outdates a store read that began before this import, which would otherwise put the
        // former record back.
        ++recordGeneration_;
        auto ready = std::move(**prepared);
        // Emptied so that the release after the run finds nothing left to hand over.
        prepared->reset();
        // The swap puts the new record in the state before the merge reads it and leaves the old
        // one in ready, which is freed off the actor below.
        model_.mutate(&AppState::ownNodeImportRecord,
                      [&](OwnNodeImportRecord& current) { std::swap(current, ready.record); });
        model_.set(&AppState::ownNodeImportRevision, model_.state().ownNodeImportRevision + 1);
        applyOwnNodesToCurrentLists(&ready);
        // Counts the record, not the merge: with 10 nodes imported and 2 of them dropped as
        // duplicates, the message says 10.
        const auto count = model_.state().ownNodeImportRecord.nodes.size();
        // The replaced record and what the merge left of the prepared nodes.
        releaseOffActor(std::move(ready));
        toast("ok", localizedText(model_.state().language, UserText::ownNodesImported,
                                  {{"count", std::to_string(count)}}));
        co_return Status{};
    };
    callbacks.onError = [this, alive](const Error& error) {
        if (!*alive) return;
        toast("err", localizedText(model_.state().language, UserText::ownNodesImportFailed) +
                         errorText(error));
    };
    callbacks.onBusyChanged = [this, alive](bool busy) {
        if (*alive) model_.set(&AppState::ownNodeImportBusy, busy);
    };
    // The callbacks live in this frame until the run ends; commit reads isCurrent from them.
    auto* coordinator = coordinator_.get();
    co_await coordinator->run(callbacks);
    // Reached with a value when the import loaded but did not get as far as showing its nodes. If
    // the area has gone, its executor has too, and the value is freed with this frame.
    if (*alive && *prepared) releaseOffActor(std::move(**prepared));
}

Task OwnNodesArea::chooseOwnNodeFile() {
    if (!model_.canImportOwnNodes() || model_.state().ownNodeImportBusy) co_return;
    const auto alive = alive_;
    const auto generation = model_.sessionGeneration();
    const auto apiBase = model_.state().apiBase;
    const auto userID = model_.subscription().offlineUserID();
    // Zero means no open chooser, so tokens start at 1. If chooser 3 is cancelled and chooser 4
    // opened, a late reply to 3 finds 4 in filePanel_ and leaves the newer one's busy flag alone.
    const auto token = ++lastFilePanel_;
    filePanel_ = token;
    model_.set(&AppState::ownNodeImportBusy, true);

    desktop::FileChooserRequest request;
    request.title = localizedText(model_.state().language, UserText::ownNodesChooseFile);
    request.extensions = {"conf", "json", "txt", "yaml", "yml"};
    desktop::DesktopPort* port = &model_.desktop();
    auto choose = [port, request](std::function<void(std::optional<std::string>)> reply) {
        port->chooseFile(request, std::move(reply));
    };
    std::optional<std::string> path;
    try {
        path = co_await awaitCallback<std::optional<std::string>>(std::move(choose));
    } catch (const std::exception&) {
        // A chooser that fails is treated like one closed without a choice: no message, no import.
        path.reset();
    }
    if (!*alive || filePanel_ != token) co_return;  // cancelled from the page
    filePanel_ = 0;
    // Has to be lowered before importOwnNodes is called, which returns at once while the flag is
    // up.
    model_.set(&AppState::ownNodeImportBusy, false);
    if (!path || path->empty()) co_return;
    // importOwnNodes takes its own notes of session and user only when it starts. Without this
    // comparison a file chosen in one account could be imported into the next.
    if (generation != model_.sessionGeneration() || apiBase != model_.state().apiBase ||
        userID != model_.subscription().offlineUserID() || !model_.canImportOwnNodes()) {
        co_return;
    }
    // The lambda holds a copy of the path and runs on the parser's executor, so a slow disk does
    // not block the main actor.
    auto read = [file = *path] { return readConfigurationFile(file); };
    auto file = co_await parser_->run(std::move(read));
    if (!*alive) co_return;
    if (!file.text) {
        toast("err", localizedText(model_.state().language, UserText::ownNodesFileUnreadable) +
                         file.failure);
        co_return;
    }
    // The file name without its last extension names the import: "home.conf" gives "home", and
    // "home.old.conf" gives "home.old".
    auto name = std::filesystem::path(*path).stem().string();
    co_await importOwnNodes(OwnNodeSourceType::configuration, std::move(*file.text),
                            std::move(name));
}

Task OwnNodesArea::refreshOwnNodes() {
    const auto& record = model_.state().ownNodeImportRecord;
    if (!model_.canImportOwnNodes() || !record.canRefresh()) co_return;
    // Source and name are copied into the parameters at the call, so replacing the record during
    // the import does not change them.
    co_await importOwnNodes(OwnNodeSourceType::subscription, record.source, record.name);
}

Task OwnNodesArea::clearOwnNodes() {
    if (!model_.canImportOwnNodes() || model_.state().ownNodeImportBusy) co_return;
    const auto userID = model_.subscription().offlineUserID();
    if (userID.empty()) co_return;
    const auto alive = alive_;
    // Raised before the first suspension to keep imports out. Later exits have to lower it again,
    // except those where the area has gone.
    model_.set(&AppState::ownNodeImportBusy, true);
    if (model_.state().connected && selectedNodeIsOwn()) {
        auto stopped = co_await model_.connection().stopProxy();
        if (!*alive) co_return;
        if (stopped) model_.connection().cancelRuntimeConnectionIntent();
        if (!stopped) {
            // The core may still use the node: keep it, as an import does.
            const auto& language = model_.state().language;
            toast("err", localizedText(language, UserText::ownNodesRemoveFailed) +
                             localizedText(language, UserText::ownNodesDisconnectFirst));
            model_.set(&AppState::ownNodeImportBusy, false);
            co_return;
        }
    }
    // The store is cleared before the state: if that fails, the nodes stay visible and match what
    // is still stored.
    auto cleared = co_await store_->clear(userID);
    if (!*alive) co_return;
    const auto& language = model_.state().language;
    if (!cleared) {
        toast("err",
              localizedText(language, UserText::ownNodesRemoveFailed) + errorText(cleared.error()));
    } else {
        ++recordGeneration_;
        model_.set(&AppState::ownNodeImportRecord, OwnNodeImportRecord::empty());
        // With the record now empty this publishes the official lists alone, and a selected own
        // node gives way to the automatic pick.
        applyOwnNodesToCurrentLists();
        toast("ok", localizedText(language, UserText::ownNodesRemoved));
    }
    model_.set(&AppState::ownNodeImportBusy, false);
}

}  // namespace tavrin
