/*
 * Builds and tears down the owner of the proxy runtime, hands out its folders and file paths,
 * keeps a short window of service output and sends HTTP requests to the controller on loopback.
 * State that belongs to the serial queue is copied by publishEndpoint() into endpoint_, and
 * requests take port and credential from that copy. A changed port or secret therefore reaches
 * them only after the next publish. The copy and the output lines have a mutex each, so appending
 * output does not hold up a reader of the endpoint.
 */
#include "TAVRINMac/runtime/RuntimeManager.hpp"

#include "TAVRINMac/runtime/CoreLogStream.hpp"
#include "TAVRINMac/runtime/RuntimeControllerSecret.hpp"
#include "TAVRINMac/runtime/RuntimeOutput.hpp"
#include "TAVRINMac/runtime/RuntimeProcesses.hpp"
#include "TAVRINMac/runtime/RuntimeTexts.hpp"
#include "TAVRINMacRoutingCore/crypto/Crypto.hpp"
#include "TAVRINMacRoutingCore/files/AtomicFileWriter.hpp"
#include "TAVRINMacRoutingCore/localization/AppLanguageLocalization.hpp"
#include "TAVRINMacRoutingCore/yaml/YAMLTape.hpp"
#include "platform/http/HTTPClient.hpp"

#include <sys/stat.h>

#include <future>

namespace tavrin::runtime {
namespace fs = std::filesystem;

RuntimeManagerOptions withResolvedFolders(RuntimeManagerOptions options) {
    const fs::path& support = options.supportDirectory;
    // A path that ends in a slash has no filename and stays as given, as does an empty one.
    if (!support.empty() && support.has_parent_path() && support.has_filename())
        options.supportDirectory = standardizedPath(support.parent_path()) / support.filename();
    if (options.executableDirectory)
        options.executableDirectory = standardizedPath(*options.executableDirectory);
    return options;
}

RuntimeManager::RuntimeManager(RuntimeManagerOptions options)
    : options_(withResolvedFolders(std::move(options))), queue_("com.tavrin.runtime") {
    // Null seams get defaults here, before anything can use them: controllerRequest() dereferences
    // options_.http without a check.
    if (!options_.systemProxy) options_.systemProxy = std::make_shared<LeastSystemProxy>();
    if (!options_.privilegedService)
        options_.privilegedService = std::make_shared<UnavailablePrivilegedTunService>();
    if (!options_.administrator)
        options_.administrator = std::make_shared<PkexecAdministratorRunner>();
    if (!options_.http) options_.http = std::make_shared<platform::HTTPClient>();
    // front() needs at least one candidate port; the first is the preferred one and stands until a
    // start selects another.
    activeControllerPort_ = controllerPortCandidates(options_).front();
    controllerSecret_ = secureRuntimeControllerSecret();
    // Gives snapshot() a real port and secret before the first queue block has run.
    publishEndpoint();
}

RuntimeManager::~RuntimeManager() {
    // Comes first because queued blocks hold `this` and use the process and reader members let go
    // below.
    queue_.drain();
    detachOutputReaders();
    // The service keeps running: stopping it is the termination clean-up's decision.
    if (process_) (void)process_->release();
}

std::string RuntimeManager::language() const {
    if (options_.language) return options_.language();
    return currentLanguage();
}

RuntimeOwnedFolders RuntimeManager::ownedFolders() const {
    return {options_.supportDirectory, options_.executableDirectory};
}

Result<fs::path> RuntimeManager::supportDirectory() const {
    if (auto made = files::ensurePrivateDirectory(options_.supportDirectory, 0700); !made)
        return made.takeError();
    return options_.supportDirectory;
}

fs::path RuntimeManager::servicePIDURL() const {
    return options_.supportDirectory / "TAVRINService.pid";
}
fs::path RuntimeManager::privilegedTunPIDURL() const {
    return options_.supportDirectory / "TAVRINService.tun.pid";
}
// Creates the folder so that the marker file has a place to go. A failure is dropped here and
// shows only when the path is used; the two pid paths above create nothing.
fs::path RuntimeManager::privilegedTunStopURL() const {
    (void)supportDirectory();
    return options_.supportDirectory / "TAVRINService.tun.stop";
}
fs::path RuntimeManager::privilegedTunKeepURL() const {
    (void)supportDirectory();
    return options_.supportDirectory / "TAVRINService.tun.keep";
}

Status RuntimeManager::secureFile(const fs::path& path) {
    if (::chmod(path.c_str(), 0600) != 0) return files::fileError(errno, "chmod", path);
    return {};
}

Result<std::string> RuntimeManager::sha256Hex(const fs::path& path) {
    return crypto::sha256HexOfFile(path);
}

void RuntimeManager::appendOutput(std::string line) {
    std::lock_guard guard(lock_);
    recentOutput_.push_back(std::move(line));
    while (recentOutput_.size() > 60) recentOutput_.pop_front();
}

std::string RuntimeManager::tail() const {
    std::lock_guard guard(lock_);
    std::string out;
    const std::size_t first = recentOutput_.size() > 8 ? recentOutput_.size() - 8 : 0;
    for (std::size_t i = first; i < recentOutput_.size(); ++i) {
        // Tests the text and not the index, so empty lines at the start of the window leave no
        // blank line.
        if (!out.empty()) out.push_back('\n');
        out += recentOutput_[i];
    }
    return out;
}

std::vector<std::string> RuntimeManager::recentOutput() const {
    std::lock_guard guard(lock_);
    return {recentOutput_.begin(), recentOutput_.end()};
}

// Must run on the queue, since it reads queue-only members without a lock. The copy is filled
// first and the mutex held just for the move, so readers never see a half-updated endpoint.
void RuntimeManager::publishEndpoint() {
    Snapshot copy;
    copy.processRunning = process_ && process_->running();
    if (process_ && copy.processRunning) {
        auto waited = process_->tryWait();
        // Asked again after tryWait(), so that an exit noticed by that call is already in the
        // copy.
        copy.processRunning = process_->running();
    }
    copy.usesPrivilegedHelper = usesPrivilegedHelper_;
    copy.servicePID = servicePID_;
    copy.privilegedPID = privilegedPID_;
    copy.systemProxyActive = systemProxyActive_;
    copy.activeProtocolScene = activeProtocolScene_;
    copy.activeMixedPort = activeMixedPort_;
    copy.activeControllerPort = activeControllerPort_;
    copy.controllerSecret = controllerSecret_;
    std::lock_guard guard(endpointLock_);
    endpoint_ = std::move(copy);
}

// Returns the last published copy without looking at the process, so it can lag behind;
// snapshotAsync() refreshes it first.
RuntimeManager::Snapshot RuntimeManager::snapshot() const {
    std::lock_guard guard(endpointLock_);
    return endpoint_;
}

boost::asio::awaitable<RuntimeManager::Snapshot> RuntimeManager::snapshotAsync() {
    // Publishing and reading share one block, so no other queue operation can come between them.
    auto block = [this] {
        publishEndpoint();
        return snapshot();
    };
    co_return co_await queue_.run(std::move(block));
}

Result<RuntimeManager::ControllerAnswer> RuntimeManager::controllerRequest(
    std::string method, std::string path, std::optional<std::string> body,
    std::chrono::milliseconds limit, std::chrono::milliseconds wait) const {
    const Snapshot endpoint = snapshot();
    if (endpoint.activeControllerPort <= 0 || endpoint.activeControllerPort > 65535 ||
        path.empty() || path.front() != '/')
        return texts::runtimeError(400, texts::controllerAddressInvalid(language()));
    HTTPRequest request;
    request.method = std::move(method);
    request.url = "http://127.0.0.1:" + std::to_string(endpoint.activeControllerPort) + path;
    request.headers.set("Authorization", "Bearer " + endpoint.controllerSecret);
    if (body) {
        request.headers.set("Content-Type", "application/json");
        request.body = std::move(body);
    }
    request.idleTimeout = limit;
    request.totalTimeout = limit;
    request.followRedirects = false;
    // The loopback controller has to be reached directly, even while proxy settings point at this
    // runtime's own port.
    request.proxy = ProxyRule::bypassProxy;
    // Answers of the controller are small; a larger one is a faulty core.
    request.maxBodySize = 4 * 1024 * 1024;
    // Shared with the callback because the answer may arrive after this call has timed out and
    // returned; the promise must still exist then.
    auto promise = std::make_shared<std::promise<Result<HTTPResponse>>>();
    auto future = promise->get_future();
    auto done = [promise](Result<HTTPResponse> response) {
        promise->set_value(std::move(response));
    };
    options_.http->asyncSend(std::move(request), std::move(done));
    // `wait` bounds the blocked caller, `limit` the request itself. Running out of `wait` gives
    // 408 but does not cancel the request, so the controller may still act on it. The callback
    // must run on another thread, or this wait could not be met.
    if (future.wait_for(wait) != std::future_status::ready)
        return Error("RuntimeWait", 408, texts::requestTimedOut(language()));
    auto response = future.get();
    if (!response) return response.takeError();
    // Any HTTP status counts as an answer, 500 included; callers must check it, as errors here
    // mean that no response was obtained.
    return ControllerAnswer{response->status, std::move(response->body)};
}

}  // namespace tavrin::runtime
