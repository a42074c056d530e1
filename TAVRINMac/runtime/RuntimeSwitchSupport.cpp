// What connection control's mode switch asks of the runtime besides the reload: the system
// proxy on the runtime queue and the mode the running core reports.
#include "TAVRINMac/runtime/RuntimeManager.hpp"
#include "TAVRINMac/runtime/RuntimeTexts.hpp"
#include "TAVRINMac/systemproxy/SystemProxyTexts.hpp"
#include "TAVRINMacRoutingCore/json/JSONParse.hpp"
#include "TAVRINMacRoutingCore/json/JSONReaders.hpp"

namespace tavrin::runtime {
using namespace std::chrono_literals;

// Latches systemProxySetThisRun_: it is set on success and on any error but that one, since other
// failures can come after some settings were already written. Nothing here resets it.
void RuntimeManager::noteSystemProxyEnable(const Status& enabled) {
    // Only a desktop without settings to change ("SystemProxy" 4) is refused before any write.
    if (enabled || !enabled.error().is("SystemProxy", 4)) systemProxySetThisRun_ = true;
}

// Does the whole change as one block on queue_, so the fields it sets are touched there and not on
// the caller's thread. The block holds a plain this pointer, so the manager must outlive the wait.
boost::asio::awaitable<Status> RuntimeManager::enableSystemProxyAsync(std::int64_t port,
                                                                      RuntimeLog onLog) {
    auto block = [this, port, onLog = std::move(onLog)]() -> Status {
        auto folder = supportDirectory();
        if (!folder) return folder.takeError();
        auto enabled = options_.systemProxy->enable(*folder, port);
        // Runs before the early return below, because a failed enable may still have changed
        // something that has to be undone later.
        noteSystemProxyEnable(enabled);
        if (!enabled) return enabled;
        // Set before the check: whatever the read says, a stop must restore what was changed.
        systemProxyActive_ = true;
        activeMixedPort_ = port;
        publishEndpoint();
        // A successful write is not taken as proof. The settings are read back, and both
        // confirmedDisabled and unavailable end in notAppliedError here.
        if (options_.systemProxy->tavrinState(port) != RuntimeSystemProxy::State::enabled)
            return systemproxy::notAppliedError();
        if (onLog) onLog("ok", texts::systemProxySet(language()) + std::to_string(port));
        return {};
    };
    co_return co_await queue_.run(std::move(block));
}

// Folds three states into two: settings that cannot be read give false just as a proxy that is off
// does. Use verifiedTAVRINSystemProxyStateAsync where the difference matters.
boost::asio::awaitable<bool> RuntimeManager::hasTAVRINSystemProxyAsync(std::int64_t port) {
    auto block = [this, port] {
        return options_.systemProxy->tavrinState(port) == RuntimeSystemProxy::State::enabled;
    };
    co_return co_await queue_.run(std::move(block));
}

boost::asio::awaitable<RuntimeSystemProxy::State>
RuntimeManager::verifiedTAVRINSystemProxyStateAsync(std::int64_t port) {
    auto block = [this, port] { return options_.systemProxy->tavrinState(port); };
    co_return co_await queue_.run(std::move(block));
}

boost::asio::awaitable<void> RuntimeManager::cleanupTAVRINStateAsync(std::int64_t port) {
    auto block = [this, port] {
        options_.systemProxy->cleanupTAVRINState(options_.supportDirectory, port);
        // The clean-up returns no result, so the outcome is read back. With unavailable the flag
        // stays set, as the proxy may still be on.
        if (options_.systemProxy->tavrinState(port) ==
            RuntimeSystemProxy::State::confirmedDisabled) {
            systemProxyActive_ = false;
            publishEndpoint();
        }
    };
    co_await queue_.run(std::move(block));
}

boost::asio::awaitable<Result<RuntimeManager::CoreModeAnswer>> RuntimeManager::coreModeAsync() {
    auto block = [this]() -> Result<CoreModeAnswer> {
        const std::string lang = language();
        auto answer = controllerRequest("GET", "/configs", std::nullopt, 1s, 1500ms);
        if (!answer) return answer.takeError();
        // An answer outside 200 to 299 gets the same error 73 as a body that is no JSON object.
        if (answer->status < 200 || answer->status > 299)
            return texts::runtimeError(73, texts::controllerAnswerUnreadable(lang));
        auto parsed = json::parseJSON(answer->body);
        if (!parsed || !parsed->is_object())
            return texts::runtimeError(73, texts::controllerAnswerUnreadable(lang));
        const auto& object = parsed->as_object();
        CoreModeAnswer result;
        result.mode = json::text(object.if_contains("mode"));
        const auto& tun = json::asObject(object.if_contains("tun"));
        const auto* enable = tun.if_contains("enable");
        // A missing tun.enable, or one that is not a boolean such as "true" or 1, counts as off
        // and raises no error.
        result.tunEnabled = enable && enable->is_bool() && enable->as_bool();
        return result;
    };
    co_return co_await queue_.run(std::move(block));
}

}  // namespace tavrin::runtime
