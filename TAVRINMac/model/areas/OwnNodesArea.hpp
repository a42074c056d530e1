#pragma once
#include "TAVRINMac/model/areas/FeatureArea.hpp"
#include "TAVRINMacRoutingCore/connection/UsageReportSessionScope.hpp"
#include "TAVRINMacRoutingCore/model/ProxyNode.hpp"
#include "TAVRINMacRoutingCore/net/HTTPTransport.hpp"
#include "TAVRINMacRoutingCore/ownnodes/OwnNodeImportRecord.hpp"

#include <boost/json/object.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tavrin {

class OwnNodeImportCoordinator;
class OwnNodeImportStore;
class OwnNodeSubscriptionDownloader;
class SerialExecutor;

// The user's own nodes, imported from a subscription or a configuration, kept per user in the
// secret store and merged into the node list while the plan allows them.
class OwnNodesArea : public FeatureArea {
public:
    explicit OwnNodesArea(AppModel& model);
    ~OwnNodesArea() override;

    // Forgets the last import's record, owner and busy mark (another account signs in).
    void clearImportState();

    virtual Task importOwnNodes(OwnNodeSourceType sourceType, std::string source, std::string name);
    virtual Task chooseOwnNodeFile();
    virtual Task refreshOwnNodes();
    virtual void cancelOwnNodeImport();
    virtual Task clearOwnNodes();

    // An import runs or a file chooser for one is open: the page may offer to cancel.
    virtual bool importCanBeCancelled() const;

    // After every manifest refresh: loads the user's record or, without the entitlement, drops
    // the own nodes (stopping a connection through one), then publishes the merged lists. A
    // given scope that is no longer the runtime's makes it do nothing.
    virtual Task reconcileOwnNodeEntitlement(boost::json::object officialManifest,
                                             std::vector<ProxyNode> officialNodes,
                                             std::optional<UsageReportSessionScope> scope);
    // The cached offline manifest was applied: load the record and merge, in the background.
    virtual void mergeAfterOfflineManifest();

    // Reads the current user's record unless it is loaded already; a failed read (a locked
    // keyring) leaves the user unloaded, so the next call reads again.
    Task loadOwnNodeRecordForCurrentUser();
    // Publishes the manifest and nodes with the record's nodes appended (when allowed).
    void applyOwnNodes(boost::json::object officialManifest, std::vector<ProxyNode> officialNodes);

    // A record with its nodes' objects and list nodes as the merge makes them in `language`:
    // made beside the parse, off the main actor, for the merge to move in.
    struct PreparedOwnNodes {
        OwnNodeImportRecord record;
        std::string language;
        std::vector<boost::json::object> objects;
        std::vector<ProxyNode> nodes;
        std::vector<std::string> lowercasedNames;
    };
    static PreparedOwnNodes prepareOwnNodes(OwnNodeImportRecord record, std::string language);
    // applyOwnNodes over the current lists: only their official entries are copied. With
    // `prepared` made for the record in the state (and the current language), its nodes are
    // moved in instead of made here.
    void applyOwnNodesToCurrentLists(PreparedOwnNodes* prepared = nullptr);
    static boost::json::object officialManifest(boost::json::object manifest);
    static std::vector<ProxyNode> officialNodes(std::vector<ProxyNode> nodes);

    const std::string& ownerID() const { return ownerID_; }
    OwnNodeImportStore& store() { return *store_; }
    // Where subscriptions are downloaded; the shared HTTP client unless a test sets another.
    void setDownloadTransport(HTTPTransport transport);

    static constexpr std::string_view ownIDPrefix = "own:";

private:
    bool selectedNodeIsOwn() const;
    bool isCurrentImport(std::uint64_t generation, const std::string& apiBase,
                         const std::string& userID) const;
    void toast(std::string level, std::string message);
    std::string errorText(const Error& error) const;
    // `manifest` and `nodes` hold the official entries only.
    void publishMerged(boost::json::object manifest, std::vector<ProxyNode> nodes,
                       PreparedOwnNodes* prepared);
    // Lets go of `value` on the parser's queue: freeing thousands of nodes holds the actor.
    template <class T>
    void releaseOffActor(T value);

    std::shared_ptr<bool> alive_;
    std::unique_ptr<OwnNodeImportStore> store_;
    std::unique_ptr<OwnNodeImportCoordinator> coordinator_;
    std::shared_ptr<OwnNodeSubscriptionDownloader> downloader_;
    std::unique_ptr<SerialExecutor> parser_;
    std::string ownerID_;
    // Moves on whenever the record in memory is replaced, so a load that overlapped is dropped.
    std::uint64_t recordGeneration_ = 0;
    // The open file chooser's token; 0 when none is open.
    std::uint64_t filePanel_ = 0;
    std::uint64_t lastFilePanel_ = 0;
};

}  // namespace tavrin
