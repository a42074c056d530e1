#pragma once
#include "standins/core/ConnectionTracker.hpp"
#include "standins/core/ControllerServer.hpp"
#include "standins/core/ControllerTypes.hpp"
#include "standins/core/CoreConfig.hpp"
#include "standins/core/CoreFaults.hpp"
#include "standins/core/CoreLog.hpp"
#include "standins/core/MixedPortServer.hpp"
#include "standins/core/ProxyTable.hpp"
#include "standins/core/outbound/Outbound.hpp"

#include "TAVRINMacRoutingCore/common/Result.hpp"
#include "standins/core/TunDevice.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/json/object.hpp>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace tavrin::standins::core {

inline constexpr std::string_view kCoreVersion = "v1.19.0-tavrin-standin";
// The TUN interface when the configuration names none.
inline constexpr std::string_view kDefaultTunDevice = "tavrin0";

// The running core: its configuration, proxy table, connections, log, the mixed port, the TUN
// device and the controller. Everything runs on the io_context's one thread.
class CoreRuntime {
public:
    CoreRuntime(boost::asio::io_context& io, CoreFaults faults, std::filesystem::path homeDirectory,
                std::filesystem::path configPath);
    ~CoreRuntime();

    // Opens the mixed port, the TUN device and the controller. A port that cannot be bound is
    // logged in the real core's words and fails the start.
    Status start(CoreConfig config);
    void stop();

    // The controller's requests (ControllerRoutes.cpp).
    boost::asio::awaitable<ControllerReply> handle(ControllerRequest request);

    CoreLog& log() { return log_; }
    const CoreConfig& config() const { return config_; }
    std::optional<ControllerAddress> controllerAddress() const;

private:
    // Switches to a new configuration; `force` re-creates the mixed port when its port changed.
    // The controller moves once the answer that asked for it has been written (`deferred`).
    void apply(CoreConfig next, bool force, std::function<void()>& deferred);
    Status openMixedPort(std::int64_t port);
    void startTun();
    void stopTun();
    Status openController(const ControllerAddress& address);
    // How the proxy at the inner end of a chain reaches its node server; none for DIRECT and
    // the proxies the stand-in does not speak, which go straight to the target.
    std::optional<OutboundSettings> outboundOf(const std::vector<std::string>& chain) const;
    // The break-after-reload fault: the first accepted reload breaks the mixed port, the next
    // one mends it.
    void noteAcceptedReload();
    // The log-rate switch: a connection line for each of the rate's shares of every 10 ms.
    void logFloodTick();
    RouteDecision route(const std::string& host, std::uint16_t port, const std::string& source,
                        const std::function<std::optional<std::string>()>& processName) const;
    bool pathIsSafe(const std::filesystem::path& path) const;
    boost::json::object generalConfigJSON() const;
    std::uint64_t memoryInUse() const;

    // Endpoints.
    boost::asio::awaitable<ControllerReply> proxyDelay(const std::string& name,
                                                       const ControllerRequest& request);
    boost::asio::awaitable<ControllerReply> groupDelay(const std::string& name,
                                                       const ControllerRequest& request);
    ControllerReply putConfigs(const ControllerRequest& request);
    ControllerReply patchConfigs(const ControllerRequest& request);
    ControllerReply logStream(const ControllerRequest& request);
    ControllerReply trafficStream();
    ControllerReply memoryStream();
    ControllerReply connectionStream(const ControllerRequest& request);
    bool authorized(const ControllerRequest& request) const;

    boost::asio::io_context& io_;
    CoreFaults faults_;
    bool mixedPortBroken_ = false;
    bool mixedPortBreakSpent_ = false;
    std::filesystem::path homeDirectory_;
    std::filesystem::path configPath_;
    CoreConfig config_;
    // The extra rules of the environment, before each configuration's own.
    std::vector<RuleEntry> extraRules_;
    ProxyTable proxies_;
    std::vector<ProxyState> spareProxyRoom_;  // the entries' memory of the table before
    std::shared_ptr<ConnectionTracker> connections_ = std::make_shared<ConnectionTracker>();
    CoreLog log_;
    std::unique_ptr<MixedPortServer> mixedPort_;
    std::unique_ptr<ControllerServer> controller_;
    std::unique_ptr<TunDevice> tunDevice_;
    std::string tunDeviceName_;
    bool tunRunning_ = false;
    std::unique_ptr<boost::asio::steady_timer> floodTimer_;
    std::chrono::steady_clock::time_point floodStarted_;
    std::uint64_t floodLines_ = 0;
};

}  // namespace tavrin::standins::core
