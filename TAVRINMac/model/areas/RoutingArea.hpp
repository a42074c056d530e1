#pragma once
#include "TAVRINMac/model/areas/FeatureArea.hpp"
#include "TAVRINMacRoutingCore/common/Result.hpp"
#include "TAVRINMacRoutingCore/model/ProxyMode.hpp"
#include "TAVRINMacRoutingCore/routing/AccountRoutingCache.hpp"
#include "TAVRINMacRoutingCore/routing/AccountRoutingSnapshot.hpp"
#include "TAVRINMacRoutingCore/routing/ApplicationDiscovery.hpp"
#include "TAVRINMacRoutingCore/routing/ApplicationRoutingRule.hpp"
#include "TAVRINMacRoutingCore/routing/ApplicationRoutingRuleStore.hpp"
#include "TAVRINMacRoutingCore/routing/RoutingAction.hpp"
#include "TAVRINMacRoutingCore/routing/RoutingRuntimeApplyCoordinator.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace tavrin {

class APIClient;

namespace runtime {
struct RuntimeConfigRollback;
}

// Domain routing rules (the account's, kept in step with the service by revision, or the
// guest's, kept on this machine) and per-application rules, and their hot application to a
// running core.
class RoutingArea : public FeatureArea {
public:
    explicit RoutingArea(AppModel& model);
    ~RoutingArea() override;

    // Page operations.
    virtual Task updateRoutingDefault(AccountRoutingAction action);
    virtual Task normalizeRoutingDomain(std::string input);
    virtual Task upsertRoutingRule(std::string domain, AccountRoutingAction action);
    virtual Task moveRoutingRule(std::int64_t id, AccountRoutingAction action);
    virtual Task deleteRoutingRule(std::int64_t id);
    virtual void refreshApplicationCatalog();
    virtual Task chooseApplicationForRouting();
    virtual Task addApplicationRoutingRule(std::string displayName, std::string bundleIdentifier,
                                           std::string processName,
                                           ApplicationRoutingAction action);
    virtual Task moveApplicationRoutingRule(std::string processName,
                                            ApplicationRoutingAction action);
    virtual Task deleteApplicationRoutingRule(std::string processName);

    // The installed application's icon as a "data:image/png;base64," text, or empty. Reads the
    // icon cache only; misses are filled in the background.
    virtual std::string iconDataURL(const std::string& bundleIdentifier);
    // Asks the desktop again for the icons of the rules and the catalogue (at most
    // iconCacheLimit, rules first), once in this turn of the main actor: the cache then holds
    // exactly those, a miss as an empty text until the next refresh.
    void scheduleIconRefresh();
    static constexpr std::size_t iconCacheLimit = 256;
    // The page's per-application lists with their icons ("applicationRoutingRules",
    // "applicationCatalog"), and the same as the text of the two object members, written again
    // only after the rules, the catalogue or the icons changed.
    boost::json::array applicationRuleEntries() const;
    boost::json::array applicationCatalogEntries() const;
    const std::string& applicationListsText() const;

    // Synchronisation with the service.
    // The conditions a routing request is sent under now.
    RoutingRequestScope routingRequestScope() const;
    // Starts a new routing scope: answers of older routing requests are dropped, the preview
    // and the connection and debug logs are emptied, and with `loadCache` the snapshot cached
    // for the current API base and account is shown. Always "offline-cache" afterwards.
    virtual void advanceRoutingScope(bool loadCache);
    // Every five minutes while signed in: picks up a routing revision changed elsewhere.
    virtual Task pollRoutingRevision();
    // The page's retry after a failed sync or a put-back apply: the periodic check, run now.
    // The service still holds the saved rules, so the check fetches them again and, connected
    // in rule mode, applies them again.
    virtual Task retryRoutingSync();
    // The connection start and the mode switch await this before they enter rule mode (and
    // before they render the configuration); it never fails, and they go on whatever its
    // outcome. Hand the runtime routingForRuntime() afterwards.
    virtual Task refreshRoutingBeforeRuleMode();
    // The full fetch. Throws CancellationError when `scope` (the current one when none) is not
    // or no longer the current scope; other failures are returned.
    boost::asio::awaitable<Status> refreshRoutingSnapshot(
        bool reapplyIfConnected, std::optional<RoutingRequestScope> scope = std::nullopt);
    // The one acceptance of a snapshot from the service: ignores one older than the highest
    // revision seen, caches it, and when connected in rule mode applies it behind the previous
    // applies. True when accepted and either needing no apply or applied while still the
    // newest. A failed apply restores `previous` and fails with "RoutingApply" 1. Throws
    // CancellationError when the scope changed.
    boost::asio::awaitable<Result<bool>> acceptRoutingSnapshot(AccountRoutingSnapshot snapshot,
                                                               AccountRoutingSnapshot previous,
                                                               bool reapplyIfConnected,
                                                               RoutingRequestScope scope);
    void restoreRoutingAfterApplyFailure(const AccountRoutingSnapshot& previous,
                                         const RoutingRequestScope& scope);
    // The account refresh could not read the routing feed: the cached rules stay shown
    // ("stale-cache").
    void markRoutingFeedFailed();
    // For a 401 of a routing request under a still current scope: a token refresh and a new
    // check in the background, or the end of the session. True when the caller is to say
    // nothing (the service's code is terminal).
    bool handleRoutingUnauthorized(const Error& error, const RoutingRequestScope& scope);

    // The routing a connection start or mode switch hands the runtime: `routing` with the
    // current per-application rules, normalised.
    AccountRoutingSnapshot routingForRuntime() const;

    // Guest access applied an authorization: the guest-local rules cached for this API base
    // are shown ("local"), unless a guest edit is being applied.
    void showGuestRouting();

    // The per-application rules kept under applicationRoutingRulesKey.
    virtual std::vector<ApplicationRoutingRule> loadApplicationRoutingRules();

    static constexpr std::string_view applicationRoutingRulesKey =
        ApplicationRoutingRuleStore::preferenceKey;
    static constexpr std::chrono::milliseconds trafficCheckTimeout{5000};
    static constexpr std::chrono::seconds shutdownCheckTimeout{3};

    // Moves on with every routing scope.
    std::uint64_t routingEpoch = 0;
    // The highest routing revision accepted in the current scope.
    std::int64_t routingHighestSeenRevision = 0;
    AccountRoutingCache routingCache;
    ApplicationRoutingRuleStore applicationRoutingStore;
    RoutingRuntimeApplyCoordinator routingApplyCoordinator;

    // Where the catalogue and the icons come from; the application sets the desktop one.
    void setApplicationDiscovery(std::shared_ptr<ApplicationDiscovery> discovery);

protected:
    // One apply of `routing` (its per-application rules replaced by the current ones) to the
    // running core in `mode`: reload, traffic check, rollback, and a safe disconnect when even
    // the rollback fails. Called only while connected.
    boost::asio::awaitable<Status> reapplyConnectedRuleMode(AccountRoutingSnapshot routing,
                                                            ProxyMode mode);
    // Queues an apply of a guest or per-application edit behind every other apply; `connected`,
    // `selectedMode` and, without `routing`, the routing in force are read when it starts.
    // Nothing to do when not connected then. `putBack` runs within the apply's turn when it
    // fails, so that the next apply in the queue reads what it put back.
    boost::asio::awaitable<Status> applyToRunningCore(
        std::optional<AccountRoutingSnapshot> routing,
        std::function<void(const Error&)> putBack = {});

    // The runtime steps of an apply; over the connection area's runtime manager. Stops, the
    // shutdown check and the system proxy are the connection area's.
    virtual boost::asio::awaitable<Result<runtime::RuntimeConfigRollback>> hotReloadRouting(
        ProxyMode mode, AccountRoutingSnapshot routing);
    virtual boost::asio::awaitable<Status> verifyMixedPortTraffic(
        std::chrono::milliseconds timeout);
    virtual boost::asio::awaitable<Status> rollbackHotReload(
        runtime::RuntimeConfigRollback rollback);
    virtual boost::asio::awaitable<bool> isTunRunning();

    // The API client of a routing request.
    virtual APIClient routingAPI(const RoutingRequestScope& scope) const;

private:
    bool scopeChanged(const RoutingRequestScope& scope) const;
    Task runRevisionCheck(bool beforeRuleMode);
    void setSyncState(std::string state);
    void toast(std::string level, std::string message);

    // Signed-in edits.
    enum class EditRoad { guest, signedIn, refused };
    EditRoad editRoad() const;
    using EditRequest =
        std::function<boost::asio::awaitable<Result<boost::json::object>>(APIClient api)>;
    Task mutateRouting(std::string failureText, EditRequest request);
    Task replaceGuestRouting(AccountRoutingAction defaultAction,
                             std::vector<AccountRoutingRule> rules);
    Task upsertGuestRule(std::string domain, AccountRoutingAction action);

    Task replaceApplicationRoutingRules(std::vector<ApplicationRoutingRule> rules);
    Task refreshIcons(std::weak_ptr<bool> alive, std::uint64_t generation);
    Task cleanupSystemProxyAfterFailure();
    Error applyError(std::int64_t code, const Error& cause) const;

    std::shared_ptr<ApplicationDiscovery> discovery_;
    // Data URLs by bundle identifier; empty: no icon.
    std::map<std::string, std::string> icons_;
    // Those whose text needs no escaping (all the desktop's data URLs).
    std::set<std::string> plainIcons_;
    std::uint64_t iconGeneration_ = 0;
    std::uint64_t iconsVersion_ = 0;
    struct ListsText {
        std::vector<ApplicationRoutingRule> rules;
        std::vector<MacApplicationInfo> catalog;
        std::uint64_t iconsVersion = 0;
        std::string text;
    };
    mutable std::optional<ListsText> listsText_;
    bool iconRefreshScheduled_ = false;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace tavrin
