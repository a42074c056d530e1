/*
 * Starts, reconfigures and stops the core. start() stores the configuration, builds the proxy
 * table from it and opens the mixed port, TUN and controller in that order; apply() later swaps
 * configuration and table together and reopens what changed. The servers call back into this
 * object through lambdas that read its current members, so a reload reaches them without a
 * restart. stop() takes everything down and also runs from the destructor.
 */
#include "standins/core/CoreRuntime.hpp"

#include "standins/core/CoreSwitchFaults.hpp"
#include "standins/core/TunDevice.hpp"

#include "TAVRINMacRoutingCore/text/Text.hpp"

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <system_error>
#include <thread>
#include <tuple>
#include <utility>

namespace tavrin::standins::core {

namespace fs = std::filesystem;

namespace {

std::string onOff(bool value) {
    return value ? "true" : "false";
}

std::string stackName(const std::string& stack) {
    if (stack == "gvisor") return "gVisor";
    if (stack == "mixed") return "Mixed";
    return "System";
}

// Whether `path` is `base` or lies below it, compared by whole components.
bool isWithin(const fs::path& path, const fs::path& base) {
    // Whole components keep "/home/ab" out of "/home/a", which a plain text prefix would let in. A
    // path equal to the base counts as within.
    auto p = path.begin();
    for (auto b = base.begin(); b != base.end(); ++b, ++p) {
        if (b->empty()) continue;  // a trailing separator
        if (p == path.end() || *p != *b) return false;
    }
    return true;
}

// Frees what it is given on a thread of its own: the previous configuration and proxy table of
// a large reload take milliseconds to free, which neither the reload's answer nor the next
// request should wait for. Without a thread to spare they are freed here.
template <class... T>
void freeAside(T&&... objects) {
    // The tuple owns the moved-in objects, and the pointer makes handing them to the thread cheap.
    // If the thread cannot start, the closure is destroyed here and frees them.
    auto bundle = std::make_unique<std::tuple<std::decay_t<T>...>>(std::forward<T>(objects)...);
    try {
        std::thread([held = std::move(bundle)]() mutable { held.reset(); }).detach();
    } catch (const std::system_error&) {
    }
}

// Follows symbolic links in the part of the path that exists and removes "..", so "/home/a/../b"
// compares as "/home/b". On an error the path is cleaned up as text alone.
fs::path resolved(const fs::path& path) {
    std::error_code ec;
    auto canonical = fs::weakly_canonical(path, ec);
    return ec ? path.lexically_normal() : canonical;
}

}  // namespace

// Opens nothing yet. io is kept by reference and must outlive this object.
CoreRuntime::CoreRuntime(boost::asio::io_context& io, CoreFaults faults, fs::path homeDirectory,
                         fs::path configPath)
    : io_(io),
      faults_(std::move(faults)),
      homeDirectory_(std::move(homeDirectory)),
      configPath_(std::move(configPath)) {}

CoreRuntime::~CoreRuntime() {
    stop();
}

std::optional<ControllerAddress> CoreRuntime::controllerAddress() const {
    if (!controller_) return std::nullopt;
    return controller_->address();
}

Status CoreRuntime::start(CoreConfig config) {
    log_.setLevel(parseLogLevel(config.logLevel).value_or(LogLevel::info));
    log_.info("Start initial configuration in progress");
    const auto began = std::chrono::steady_clock::now();
    // Parsed before anything is stored or opened, so a bad rule fails the start with nothing to
    // undo. The log level is already set by then, so the error line obeys it.
    auto extra = parseRuleList(faults_.extraRules);
    if (!extra) {
        log_.error("Parse config error: " + extra.error().localizedDescription);
        return extra.takeError();
    }
    extraRules_ = std::move(*extra);
    // Must come before the table is built, so that configuration and table agree on the rules.
    // extraRules_ keeps its own copy for later configurations.
    config.rules.insert(config.rules.begin(), extraRules_.begin(), extraRules_.end());
    config_ = std::move(config);
    proxies_ = ProxyTable(config_);
    // Blocks the io_context's thread when start() runs there, and counts towards the total time
    // logged below.
    if (faults_.listenDelayMilliseconds > 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(faults_.listenDelayMilliseconds));
    if (auto opened = openMixedPort(config_.mixedPort); !opened) return opened;
    // startTun() returns no status: a TUN failure is logged and the start goes on, unlike one of
    // the mixed port or the controller.
    if (config_.tun.enable) startTun();
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - began);
    log_.info("Initial configuration complete, total time: " + std::to_string(elapsed.count()) +
              "ms");
    if (config_.externalController) {
        if (auto opened = openController(*config_.externalController); !opened) return opened;
    }
    if (faults_.logLinesPerSecond > 0 && !floodTimer_) {
        floodTimer_ = std::make_unique<boost::asio::steady_timer>(io_);
        floodStarted_ = std::chrono::steady_clock::now();
        logFloodTick();
    }
    return {};
}

void CoreRuntime::logFloodTick() {
    // As many lines as the rate owes by now, so a late tick catches up.
    const auto elapsed = std::chrono::duration_cast<std::chrono::microseconds>(
        std::chrono::steady_clock::now() - floodStarted_);
    // Counts from the start, not from the last tick, so fractions are not lost: at 50 lines a
    // second 10 ms owe 0 lines and 20 ms owe 1. At 500 a second, 10 ms owe 5; if the next tick
    // comes at 25 ms, 12 are owed and 7 more are written.
    const auto owed = static_cast<std::uint64_t>(elapsed.count()) *
                      static_cast<std::uint64_t>(faults_.logLinesPerSecond) / 1'000'000;
    for (; floodLines_ < owed; ++floodLines_) {
        const std::string n = std::to_string(floodLines_);
        // The source port cycles through 20000 to 59999, so it stays a valid port number however
        // long the flood runs.
        log_.info("[TCP] 127.0.0.1:" + std::to_string(20000 + floodLines_ % 40000) + " --> flood" +
                  n + ".bench.test:443 match DomainSuffix(bench.test) using " +
                  "PROXY[Bench node " + std::to_string(floodLines_ % 50) + " · VLESS]");
    }
    floodTimer_->expires_after(std::chrono::milliseconds(10));
    // Each tick arms the next. Cancelling the timer delivers an error, which ends the chain.
    floodTimer_->async_wait([this](const boost::system::error_code& error) {
        if (!error) logFloodTick();
    });
}

// The timer, controller and port are tested for null, so these steps also pass on a core that
// never started or has already stopped. The listeners go before closeAll(), as they could
// otherwise bring in connections after it.
void CoreRuntime::stop() {
    if (floodTimer_) floodTimer_->cancel();
    floodTimer_.reset();
    if (controller_) controller_->stop();
    controller_.reset();
    if (mixedPort_) mixedPort_->stop();
    mixedPort_.reset();
    connections_->closeAll();
    stopTun();
}

Status CoreRuntime::openMixedPort(std::int64_t port) {
    // The old port closes before the new one is tried, so a failure leaves no mixed port at all.
    // Zero or a negative number means no port and counts as success.
    if (mixedPort_) mixedPort_->stop();
    mixedPort_.reset();
    if (port <= 0) return {};
    const std::string host = "127.0.0.1";
    const auto address = host + ":" + std::to_string(port);
    if (faults_.portInUse) {
        Error error("Listen", EADDRINUSE,
                    "listen tcp " + address + ": bind: address already in use");
        log_.error("Start Mixed(http+socks) server error: " + error.localizedDescription);
        return error;
    }
    MixedPortContext context;
    context.log = &log_;
    context.connections = connections_;
    // These callbacks look at the members when called, not now. That is how an open port follows a
    // new configuration or the break-after-reload fault without being reopened.
    context.route = [this](const std::string& target, std::uint16_t targetPort,
                           const std::string& source,
                           const std::function<std::optional<std::string>()>& processName) {
        return route(target, targetPort, source, processName);
    };
    context.broken = [this] { return mixedPortBroken_; };
    context.proxyEntry = [this](const std::string& name) -> std::optional<ProxyEntry> {
        for (const auto& proxy : config_.proxies) {
            // Returned as a copy, since a reload may replace config_ while the caller still uses
            // the entry.
            if (proxy.name == name) return proxy;
        }
        return std::nullopt;
    };
    auto server =
        MixedPortServer::start(io_, host, static_cast<std::uint16_t>(port), std::move(context));
    if (!server) {
        log_.error("Start Mixed(http+socks) server error: " + server.error().localizedDescription);
        return server.takeError();
    }
    mixedPort_ = std::move(*server);
    log_.info("Mixed(http+socks) proxy listening at: " + address);
    return {};
}

void CoreRuntime::startTun() {
    const auto& tun = config_.tun;
    const std::string device = tun.device.empty() ? std::string(kDefaultTunDevice) : tun.device;
    if (faults_.tunError) {
        log_.error("Start TUN listening error: configure tun interface: operation not permitted");
        return;
    }
    // Only root can make an interface; elsewhere the adapter is reported without one.
    if (::geteuid() == 0) {
        auto created = createTunDevice(io_, device);
        if (created) {
            if (auto configured =
                    (*created)->configure(tun.inet4Address, static_cast<int>(tun.mtu));
                !configured) {
                // Puts the error in the device's place, so that failing to create and failing to
                // configure share the branch below.
                created = configured.takeError();
            }
        }
        if (!created) {
            log_.error("Start TUN listening error: configure tun interface: " +
                       text::lowercased(created.error().localizedDescription));
            return;
        }
        tunDevice_ = std::move(*created);
        tunDevice_->startReading(
            [this](const std::string& packet) { log_.info("[TUN] first packet: " + packet); });
    }
    // Set only once nothing can fail any more. The early returns above leave tunRunning_ false, so
    // stopTun() does not log the closing of an adapter that never ran.
    tunDeviceName_ = device;
    tunRunning_ = true;
    log_.info("[TUN] Tun adapter listening at: " + device + "([" + tun.inet4Address +
              "],[]), mtu: " + std::to_string(tun.mtu) + ", auto route: " + onOff(tun.autoRoute) +
              ", auto redir: " + onOff(tun.autoRedirect) + ", ip stack: " + stackName(tun.stack));
}

void CoreRuntime::stopTun() {
    if (tunRunning_) log_.info("[TUN] Tun adapter closed: " + tunDeviceName_);
    tunDevice_.reset();
    tunDeviceName_.clear();
    tunRunning_ = false;
}

Status CoreRuntime::openController(const ControllerAddress& address) {
    auto handler = [this](ControllerRequest request) { return handle(std::move(request)); };
    // The new server starts before the old one stops, so if it fails the old controller goes on
    // serving.
    auto server = ControllerServer::start(io_, address, handler, faults_.hangController);
    if (!server) {
        log_.error("External controller listen error: " + server.error().localizedDescription);
        return server.takeError();
    }
    if (controller_) controller_->stop();
    controller_ = std::move(*server);
    log_.info("RESTful API listening at: " + controller_->address().text());
    return {};
}

// Uses next as passed: unlike start() it does not insert extraRules_, so they must already be in
// it. deferred is set only when the controller's address changes; otherwise it stays as it came.
void CoreRuntime::apply(CoreConfig next, bool force, std::function<void()>& deferred) {
    // Built in the memory of the table replaced one reload earlier. Selections must be carried
    // over before proxies_ is exchanged below, while it still holds the old table.
    ProxyTable table(next, std::move(spareProxyRoom_));
    table.carrySelectionsFrom(proxies_);
    auto previous = std::move(config_);
    config_ = std::move(next);
    auto previousTable = std::exchange(proxies_, std::move(table));
    // The table just replaced gives up its memory for the next reload; what remains of it is freed
    // at the end.
    spareProxyRoom_ = previousTable.releaseRoom();
    log_.setLevel(parseLogLevel(config_.logLevel).value_or(LogLevel::info));
    // Without force the open port is left alone. A port that fails to open is logged and does not
    // undo the reload.
    if (force && config_.mixedPort != previous.mixedPort) (void)openMixedPort(config_.mixedPort);
    // The device name matters only while TUN is enabled: renaming it in a configuration with TUN
    // off restarts nothing.
    const bool tunChanged = config_.tun.enable != previous.tun.enable ||
                            (config_.tun.enable && config_.tun.device != previous.tun.device);
    if (tunChanged) {
        stopTun();
        if (config_.tun.enable) startTun();
    }
    if (config_.externalController != previous.externalController) {
        // Moving the controller now would stop the server that still has to send this reload's
        // answer. The address is copied because the lambda runs after this call has returned.
        auto address = config_.externalController;
        deferred = [this, address] {
            if (!address) {
                if (controller_) controller_->stop();
                controller_.reset();
                return;
            }
            // A controller that cannot move stays where it was.
            (void)openController(*address);
        };
    }
    // Has to come last, since the comparisons above read previous.
    freeAside(std::move(previous), std::move(previousTable));
}

// The chain's first name is looked up among the configured proxies. A name not found there, such
// as DIRECT, gives none.
std::optional<OutboundSettings> CoreRuntime::outboundOf(
    const std::vector<std::string>& chain) const {
    if (chain.empty()) return std::nullopt;
    for (const auto& proxy : config_.proxies) {
        if (proxy.name == chain.front()) return planOutbound(proxy).settings;
    }
    return std::nullopt;
}

// With the fault on, the first call breaks the port and marks the fault spent, the second mends
// it, and from the third on nothing changes.
void CoreRuntime::noteAcceptedReload() {
    if (!faults_.breakMixedAfterReload) return;
    if (mixedPortBroken_) {
        mixedPortBroken_ = false;
    } else if (!mixedPortBreakSpent_) {
        mixedPortBroken_ = true;
        mixedPortBreakSpent_ = true;
    }
}

RouteDecision CoreRuntime::route(
    const std::string& host, std::uint16_t port, const std::string& source,
    const std::function<std::optional<std::string>()>& processName) const {
    return proxies_.route(config_, host, port, source, processName);
}

// The path may lie in the home directory or in an entry of SAFE_PATHS, a colon-separated list read
// again at each call. Both sides are resolved first, so a link or ".." is judged by where it
// leads.
bool CoreRuntime::pathIsSafe(const fs::path& path) const {
    const auto target = resolved(path);
    if (isWithin(target, resolved(homeDirectory_))) return true;
    const char* safePaths = std::getenv("SAFE_PATHS");
    if (!safePaths) return false;
    std::string_view list(safePaths);
    while (!list.empty()) {
        const auto colon = list.find(':');
        const auto entry = list.substr(0, colon);
        // "/a::/b" yields "/a", an empty entry and "/b"; the empty one is skipped. Relative
        // entries are ignored, as they would depend on the working directory.
        if (!entry.empty() && fs::path(entry).is_absolute() &&
            isWithin(target, resolved(fs::path(entry)))) {
            return true;
        }
        if (colon == std::string_view::npos) break;
        list.remove_prefix(colon + 1);
    }
    return false;
}

// Mixes configured and live values: mixed-port is 0 when no port is open, whatever the
// configuration asks for, and with TUN enabled the device is the name in use, which is empty after
// a failed start.
boost::json::object CoreRuntime::generalConfigJSON() const {
    const auto& tun = config_.tun;
    boost::json::array hijack;
    for (const auto& entry : tun.dnsHijack) hijack.push_back(boost::json::string(entry));
    boost::json::array skip;
    for (const auto& prefix : config_.skipAuthPrefixes) skip.push_back(boost::json::string(prefix));
    return boost::json::object{
        {"port", config_.port},
        {"socks-port", config_.socksPort},
        {"redir-port", 0},
        {"tproxy-port", 0},
        {"mixed-port", mixedPort_ ? mixedPort_->port() : 0},
        {"tun", boost::json::object{{"enable", tun.enable},
                                    {"device", tun.enable ? tunDeviceName_ : tun.device},
                                    {"stack", stackName(tun.stack)},
                                    {"dns-hijack", std::move(hijack)},
                                    {"auto-route", tun.autoRoute},
                                    {"auto-redirect", tun.autoRedirect},
                                    {"auto-detect-interface", tun.autoDetectInterface},
                                    {"strict-route", tun.strictRoute},
                                    {"mtu", tun.mtu},
                                    {"inet4-address",
                                     boost::json::array{boost::json::string(tun.inet4Address)}}}},
        // The LAN credentials ("authentication") stay out of the answer.
        {"skip-auth-prefixes", std::move(skip)},
        {"allow-lan", config_.allowLan},
        {"bind-address", config_.bindAddress},
        {"mode", reportedMode(config_.mode)},
        {"unified-delay", config_.unifiedDelay},
        {"log-level", config_.logLevel},
        {"ipv6", config_.ipv6},
        {"interface-name", config_.interfaceName},
        {"find-process-mode", config_.findProcessMode},
        {"tcp-concurrent", config_.tcpConcurrent},
        {"sniffing", config_.sniffing},
    };
}

// The second field of statm is the resident size in pages: 2560 pages of 4096 bytes give 10485760.
// Where the file does not exist, as on macOS, the result is 0.
std::uint64_t CoreRuntime::memoryInUse() const {
    std::ifstream statm("/proc/self/statm");
    std::uint64_t size = 0;
    std::uint64_t resident = 0;
    if (!(statm >> size >> resident)) return 0;
    return resident * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
}

}  // namespace tavrin::standins::core
