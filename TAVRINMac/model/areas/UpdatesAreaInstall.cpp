// The relaunch after an install, the launch confirmation and the recovery of a launch that
// never became ready.
#include "TAVRINMac/model/AppModel.hpp"
#include "TAVRINMac/model/areas/UpdatesArea.hpp"
#include "TAVRINMacRoutingCore/concurrency/MainActor.hpp"
#include "TAVRINMacRoutingCore/settings/SettingsStore.hpp"
#include "TAVRINMacRoutingCore/text/Text.hpp"
#include "TAVRINMacRoutingCore/updates/AppUpdateRecovery.hpp"
#include "TAVRINMacRoutingCore/updates/AppUpdateRelaunchCoordinator.hpp"
#include "TAVRINMacRoutingCore/updates/UpdateConnectionResume.hpp"
#include "TAVRINMacUpdateHelper/UpdateHelperCommandLine.hpp"
#include "platform/proc/ProcessIdentity.hpp"
#include "platform/process/Process.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <unistd.h>

#include <cerrno>

namespace tavrin {
namespace {

Status spawnReleasedHelper(const std::filesystem::path& executable,
                           const std::vector<std::string>& arguments, const std::string& input) {
    platform::ProcessOptions options;
    options.executable = executable.string();
    options.arguments = arguments;
    options.standardInput = platform::StdioMode::pipe;
    options.standardOutput = platform::StdioMode::null;
    options.standardError = platform::StdioMode::null;
    options.newSession = true;
    auto spawned = platform::Process::spawn(options);
    if (!spawned) return spawned.takeError();
    {
        platform::UniqueFd pipe = spawned->takeStandardInput();
        std::size_t done = 0;
        while (done < input.size()) {
            const ssize_t n = ::write(pipe.get(), input.data() + done, input.size() - done);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            done += static_cast<std::size_t>(n);
        }
    }
    // The helper outlives this process: it must never be killed with it.
    (void)spawned->release();
    return {};
}

}  // namespace

UpdatesArea::~UpdatesArea() {
    pendingWatchdog_.cancel();
}

void UpdatesArea::recoverInterruptedUpdates(const UpdateLog& log) {
    if (!install.runningApplicationURL) return;
    AppUpdateRecovery::recoverSafeTransactions(*install.runningApplicationURL, install.verifier,
                                               log);
}

std::optional<UpdatesArea::PendingUpdateTransaction> UpdatesArea::pendingReadyTransaction() {
    if (!install.runningApplicationURL) return std::nullopt;
    auto pending = AppUpdateRecovery::pendingReadyTransaction(*install.runningApplicationURL,
                                                              install.verifier);
    return pending;
}

Status UpdatesArea::scheduleUpdateRelaunch(const AppUpdateTransaction& transaction) {
    if (auto checked = transaction.validateHelper(); !checked) return checked;
    auto self = platform::proc::captureProcessIdentity(::getpid());
    if (!self)
        return AppUpdateRelaunchError{
            AppUpdateRelaunchError::Kind::previousProcessIdentityUnavailable, {}}
            .toError();
    const auto arguments =
        updatehelper::UpdateHelperCommandLine::arguments(transaction.manifestURL, *self);
    const std::string input = transaction.authenticationToken + "\n";
    if (install.launchHelper)
        return install.launchHelper(transaction.helperExecutableURL, arguments, input);
    return spawnReleasedHelper(transaction.helperExecutableURL, arguments, input);
}

void UpdatesArea::persistUpdateConnectionResume() {
    const AppState& s = model_.state();
    const bool signedIn = !s.token.empty();
    if ((!signedIn && !s.guestAccess) || s.selectedNodeId.empty()) return;
    UpdateConnectionResume{s.selectedNodeId, std::string(rawValue(s.selectedMode)),
                           std::string(rawValue(s.selectedScene)),
                           text::lowercased(text::trimmed(s.email)), s.apiBase}
        .save(model_.settings());
    (void)model_.settings().flush();
}

void UpdatesArea::armPendingUpdateRecovery(PendingUpdateTransaction transaction) {
    writePersistentLog("Pending update recovery watchdog armed destination=" +
                       transaction.sanitizedDestination());
    boost::asio::co_spawn(model_.actor().executor(),
                          runPendingUpdateWatchdog(std::move(transaction), pendingWatchdog_,
                                                   install.readinessTimeout),
                          boost::asio::detached);
}

Task UpdatesArea::runPendingUpdateWatchdog(AppUpdateTransaction transaction,
                                           CancellationHandle handle,
                                           std::chrono::seconds timeout) {
    auto clock = model_.sharedClock();
    try {
        co_await clock->sleep(timeout, handle);
    } catch (const CancellationError&) {
        co_return;  // handled, or the model is gone
    }
    if (launchConfirmationDone_ || !AppUpdateTransaction::exists(transaction.manifestURL))
        co_return;
    model_.set(&AppState::updateRestartPending, true);
    if (auto scheduled = scheduleUpdateRelaunch(transaction); scheduled) {
        writePersistentLog(
            "Pending update readiness timed out; verified recovery helper scheduled");
        model_.desktop().requestQuit();
        co_return;
    }
    model_.set(&AppState::updateRestartPending, false);
    if (auto rolled = transaction.rollback(install.verifier); rolled)
        writePersistentLog("Pending update readiness timed out; previous app restored");
    else
        writePersistentLog("Update recovery requires manual attention: " +
                           rolled.error().localizedDescription);
}

void UpdatesArea::confirmUpdateLaunchIfNeeded() {
    if (launchConfirmationDone_ || !install.runningApplicationURL) return;
    const auto& running = *install.runningApplicationURL;
    const bool noPendingReady =
        !AppUpdateRecovery::pendingReadyTransaction(running, install.verifier);
    auto fail = [&](const Error& error) {
        writePersistentLog("Update replacement launch confirmation failed: " +
                           error.localizedDescription);
        // With a transaction still waiting, the watchdog decides.
        return noPendingReady;
    };
    bool handled = true;
    auto confirmed = AppUpdateTransaction::confirmLaunchIfRequested(
        install.arguments, install.confirmationToken, running, install.verifier);
    if (!confirmed) {
        handled = fail(confirmed.error());
    } else if (*confirmed) {
        writePersistentLog("Update replacement launch confirmed");
    } else {
        auto committed = AppUpdateRecovery::commitPendingReadyLaunch(running, install.verifier);
        if (!committed)
            handled = fail(committed.error());
        else if (*committed)
            writePersistentLog(
                "Recovered and committed a pending update after application readiness");
    }
    if (!handled) return;
    launchConfirmationDone_ = true;
    pendingWatchdog_.cancel();
}

}  // namespace tavrin
