#pragma once
#include "TAVRINMac/model/areas/FeatureArea.hpp"
#include "TAVRINMacRoutingCore/common/Result.hpp"
#include "TAVRINMacRoutingCore/concurrency/CancellationHandle.hpp"
#include "TAVRINMacRoutingCore/updates/AppUpdatePipeline.hpp"
#include "TAVRINMacRoutingCore/updates/AppUpdateTransaction.hpp"
#include "TAVRINMacRoutingCore/updates/ReleaseUpdateDecision.hpp"

#include <boost/json/object.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavrin {

// Update checks, download, install and the confirmation after an update.
// Operations whose subsystem is not built yet say so in the log and change nothing else.
class UpdatesArea : public FeatureArea {
public:
    using FeatureArea::FeatureArea;

    // Confirms, once per process, a launch that an update asked for.
    virtual void confirmUpdateLaunchIfNeeded();
    virtual Task checkUpdate(bool silent, std::optional<bool> presentRecommended);
    virtual Task installUpdate();
    virtual void cancelUpdate();
    virtual void dismissRecommendedUpdate();
    // Shows the cached package in the file manager, or opens its folder.
    virtual Task openUpdateDirectory();
    virtual void openReleaseNotesWebsite();
    virtual void openUpdateWebsite();

    // True from the start of a check to its end, on every way out; the connect road waits on it.
    bool updateCheckInFlight = false;
    // An installation is prepared, running, restarting or being cancelled.
    virtual bool isUpdateInProgress() const;
    // Writes the decision with the time and this version and build, for the next launch.
    void cacheUpdateDecision(const ReleaseUpdateDecision& decision);
    // "/api/v1" or "/api/v1/" at the end of the API base becomes "/api"; any other base stays.
    static std::string releaseCheckRoot(std::string_view apiBase);
    static constexpr double recommendedUpdateInterval = 21600;

    // When a recommended update was last presented; the distant past at first.
    std::chrono::system_clock::time_point lastRecommendedPresentationAt =
        std::chrono::system_clock::time_point::min();

    // At launch: publishes the decision cached by an earlier check when it was made for this
    // version and build, and writes the outcome to the persistent log. Nothing is deleted.
    virtual void restoreCachedUpdateDecision();

    static constexpr std::string_view updateDecisionCacheKey = "tavrin.release-update.decision";
    static constexpr std::string_view updateDecisionCheckedAtKey =
        "tavrin.release-update.checked-at";
    static constexpr std::string_view updateDecisionVersionKey =
        "tavrin.release-update.current-version";
    static constexpr std::string_view updateDecisionBuildKey =
        "tavrin.release-update.current-build";

    // The release information the page reads for a decision, over the service's answer.
    static boost::json::object normalizedReleaseInfo(boost::json::object answer,
                                                     const ReleaseUpdateDecision& decision);

    // A downloaded package for the current decision is cached and its digest matches.
    virtual bool canOpenUpdatePackage() const;

    // An install that replaced the application and waits for the new one to confirm it.
    using PendingUpdateTransaction = AppUpdateTransaction;
    using UpdateLog = std::function<void(std::string_view)>;
    // At launch: recovers the interrupted update transactions that are safe to recover, each
    // outcome written through `log`. Never fails.
    virtual void recoverInterruptedUpdates(const UpdateLog& log);
    // The transaction whose new application is the running one, still unconfirmed.
    virtual std::optional<PendingUpdateTransaction> pendingReadyTransaction();
    // Starts the watchdog that rolls the transaction back unless the launch gets ready.
    virtual void armPendingUpdateRecovery(PendingUpdateTransaction transaction);

    // Runs after each readiness report of the application's own page (the development
    // launch acts); none: nothing.
    std::function<void()> pageReadyHook;

    // Where this area's lines for the persistent update log go; none: the user's log file.
    UpdateLog persistentLog;

    // What the install, relaunch and recovery need of the process (UpdatesAreaInstall.cpp).
    struct InstallEnvironment {
        // The running install tree; none: no update is ever installed or recovered.
        std::optional<std::filesystem::path> runningApplicationURL;
        AppUpdateTreeVerifier verifier;
        // The process's command line, and the token that came on its standard input.
        std::vector<std::string> arguments;
        std::optional<std::string> confirmationToken;
        // Starts the helper at `executable` with `arguments` and `input` on its standard
        // input; none: a released child in a session of its own, output to /dev/null.
        std::function<Status(const std::filesystem::path& executable,
                             const std::vector<std::string>& arguments, const std::string& input)>
            launchHelper;
        std::chrono::seconds readinessTimeout{20};
        // The install road: cache, download, checks, destinations. An empty cache folder: no
        // update can be installed.
        AppUpdatePipeline::Environment installer;
        // The bus whose org.freedesktop.FileManager1 reveals the package; empty: the session bus.
        std::string fileManagerBus;
    };
    InstallEnvironment install;

    ~UpdatesArea() override;
    // Starts the staged update helper for the transaction; the caller quits once it started.
    virtual Status scheduleUpdateRelaunch(const AppUpdateTransaction& transaction);
    // Before an update relaunch: the node, mode and scene to reconnect with, for a signed-in
    // user or a guest with a selected node; flushed at once.
    void persistUpdateConnectionResume();
    // Publishes the cached package of `descriptor` for the page's "show package".
    void refreshCachedUpdatePackage(const AppUpdateDescriptor& descriptor);

private:
    Task runPendingUpdateWatchdog(AppUpdateTransaction transaction, CancellationHandle handle,
                                  std::chrono::seconds timeout);

    // "updateState" shows an install under way.
    bool isUpdatePhaseBusy() const;
    std::optional<AppUpdateDescriptor> readRelease() const;
    Result<AppUpdateInstallResult> failedRelaunch(const AppUpdateInstallResult& installed,
                                                  const Error& scheduling);
    void applyProgress(const std::shared_ptr<AppUpdateCancellation>& token,
                       const AppUpdateProgress& progress, const std::string& version);
    void endFailed(const Error& error, const AppUpdateDescriptor& descriptor);
    void endCancelled(const AppUpdateDescriptor& descriptor);

    // The token of the running install, from its start to its end.
    std::shared_ptr<AppUpdateCancellation> appUpdateCancellation_;
    std::string persistedUpdateStage_;
    std::string cachedUpdatePackageChecksum_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);

    bool launchConfirmationDone_ = false;
    CancellationHandle pendingWatchdog_;

    void writePersistentLog(std::string_view line) const;
};

}  // namespace tavrin
