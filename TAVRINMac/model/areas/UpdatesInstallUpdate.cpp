// Installing the release the last check described: the pipeline off the model's thread, its
// progress in "updateState", then the relaunch and quit; cancel, failure and the cached package.
#include "TAVRINMac/model/AppModel.hpp"
#include "TAVRINMac/model/areas/AccountArea.hpp"
#include "TAVRINMac/model/areas/ConnectionArea.hpp"
#include "TAVRINMac/model/areas/UpdatesArea.hpp"
#include "TAVRINMacRoutingCore/account/RunFailureReport.hpp"
#include "TAVRINMacRoutingCore/concurrency/AwaitCallback.hpp"
#include "TAVRINMacRoutingCore/concurrency/MainActor.hpp"
#include "TAVRINMacRoutingCore/json/JSONReaders.hpp"
#include "TAVRINMacRoutingCore/localization/UserTexts.hpp"
#include "TAVRINMacRoutingCore/net/URLHelpers.hpp"
#include "TAVRINMacRoutingCore/settings/SettingsStore.hpp"
#include "TAVRINMacRoutingCore/updates/UpdateConnectionResume.hpp"
#include "platform/updates/UpdateDesktop.hpp"

#include <boost/asio/post.hpp>
#include <boost/url/parse.hpp>

#include <sys/stat.h>

#include <cmath>
#include <limits>
#include <thread>

namespace tavrin {
namespace {

namespace fs = std::filesystem;

// A whole 64-bit number from a release field: absent gives 0; a value that is not finite or
// lies outside the signed 64-bit range gives nothing.
std::optional<std::int64_t> wholeField(const boost::json::object& info,
                                       std::initializer_list<std::string_view> keys) {
    // An absent field and an unusable one are told apart here: 0 lets the release through, while
    // nothing makes readRelease refuse it.
    const auto* value = json::firstPresent(info, keys);
    if (value == nullptr) return std::int64_t{0};
    const auto number = json::numberIfFinite(value);
    if (!number) return std::nullopt;
    // 2^63 itself is the first double past the range.
    if (*number >= 9223372036854775808.0 || *number < -9223372036854775808.0) return std::nullopt;
    // The fraction is dropped toward zero, so 12.9 gives 12 and -0.5 gives 0. The range check must
    // come first, because casting a double outside the target range is undefined behaviour.
    return static_cast<std::int64_t>(std::trunc(*number));
}

std::string textField(const boost::json::object& info,
                      std::initializer_list<std::string_view> keys) {
    return json::text(json::firstPresent(info, keys));
}

std::string typeNameOf(const Error& error) {
    return AppUpdateInstallerError::from(error) ? "tavrin::AppUpdateInstallerError"
                                                : "tavrin::Error";
}

}  // namespace

// Builds the descriptor from the model's releaseInfo, taking snake_case and camelCase spellings of
// most keys. One missing essential (flag, version, download address) or one unusable number
// refuses the whole release, so installUpdate never starts from a partly read one.
std::optional<AppUpdateDescriptor> UpdatesArea::readRelease() const {
    const auto& info = model_.state().releaseInfo;
    const std::string download = textField(info, {"download_url", "downloadUrl"});
    const std::string version = textField(info, {"version", "latest_version", "latestVersion"});
    const bool flag = json::boolValue(json::firstPresent(info, {"has_update", "hasUpdate"}));
    if (!flag || version.empty() || !boost::urls::parse_absolute_uri(download)) return std::nullopt;
    const auto build =
        wholeField(info, {"latest_build", "latestBuild", "build_number", "buildNumber"});
    const auto size = wholeField(info, {"file_size", "fileSize"});
    if (!build || !size) return std::nullopt;
    AppUpdateDescriptor d;
    d.downloadURL = download;
    d.downloadFileName = textField(info, {"download_file_name", "downloadFileName", "file_name"});
    d.expectedSHA256 = textField(info, {"sha256", "signature"});
    // An absent size arrives as 0 and is passed on as such, also as totalBytes of the progress
    // state.
    d.expectedFileSize = *size;
    d.targetVersion = version;
    // A build below 1, including the 0 of an absent field, becomes empty text: 57 gives "57", 0
    // gives "".
    d.targetBuild = *build >= 1 ? std::to_string(*build) : std::string();
    d.currentVersion = model_.connection().appVersion();
    d.currentBuild = model_.connection().appBuild();
    d.bundleIdentifier = std::string(AppUpdateTransaction::bundleIdentifier);
    return d;
}

// Either sign is enough: the token that installUpdate holds while it runs, or a phase that counts
// as busy without one.
bool UpdatesArea::isUpdateInProgress() const {
    return appUpdateCancellation_ != nullptr || isUpdatePhaseBusy();
}

// There is no suspension between this guard and the storing of the token below, so a second call
// on the model's thread finds the first one and returns.
Task UpdatesArea::installUpdate() {
    if (isUpdateInProgress()) co_return;
    const std::string language = model_.state().language;
    const auto read = readRelease();
    // Nothing has begun at this point: the refusal is shown as a failure of the check, and
    // updateState and the token stay untouched.
    if (!read) {
        const std::string line = localizedText(language, UserText::updateNoInstallable);
        model_.addLog("warn", line);
        model_.set(&AppState::updateCheckFailure, line);
        model_.showToast("warn", line, false);
        co_return;
    }
    // The descriptor lives in the coroutine frame, so the references taken from it below stay
    // valid across the co_await.
    const AppUpdateDescriptor descriptor = *read;
    const std::string& version = descriptor.targetVersion;
    const std::string& build = descriptor.targetBuild;
    const std::int64_t size = descriptor.expectedFileSize;

    // One token per run, shared by the worker thread, the posted progress reports and
    // cancelUpdate. Its address also identifies the run: applyProgress drops reports that carry
    // another token.
    auto token = std::make_shared<AppUpdateCancellation>();
    appUpdateCancellation_ = token;
    model_.set(&AppState::updateState, boost::json::object{{"phase", "downloading"},
                                                           {"progress", 0},
                                                           {"receivedBytes", 0},
                                                           {"totalBytes", size},
                                                           {"canCancel", true}});
    // Set together with the log line, so that a progress report with the same stage text does not
    // log the stage a second time.
    persistedUpdateStage_ = "downloading";
    writePersistentLog("Update stage=downloading target=" + version + " build=" + build);
    model_.addLog("info",
                  localizedText(language, UserText::updateDownloading, {{"version", version}}));

    // Starts out as a failure: without a running application path or a cache folder no thread is
    // started, and this error goes straight to the failure handling at the end.
    Result<AppUpdateInstallResult> outcome =
        appUpdateError(AppUpdateInstallerError::Kind::unsafeInstallDestination);
    if (install.runningApplicationURL && !install.installer.cacheFolder.empty()) {
        auto pipeline = std::make_shared<AppUpdatePipeline>(install.installer);
        const fs::path current = *install.runningApplicationURL;
        const auto executor = model_.actor().executor();
        // Lets a late report notice that alive_ has been released. The check sits inside the
        // posted handler, before the first use of this, because the area may go away between
        // posting and running.
        std::weak_ptr<bool> alive = alive_;
        // Called by the pipeline on its worker thread, so it only copies the report and posts it;
        // the state itself is changed in applyProgress on the model's executor.
        AppUpdatePipeline::ProgressSink progress = [this, executor, alive, token,
                                                    version](const AppUpdateProgress& report) {
            boost::asio::post(executor, [this, alive, token, version, report] {
                if (alive.expired()) return;
                applyProgress(token, report, version);
            });
        };
        // Everything the worker needs is captured by value or shared pointer: the thread is
        // detached and must not depend on locals of this coroutine.
        auto run = [pipeline, descriptor, current, token,
                    progress](std::function<void(Result<AppUpdateInstallResult>)> done) {
            std::thread([pipeline, descriptor, current, token, progress, done] {
                done(pipeline->downloadAndInstall(descriptor, current, token, progress));
            }).detach();
        };
        outcome = co_await awaitCallback<Result<AppUpdateInstallResult>>(std::move(run));
    }

    if (outcome) {
        const AppUpdateInstallResult installed = std::move(*outcome);
        // Once the phase is "restarting", applyProgress ignores reports still waiting on the
        // executor, so they cannot turn the display back to an earlier stage.
        model_.set(&AppState::updateState, boost::json::object{{"phase", "restarting"},
                                                               {"progress", 1},
                                                               {"receivedBytes", size},
                                                               {"totalBytes", size}});
        persistedUpdateStage_ = "restarting";
        const std::string done = localizedText(language, UserText::updateInstalledRestarting);
        model_.addLog("ok", done);
        model_.showToast("ok", done, false);
        // The pending flag and the connection resume are set before the relaunch is scheduled,
        // since the quit follows directly after it. If scheduling fails, failedRelaunch has to
        // take both back.
        model_.set(&AppState::updateRestartPending, true);
        persistUpdateConnectionResume();
        // An install in the user's own folder is started from the desktop's menu.
        const auto& dataHome = install.installer.roots.dataHome;
        // With a dataHome of /home/u/.local/share, only an application directly inside
        // /home/u/.local/share/tavrin-app gets a menu entry. The result is ignored, so a failed
        // entry does not fail the update.
        if (!dataHome.empty() && installed.applicationURL.parent_path() == dataHome / "tavrin-app")
            (void)platform::updates::writeApplicationEntry(
                dataHome, installed.applicationURL / "bin" / "TAVRINMac");
        writePersistentLog("Update stage=restarting destination=" +
                           installed.transaction.sanitizedDestination());
        // The quit is requested only after the helper has been scheduled; otherwise the program
        // would close with nothing arranged to start it again.
        auto scheduled = scheduleUpdateRelaunch(installed.transaction);
        if (scheduled) {
            writePersistentLog("Update installed and relaunch helper scheduled target=" + version +
                               " build=" + build);
            model_.desktop().requestQuit();
            appUpdateCancellation_.reset();
            co_return;
        }
        // Overwriting outcome is harmless to installed, which was moved out of it. The error then
        // takes the same path below as a failure of the pipeline.
        outcome = failedRelaunch(installed, scheduled.error());
    }

    // Reached by a failed or cancelled pipeline and by a failed relaunch. The cached package is
    // looked up first, so the final state appears with the package fields already up to date.
    const Error failure = outcome.error();
    refreshCachedUpdatePackage(descriptor);
    if (isAppUpdateCancelled(failure)) {
        endCancelled(descriptor);
    } else {
        model_.set(&AppState::updateRestartPending, false);
        endFailed(failure, descriptor);
    }
}

// Undoes an installation whose relaunch could not be scheduled and returns the error to show. The
// restart flag and the stored resume are cleared and flushed before the rollback, so they are gone
// even if the rollback fails.
Result<AppUpdateInstallResult> UpdatesArea::failedRelaunch(const AppUpdateInstallResult& installed,
                                                           const Error& scheduling) {
    model_.set(&AppState::updateRestartPending, false);
    // The next launch must not reconnect for an update that did not happen.
    model_.connection().updateConnectionResume.reset();
    model_.settings().remove(UpdateConnectionResume::preferenceKey);
    (void)model_.settings().flush();
    auto rolled = installed.transaction.rollback(install.verifier);
    if (rolled) {
        writePersistentLog("Update relaunch scheduling failed; previous app restored: " +
                           scheduling.localizedDescription);
        // With the previous application back in place, the scheduling error alone is the cause to
        // report.
        return scheduling;
    }
    writePersistentLog("Update recovery requires manual attention: " +
                       rolled.error().localizedDescription);
    // Both causes are joined in one text, as in "A Automatic recovery failed: B", because the
    // rollback error alone would hide why a rollback was needed.
    return appUpdateError(AppUpdateInstallerError::Kind::installationFailed,
                          scheduling.localizedDescription +
                              " Automatic recovery failed: " + rolled.error().localizedDescription);
}

// The final step of a cancelled run, reached when the pipeline has returned its cancellation error
// and not at the moment of cancelUpdate. Dropping the token comes last and ends the run for
// isUpdateInProgress, apart from the phase.
void UpdatesArea::endCancelled(const AppUpdateDescriptor& descriptor) {
    model_.set(&AppState::updateState, boost::json::object{{"phase", "cancelled"},
                                                           {"progress", 0},
                                                           {"receivedBytes", 0},
                                                           {"totalBytes", 0},
                                                           {"canCancel", false}});
    persistedUpdateStage_ = "cancelled";
    writePersistentLog("Update cancelled target=" + descriptor.targetVersion +
                       " build=" + descriptor.targetBuild);
    const std::string line = localizedText(model_.state().language, UserText::updateCancelled);
    model_.addLog("info", line);
    model_.showToast("info", line, false);
    appUpdateCancellation_.reset();
}

// The plain error description goes into updateState and the persistent log, while the log and
// toast for the user get the localized message built by RunFailureReport.
void UpdatesArea::endFailed(const Error& error, const AppUpdateDescriptor& descriptor) {
    const std::string language = model_.state().language;
    const std::string& description = error.localizedDescription;
    model_.set(&AppState::updateState,
               boost::json::object{{"phase", "failed"},
                                   {"progress", 0},
                                   {"receivedBytes", 0},
                                   {"totalBytes", descriptor.expectedFileSize},
                                   {"error", description}});
    const std::string message = RunFailureReport::message(
        localizedText(language, UserText::updateFailed), description, language);
    const std::string target =
        "target=" + descriptor.targetVersion + " build=" + descriptor.targetBuild;
    writePersistentLog("Update failed " + target + ": " + description);
    model_.addLog("err", message);
    // The second line has the form "tavrin::Error: Runtime (408)": type, domain and code, which
    // the localized message does not spell out.
    model_.addLog("debug", "Update diagnostics: " + target + "\n" + typeNameOf(error) + ": " +
                               error.domain + " (" + std::to_string(error.code) + ")\n" +
                               description);
    model_.showToast("err", message, false);
    appUpdateCancellation_.reset();
}

void UpdatesArea::applyProgress(const std::shared_ptr<AppUpdateCancellation>& token,
                                const AppUpdateProgress& progress, const std::string& version) {
    const auto& state = model_.state().updateState;
    // A report posted before its run ended finds either no token or that of a newer run, and is
    // dropped. A cancelled token is dropped too, which keeps the phase "cancelling" in place.
    if (appUpdateCancellation_ != token || token->isCancelled() ||
        json::text(state.if_contains("phase")) == "restarting")
        return;
    // Progress never moves backwards within a run: with 0.4 shown, 0.3 is dropped. An equal 0.4
    // passes, so a change of stage at the same fraction still shows.
    if (progress.fraction < json::number(state.if_contains("progress"))) return;
    const std::string stage(rawValue(progress.stage));
    // The offer to cancel ends with the installing stage, even if the token would still allow it.
    model_.set(
        &AppState::updateState,
        boost::json::object{
            {"phase", stage},
            {"progress", progress.fraction},
            {"receivedBytes", progress.receivedBytes},
            {"totalBytes", progress.totalBytes},
            {"canCancel", token->canCancel() && progress.stage != AppUpdateStage::installing},
        });
    // Only a change of stage reaches the persistent log; fifty reports within one stage add at
    // most one line.
    if (persistedUpdateStage_ != stage) {
        persistedUpdateStage_ = stage;
        writePersistentLog("Update stage=" + stage + " target=" + version);
    }
}

// Only asks for the cancellation; the run itself ends in installUpdate when the pipeline returns.
// If the token refuses, the state stays as it is.
void UpdatesArea::cancelUpdate() {
    if (!appUpdateCancellation_ || !appUpdateCancellation_->cancel()) return;
    // Works on a copy of the whole object, so the progress and byte counts stay visible while the
    // phase changes.
    auto state = model_.state().updateState;
    state["phase"] = "cancelling";
    state["canCancel"] = false;
    model_.set(&AppState::updateState, std::move(state));
}

// Sets the package path and its checksum as a pair, and clears both when no package is found, so
// canOpenUpdatePackage never pairs a new path with an old checksum.
void UpdatesArea::refreshCachedUpdatePackage(const AppUpdateDescriptor& descriptor) {
    std::optional<fs::path> found;
    if (!install.installer.cacheFolder.empty())
        found = AppUpdatePipeline(install.installer).cachedPackageURL(descriptor);
    model_.set(&AppState::cachedUpdatePackageURL,
               found ? std::optional<std::string>(found->string()) : std::nullopt);
    // A checksum that cannot be normalized is stored as empty text, which canOpenUpdatePackage
    // takes as not openable.
    cachedUpdatePackageChecksum_ =
        found ? normalizedSHA256(descriptor.expectedSHA256).value_or(std::string()) : std::string();
}

// Compares the checksum kept with the package to that of the current releaseInfo. After a check
// that finds another release, the older package is therefore no longer offered.
bool UpdatesArea::canOpenUpdatePackage() const {
    if (!model_.state().cachedUpdatePackageURL || cachedUpdatePackageChecksum_.empty())
        return false;
    const auto& info = model_.state().releaseInfo;
    const auto* named = info.if_contains("sha256");
    // "signature" is read only when there is no "sha256" key at all; an unusable "sha256" value is
    // not replaced by it.
    if (named == nullptr) named = info.if_contains("signature");
    const auto current = normalizedSHA256(json::text(named));
    return current && *current == cachedUpdatePackageChecksum_;
}

Task UpdatesArea::openUpdateDirectory() {
    if (!canOpenUpdatePackage()) co_return;
    const fs::path package = *model_.state().cachedUpdatePackageURL;
    struct stat info {};
    // The state may still name a package that has since been deleted from the cache; in that case
    // nothing is opened.
    if (::stat(package.c_str(), &info) != 0) co_return;
    const std::string bus = install.fileManagerBus;
    // The file manager may take seconds to answer: not on the model's thread.
    auto ask = [package, bus](std::function<void(bool)> done) {
        std::thread([package, bus, done] {
            done(platform::updates::showItemInFileManager(package, bus).ok());
        }).detach();
    };
    const bool shown = co_await awaitCallback<bool>(std::move(ask));
    // The fallback opens the containing folder without selecting the file: /cache/app.pkg leads to
    // /cache.
    if (!shown) model_.desktop().openFolder(package.parent_path().string());
}

// An address that fails validation or a browser that refuses is passed over silently here, unlike
// in openUpdateWebsite.
void UpdatesArea::openReleaseNotesWebsite() {
    const auto url =
        validatedOpenURL(model_.account().websiteRootURLString() + "/downloads?view=versions");
    if (url) model_.desktop().openURL(*url, [](bool) {});
}

void UpdatesArea::openUpdateWebsite() {
    const auto url = validatedOpenURL(model_.account().websiteRootURLString() + "/downloads");
    const auto executor = model_.actor().executor();
    std::weak_ptr<bool> alive = alive_;
    // One handler for both failures, an invalid address and a refused launch. It posts to the
    // model's executor, so it can be called from whichever thread delivers the answer, and checks
    // alive before it touches the model.
    auto refused = [this, executor, alive] {
        boost::asio::post(executor, [this, alive] {
            if (alive.expired()) return;
            model_.showToast(
                "err", localizedText(model_.state().language, UserText::updateBrowserUnavailable));
        });
    };
    if (!url) {
        refused();
        return;
    }
    model_.desktop().openURL(*url, [refused](bool accepted) {
        if (!accepted) refused();
    });
}

}  // namespace tavrin
