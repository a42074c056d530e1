// The full-traffic start through the privileged helper, and the helper's output in the log.
#include "TAVRINMac/runtime/RuntimeControllerSecret.hpp"
#include "TAVRINMac/runtime/RuntimeManager.hpp"
#include "TAVRINMac/runtime/RuntimeOutput.hpp"
#include "TAVRINMac/runtime/RuntimeTexts.hpp"
#include "TAVRINMacRoutingCore/files/AtomicFileWriter.hpp"
#include "TAVRINMacRoutingCore/runtime/PrivilegedControllerCredentials.hpp"
#include "TAVRINMacRoutingCore/runtime/PrivilegedTunControlStateCleanup.hpp"
#include "TAVRINMacRoutingCore/runtime/TunStartupReadinessPolicy.hpp"

#include <net/if.h>

#include <thread>

namespace tavrin::runtime {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::set<std::string> RuntimeManager::networkInterfaceNames() {
    // Linux names a TUN device after the configuration, so every interface counts.
    std::set<std::string> names;
    // The list ends with an entry whose index is 0. If the call fails the set stays empty, without
    // an error to the caller.
    if (struct if_nameindex* list = ::if_nameindex()) {
        for (struct if_nameindex* entry = list; entry->if_index != 0; ++entry)
            names.insert(entry->if_name);
        ::if_freenameindex(list);
    }
    return names;
}

// A status call that fails reads as an empty log, so callers cannot tell it from a helper that has
// written nothing yet.
std::string RuntimeManager::readPrivilegedLog() {
    auto status = options_.privilegedService->status();
    return status ? status->log : std::string();
}

bool RuntimeManager::privilegedTunLogConfirmsReady() {
    return TunStartupLogEvidence::confirmsReady(readPrivilegedLog());
}

// Fetches the log anew on each call and passes on at most its last eight visible lines, to the
// kept output and, if given, to onLog.
void RuntimeManager::appendPrivilegedOutput(const RuntimeLog& onLog) {
    const std::string log = readPrivilegedLog();
    if (log.empty()) return;
    std::vector<std::pair<std::string, std::string>> visible;
    std::size_t start = 0;
    while (start <= log.size()) {
        // For a last line without a newline, end becomes the log's size and start then steps past
        // it, which ends the loop. "a\nb" has size 3: the lines start at 0 and 2, then start is 4.
        const std::size_t end = std::min(log.find('\n', start), log.size());
        std::string line = log.substr(start, end - start);
        if (!line.empty()) {
            if (auto level = presentationLevel(line, "info")) visible.emplace_back(*level, line);
        }
        start = end + 1;
    }
    // With 11 visible lines first is 3, so those at indexes 3 to 10 are shown. Hidden lines were
    // dropped before and do not use up the eight places.
    const std::size_t first = visible.size() > 8 ? visible.size() - 8 : 0;
    for (std::size_t i = first; i < visible.size(); ++i) {
        appendOutput(visible[i].second);
        if (onLog) onLog(visible[i].first, "TAVRINService: " + visible[i].second);
    }
}

// Hands the configuration to the helper, then polls until the policy and the controller both
// report success. A failure before the helper flag is set leaves the session's fields as they
// were; later ones leave them for the caller to clear.
Status RuntimeManager::startPrivilegedTun(const fs::path& service, const fs::path& configURL,
                                          const std::vector<pid_t>& knownRuntimePIDs,
                                          const RuntimeLog& onLog) {
    (void)service;
    const std::string lang = language();
    // 1: leftovers only the administrator can stop.
    if (!knownRuntimePIDs.empty()) {
        if (auto cleaned =
                runAdministratorScript(administratorRuntimePortCleanupArguments(knownRuntimePIDs));
            !cleaned) {
            return cleaned;
        }
    }
    // 2-3.
    const auto baseline = networkInterfaceNames();
    if (auto folder = supportDirectory(); !folder) return folder.takeError();
    // 4: the session's own secret; a failed start leaves the flag for the caller's stop.
    usesPrivilegedHelper_ = true;
    // The same secret goes into the helper's payload and into the published endpoint. The two must
    // match, or the core would refuse the controller requests made here.
    controllerSecret_ = secureRuntimeControllerSecret();
    publishEndpoint();
    // 5-6.
    auto bytes = files::readFile(configURL);
    if (!bytes) return bytes.takeError();
    // The file at configURL is only read. The changed configuration exists in memory and goes
    // straight to the helper.
    auto payload =
        PrivilegedControllerCredentials::configurationForHelper(*bytes, controllerSecret_);
    if (!payload) return payload.takeError();
    auto pid = options_.privilegedService->start(*payload);
    if (!pid) return pid.takeError();
    privilegedPID_ = *pid;
    // Published a second time because the process id is known only now.
    publishEndpoint();
    // 7.
    if (onLog) onLog("info", texts::tunStartedThroughHelper(lang));

    auto failWith = [&](const std::string& log, const std::string& reason) -> Status {
        appendPrivilegedOutput(onLog);
        if (!log.empty()) appendOutput(log);
        return texts::runtimeError(9, startupError(ProxyMode::tun, reason));
    };
    // 8: the wait.
    bool logReady = false;
    // Like logReady, this stays true once it has been true, so a later failed ping does not undo
    // it.
    bool controllerAnswered = false;
    // 40 rounds with 200 ms of sleep give about 8 seconds, plus the time the status calls and
    // pings take.
    for (int round = 0; round < 40; ++round) {
        auto status = options_.privilegedService->status();
        const std::string log = status ? status->log : std::string();
        if (!logReady) logReady = privilegedTunLogConfirmsReady();
        if (!controllerAnswered) controllerAnswered = controllerPing();
        const auto current = networkInterfaceNames();
        // The helper must report the very pid that start() returned. A failed status call, or a
        // pid below 1, counts as not running for this round.
        const bool processRunning = *pid >= 1 && status && status->pid == *pid;
        const auto failure = startupFailureMessage(ProxyMode::tun, log);
        const auto decision = TunStartupReadinessPolicy::evaluate(baseline, current, processRunning,
                                                                  failure, logReady, false);
        using Kind = TunStartupReadinessDecision::Kind;
        // A failed decision ends the wait at once, without using up the remaining rounds.
        if (decision.kind == Kind::failed) return failWith(log, decision.message);
        // The policy does not see the ping, so both conditions are joined here: a ready tunnel
        // whose controller is silent keeps waiting.
        if (controllerAnswered && decision.kind == Kind::ready) {
            appendPrivilegedOutput(onLog);
            return markPrivilegedTunVerified();
        }
        std::this_thread::sleep_for(200ms);
    }
    // 11: out of time.
    const std::string log = readPrivilegedLog();
    appendPrivilegedOutput(onLog);
    if (!logReady) logReady = privilegedTunLogConfirmsReady();
    if (!log.empty()) appendOutput(log);
    const auto decision = TunStartupReadinessPolicy::evaluate(
        baseline, networkInterfaceNames(), isTAVRINServiceRunning(*pid),
        startupFailureMessage(ProxyMode::tun, log), logReady, true);
    // Even a ready decision ends in an error here. If the interface and the log are fine but the
    // controller never answered, the reason is the control port text.
    const std::string reason = decision.kind == TunStartupReadinessDecision::Kind::failed
                                   ? decision.message
                                   : texts::tunControlPortNotReady(lang);
    return texts::runtimeError(9, startupError(ProxyMode::tun, reason));
}

}  // namespace tavrin::runtime

namespace tavrin::runtime {

// Clears what a TUN session left on the runtime ports before another mode starts. Without force it
// does nothing unless a helper pid or control files are known.
Status RuntimeManager::cleanupPrivilegedTunPortsBeforeNonTunStart(bool force,
                                                                  bool allowAdministratorPrompt) {
    namespace fs = std::filesystem;
    using namespace std::chrono_literals;
    auto made = supportDirectory();
    const fs::path folder = made ? *made : supportDirectoryURL();
    // 1: nothing of a TUN session or an older root-run runtime is known.
    if (!force && !privilegedPID_ && !PrivilegedTunControlStateCleanup::hasControlState(folder))
        return {};
    // 2: the control files as they were, for a clean-up that fails.
    const auto keepURL = folder / "TAVRINService.tun.keep";
    const auto stopURL = folder / "TAVRINService.tun.stop";
    auto bytesOf = [](const fs::path& path) -> std::optional<std::string> {
        auto bytes = files::readFile(path);
        if (!bytes) return std::nullopt;
        return std::move(*bytes);
    };
    // Both files are read before the cancel step below, so that a restore brings back the state
    // from before it.
    const auto keep = bytesOf(keepURL);
    const auto stopMarker = bytesOf(stopURL);
    // No bytes means the file could not be read earlier, so restoring removes it. An empty file
    // differs from that: it is written back empty.
    auto restore = [](const fs::path& path, const std::optional<std::string>& bytes) {
        std::error_code ec;
        if (bytes) {
            (void)files::AtomicFileWriter::write(path, *bytes);
        } else {
            fs::remove(path, ec);
        }
    };
    // 3.
    cancelPrivilegedTunStartup();
    // 4-5.
    if (allowAdministratorPrompt) {
        auto ran = runAdministratorScript(
            administratorRuntimePortCleanupArguments(runtimePortServicePIDs()));
        if (!ran) {
            // The old control files return only while services still hold the ports. If none are
            // left, the script's error is still returned but the files stay as the cancel left
            // them.
            if (!runtimePortServicePIDs().empty()) {
                restore(keepURL, keep);
                restore(stopURL, stopMarker);
            }
            return ran;
        }
        // The pid is forgotten only after the script has succeeded; a refused or failed script
        // keeps it known for the next attempt.
        privilegedPID_.reset();
        publishEndpoint();
        (void)waitForRuntimePortsToClose(4s);
        return {};
    }
    (void)waitForRuntimePortsToClose(3s);
    // Without a prompt the services first get time to end by themselves, and only then are they
    // terminated. The results of the waits are not checked, so ports that are still busy do not
    // fail this step by themselves.
    if (auto terminated = terminateRuntimePortServices(false); !terminated) return terminated;
    (void)waitForRuntimePortsToClose(1s);
    return {};
}

}  // namespace tavrin::runtime
