// Hot reload of the running core's configuration with rollback, and the mode and scene
// switches on the running core.
#include "TAVRINMac/runtime/RuntimeManager.hpp"
#include "TAVRINMac/runtime/RuntimeNodeSelection.hpp"
#include "TAVRINMac/runtime/RuntimeTexts.hpp"
#include "TAVRINMacRoutingCore/common/UUID.hpp"
#include "TAVRINMacRoutingCore/files/AtomicFileWriter.hpp"
#include "TAVRINMacRoutingCore/scenes/ProtocolScenePolicy.hpp"
#include "TAVRINMacRoutingCore/scenes/RuntimeSceneSwitchTransaction.hpp"
#include "TAVRINMacRoutingCore/text/Text.hpp"
#include "platform/process/UniqueFd.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <future>

namespace tavrin::runtime {
namespace fs = std::filesystem;

namespace {

struct RemoveOnExit {
    fs::path path;
    ~RemoveOnExit() {
        std::error_code ec;
        fs::remove(path, ec);
    }
};

Error withUnderlying(Error error, const Error& underlying) {
    error.userInfo["underlyingDomain"] = underlying.domain;
    error.userInfo["underlyingCode"] = underlying.code;
    error.userInfo["underlyingDescription"] = underlying.localizedDescription;
    return error;
}

// The candidate lives only as long as one reload: it is replaced atomically but not synced to
// the disk, which for megabytes of nodes costs more than the rest of the write.
Status writeTransientFile(const fs::path& path, std::string_view bytes) {
    return files::AtomicFileWriter::writeWithoutSync(path, bytes, 0600);
}

// The candidate reaches the disk on a thread of its own while the core loads it. Once the core
// took it, the synced candidate is renamed over the active file and the folder is synced: the
// active file is replaced as durably as by AtomicFileWriter::write, without the act waiting for
// a second copy of megabytes to be written and synced.
class CandidateSync {
public:
    explicit CandidateSync(const fs::path& candidate)
        : candidate_(candidate), fd_(::open(candidate.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC)) {
        if (!fd_) {
            openError_ = errno;
            return;
        }
        try {
            synced_ = std::async(std::launch::async,
                                 [fd = fd_.get()] { return ::fsync(fd) == 0 ? 0 : errno; });
        } catch (const std::system_error&) {
            // No thread to spare: the commit syncs in line.
        }
    }
    CandidateSync(const CandidateSync&) = delete;
    CandidateSync& operator=(const CandidateSync&) = delete;
    // The sync ends before the descriptor closes and before the candidate is removed.
    ~CandidateSync() {
        if (synced_.valid()) synced_.wait();
    }

    // Replaces `active` with the synced candidate. `replaced` tells whether the active file
    // holds the new bytes, also when only the folder's sync failed.
    Status commit(const fs::path& active, bool& replaced) {
        replaced = false;
        if (openError_ != 0) return files::fileError(openError_, "Cannot sync", candidate_);
        const int synced = synced_.valid() ? synced_.get() : (::fsync(fd_.get()) == 0 ? 0 : errno);
        if (synced != 0) return files::fileError(synced, "Cannot sync", candidate_);
        return files::AtomicFileWriter::replaceWithSynced(candidate_, active, replaced);
    }

private:
    fs::path candidate_;
    platform::UniqueFd fd_;
    int openError_ = 0;
    std::future<int> synced_;
};

// Runs `work` on a thread of its own, or where its result is asked for when no thread can be
// had.
template <class F>
auto alongside(F work) {
    return std::async(std::launch::async | std::launch::deferred, std::move(work));
}

ProtocolScenePhysicalProxies physicalNames(std::string_view nodeName) {
    return {std::string(nodeName) + " · VLESS", std::string(nodeName) + " · Hysteria2"};
}

RuntimeModeTransitionPlan transitionPlan(ProxyMode from, ProxyMode to, bool privileged) {
    return RuntimeModeHotSwitchPolicy::plan(rawValue(from), rawValue(to), privileged);
}

}  // namespace

Error RuntimeManager::recoveredHotReloadError(const Error& error) const {
    return withUnderlying(Error("RuntimeConfigReloadRecovered", 66,
                                texts::recoveredPrefix(language()) + error.localizedDescription),
                          error);
}

Error RuntimeManager::fatalHotReloadRecoveryError(const Error& original,
                                                  const Error& recovery) const {
    return withUnderlying(Error("RuntimeConfigRollbackFatal", 67,
                                texts::fatalPrefix(language()) + recovery.localizedDescription),
                          original);
}

Error RuntimeManager::fatalSceneSwitchRecoveryError(const Error& original,
                                                    const Error& recovery) const {
    return withUnderlying(
        Error("RuntimeSceneRollbackFatal", 68,
              texts::sceneFatalPrefix(language()) + recovery.localizedDescription),
        original);
}

Result<RuntimeConfigRollback> RuntimeManager::hotReloadRouting(
    ProxyMode mode, const std::vector<ProxyNode>& nodes, const ProxyNode& selectedNode,
    std::int64_t mixedPort, bool lanSharing, const AccountRoutingSnapshot& routing) {
    const std::string lang = language();
    auto folder = supportDirectory();
    if (!folder) return folder.takeError();
    const fs::path active = *folder / "TAVRINService.yaml";
    const fs::path candidate = *folder / ("TAVRINService.yaml.candidate-" + makeUUIDString());
    RemoveOnExit removeCandidate{candidate};
    // 2: the exact bytes that run now, read while the candidate is rendered: only this queue
    // changes the active file.
    auto previousRead = alongside([active] {
        RuntimeConfigRollback previous;
        std::error_code ec;
        previous.hadPreviousConfig = fs::exists(active, ec);
        if (previous.hadPreviousConfig) {
            auto bytes = files::readFile(active);
            if (bytes) previous.exactPreviousConfig = std::move(*bytes);
        }
        return previous;
    });
    // 3-5: render and write the candidate; the core is untouched so far.
    RuntimeStartRequest request;
    request.mode = mode;
    request.mixedPort = mixedPort;
    request.lanSharing = lanSharing;
    request.routing = routing;
    auto rendered = renderCandidate(request, nodes, selectedNode, activeProtocolScene_,
                                    std::move(reloadTextRoom_));
    // Whatever the outcome, the text's room goes back for the next reload, wiped: the text holds
    // the controller's secret.
    struct KeepRoom {
        std::string& room;
        Result<std::string>& document;
        ~KeepRoom() {
            if (!document) return;
            std::fill(document->begin(), document->end(), '\0');
            document->clear();
            room = std::move(*document);
        }
    } keepRoom{reloadTextRoom_, rendered};
    if (!rendered) return rendered.takeError();
    // The text's LAN check runs while the text is checked and written (it ends before the
    // text's room is wiped); the core loads the file, whose bytes are compared with the text.
    auto renderedIsSafe = alongside([this, text = std::string_view(*rendered)] {
        return isSafeConfiguration(text, &lanCheckTape_);
    });
    if (!text::isValidUTF8(*rendered))
        return texts::runtimeError(60, texts::candidateNotEncoded(lang));
    if (auto written = writeTransientFile(candidate, *rendered); !written)
        return written.takeError();
    if (auto secured = secureFile(candidate); !secured) return secured.takeError();
    CandidateSync candidateSync(candidate);
    RuntimeConfigRollback previous = previousRead.get();
    // The fatal texts say what happened to the connection: stopped, or not even that.
    const auto stopAfterFailure = [&](Error fatal) -> Error {
        if (auto stopped = stop(false); !stopped) {
            fatal.localizedDescription += " (" + stopped.error().localizedDescription + ")";
            fatal.userInfo["stopFailed"] = true;
        }
        return fatal;
    };
    // 6: the core loads the candidate.
    if (auto reloaded = reloadControllerConfig(candidate, *rendered, renderedIsSafe); !reloaded) {
        const Error original = reloaded.error();
        // A previous file that cannot be read is never sent: the core would load nothing.
        if (previous.hadPreviousConfig && !previous.exactPreviousConfig.empty()) {
            if (auto restored = reloadControllerConfig(active); restored)
                return recoveredHotReloadError(original);
            else
                return stopAfterFailure(fatalHotReloadRecoveryError(original, restored.error()));
        }
        return stopAfterFailure(fatalHotReloadRecoveryError(
            original, texts::runtimeError(66, texts::noPreviousConfig(lang))));
    }
    // 7: the candidate, which holds exactly the bytes the core took, becomes the active file.
    platform::UniqueFd replaced(
        ::open(active.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    bool activeHoldsNew = false;
    Status saved = candidateSync.commit(active, activeHoldsNew);
    if (activeHoldsNew) replacedActive_ = std::move(replaced);
    if (saved) saved = secureFile(active);
    if (!saved) {
        const Error written = saved.error();
        if (previous.hadPreviousConfig && !previous.exactPreviousConfig.empty()) {
            auto restored = restoreActiveAndReload(active, previous, activeHoldsNew);
            if (restored) return recoveredHotReloadError(written);
            Error fatal("RuntimeConfigRollbackFatal", 64,
                        texts::bothFailedStopped(lang) + restored.error().localizedDescription);
            return stopAfterFailure(withUnderlying(std::move(fatal), written));
        }
        return stopAfterFailure(withUnderlying(
            Error("RuntimeConfigRollbackFatal", 65, texts::savingFailedNoPrevious(lang)), written));
    }
    return previous;
}

Status RuntimeManager::restoreActiveAndReload(const fs::path& active,
                                              const RuntimeConfigRollback& previous,
                                              bool activeHoldsNew) {
    if (activeHoldsNew) {
        if (auto written =
                files::AtomicFileWriter::write(active, previous.exactPreviousConfig, 0600);
            !written)
            return written;
        if (auto secured = secureFile(active); !secured) return secured;
    }
    return reloadControllerConfig(active);
}

boost::asio::awaitable<Result<RuntimeConfigRollback>> RuntimeManager::hotReloadRoutingAsync(
    ProxyMode mode, SharedManifest manifest, std::optional<ProxyNode> selectedNode,
    std::int64_t mixedPort, bool lanSharing, AccountRoutingSnapshot routing) {
    // The manifest is shared, not copied, and nodes already made from it are reused. What a new
    // manifest replaced, and the replaced active file, live as long as the block, which is let
    // go after the caller was handed the result.
    auto block = [this, mode, manifest = std::move(manifest), selectedNode, mixedPort, lanSharing,
                  routing = std::move(routing), released = KeptNodes(),
                  replaced = platform::UniqueFd()]() mutable -> Result<RuntimeConfigRollback> {
        const auto nodes = runtimeNodes(manifest, selectedNode, released);
        const auto node = selectRuntimeNode(*nodes, selectedNode);
        if (!node) return texts::runtimeError(1, texts::noNodeSelected(language()));
        auto applied = hotReloadRouting(mode, *nodes, *node, mixedPort, lanSharing, routing);
        replaced = std::move(replacedActive_);
        return applied;
    };
    co_return co_await queue_.run(std::move(block));
}

Status RuntimeManager::rollbackHotReload(const RuntimeConfigRollback& rollback) {
    const std::string lang = language();
    if (!rollback.hadPreviousConfig)
        return texts::runtimeError(62, texts::noPreviousConfiguration(lang));
    auto folder = supportDirectory();
    if (!folder) return folder.takeError();
    const fs::path active = *folder / "TAVRINService.yaml";
    const fs::path copy = *folder / ("TAVRINService.yaml.rollback-" + makeUUIDString());
    RemoveOnExit removeCopy{copy};
    if (auto written = writeConfigFile(copy, rollback.exactPreviousConfig); !written)
        return written;
    if (auto reloaded = reloadControllerConfig(copy); !reloaded) return reloaded;
    if (auto written = writeConfigFile(active, rollback.exactPreviousConfig); !written)
        return texts::runtimeError(
            63, texts::previousReloadedNotRestored(lang) + written.error().localizedDescription);
    return {};
}

boost::asio::awaitable<Status> RuntimeManager::rollbackHotReloadAsync(
    RuntimeConfigRollback rollback) {
    auto block = [this, rollback = std::move(rollback)] { return rollbackHotReload(rollback); };
    co_return co_await queue_.run(std::move(block));
}

boost::asio::awaitable<RuntimeModeTransitionPlan> RuntimeManager::connectedModeTransitionPlanAsync(
    ProxyMode from, ProxyMode to) {
    auto block = [this, from, to] {
        return transitionPlan(from, to, activeControllerIsTrackedPrivilegedRuntime());
    };
    co_return co_await queue_.run(std::move(block));
}

boost::asio::awaitable<Result<RuntimeConfigRollback>> RuntimeManager::hotSwitchConnectedModeAsync(
    ProxyMode target, ProxyMode current, SharedManifest manifest,
    std::optional<ProxyNode> selectedNode, std::int64_t mixedPort, bool lanSharing,
    AccountRoutingSnapshot routing) {
    auto block = [this, target, current, manifest = std::move(manifest), selectedNode, mixedPort,
                  lanSharing, routing = std::move(routing), released = KeptNodes(),
                  replaced = platform::UniqueFd()]() mutable -> Result<RuntimeConfigRollback> {
        const std::string lang = language();
        const auto plan =
            transitionPlan(current, target, activeControllerIsTrackedPrivilegedRuntime());
        if (plan.strategy != RuntimeModeTransitionStrategy::reloadConfiguration)
            return texts::runtimeError(72, texts::cannotHotSwitch(lang));
        const auto nodes = runtimeNodes(manifest, selectedNode, released);
        const auto node = selectRuntimeNode(*nodes, selectedNode);
        if (!node) return texts::runtimeError(1, texts::noNodeSelected(lang));
        auto applied = hotReloadRouting(target, *nodes, *node, mixedPort, lanSharing, routing);
        replaced = std::move(replacedActive_);
        if (!applied) return applied;
        const auto validate = [&]() -> Status {
            const auto scenePlan = ProtocolScenePolicy::plan(activeProtocolScene_, node->name,
                                                             physicalNames(node->name));
            if (auto selected = selectProxyGroup("PROXY", scenePlan.groupName, false); !selected)
                return selected;
            if (target == ProxyMode::global || target == ProxyMode::tun) {
                if (auto selected = selectProxyGroup("GLOBAL", "PROXY", false); !selected)
                    return selected;
            }
            return closeConnections();
        };
        auto validated = validate();
        if (validated) return applied;
        const Error original = validated.error();
        if (auto rolledBack = rollbackHotReload(*applied); rolledBack)
            return recoveredHotReloadError(original);
        else {
            Error fatal = fatalHotReloadRecoveryError(original, rolledBack.error());
            if (auto stopped = stop(false); !stopped) {
                fatal.localizedDescription += " (" + stopped.error().localizedDescription + ")";
                fatal.userInfo["stopFailed"] = true;
            }
            return fatal;
        }
    };
    co_return co_await queue_.run(std::move(block));
}

boost::asio::awaitable<Status> RuntimeManager::switchProtocolSceneAsync(ProtocolScene target,
                                                                        std::string nodeName) {
    auto block = [this, target, nodeName = std::move(nodeName)]() -> Status {
        if (!controllerPing()) return texts::runtimeError(71, texts::coreNotReady(language()));
        const ProtocolScene previous = activeProtocolScene_;
        const auto targetPlan =
            ProtocolScenePolicy::plan(target, nodeName, physicalNames(nodeName));
        const auto previousPlan =
            ProtocolScenePolicy::plan(previous, nodeName, physicalNames(nodeName));
        const auto selectTarget = [&] {
            return selectProxyGroup("PROXY", targetPlan.groupName, false);
        };
        const auto close = [&] { return closeConnections(); };
        const auto restore = [&] {
            return selectProxyGroup("PROXY", previousPlan.groupName, false);
        };
        const auto failure =
            RuntimeSceneSwitchTransaction::execute(selectTarget, close, restore, close);
        if (!failure) {
            activeProtocolScene_ = target;
            publishEndpoint();
            return {};
        }
        if (failure->kind == RuntimeSceneSwitchTransactionError::Kind::recovered)
            return failure->original;
        return fatalSceneSwitchRecoveryError(failure->original,
                                             failure->recovery.value_or(failure->original));
    };
    co_return co_await queue_.run(std::move(block));
}

}  // namespace tavrin::runtime
