#pragma once
#include "TAVRINMacRoutingCore/common/Result.hpp"
#include "TAVRINMacRoutingCore/runtime/RuntimeModeTransitionPlan.hpp"
#include "TAVRINMacRoutingCore/runtime/SystemProxyStatePolicy.hpp"
#include "platform/systemproxy/SystemProxyStore.hpp"

#include <boost/json/value.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace tavrin::platform {
class Process;
}

namespace tavrin::systemproxy {

// One service's proxy settings as they were before this system changed them; the backup file
// holds a list of them.
struct SystemProxyBackupEntry {
    std::string service;
    std::optional<std::string> serviceID;
    bool webEnabled = false;
    std::string webServer;
    std::string webPort;
    bool secureEnabled = false;
    std::string secureServer;
    std::string securePort;
    bool socksEnabled = false;
    std::string socksServer;
    std::string socksPort;
    // The desktop's own mode at backup time (GNOME: "none", "manual", "auto"); left out when
    // the store has none. Older files lack it.
    std::optional<std::string> desktopMode;
    // Whether the HTTP proxy sent the user's credentials (GNOME's "use-authentication"); left
    // out when the store has no such switch.
    std::optional<bool> webAuthentication;

    bool operator==(const SystemProxyBackupEntry&) const = default;

    boost::json::value toJSON() const;
    static Result<SystemProxyBackupEntry> fromJSON(const boost::json::value& value);

    SystemProxyServiceState state() const;
};

// The one writer of the system proxy settings: points the HTTP, HTTPS and SOCKS proxies of
// every enabled service at 127.0.0.1 and the mixed port with a backup of what was there, and
// puts the backup back for the kinds that still point at a port of ours. Every change runs
// inside the cross-process lock (SystemProxyWatchdog) and, within the process, one update pass
// at a time. The only persistent state is the backup file of the runtime directory.
//
// One object per process, owned by the application; it also keeps the watchdog it started.
class MacSystemProxy {
public:
    using LogHandler = std::function<void(std::string_view level, std::string_view message)>;

    struct Options {
        std::shared_ptr<platform::SystemProxyStore> store;
        // The program started as the watchdog; the running executable when empty.
        std::string watchdogExecutable;
        // Runtime directory for the clean-up; the support folder when empty.
        std::filesystem::path runtimeDirectory;
        double lockTimeoutSeconds = 10;
        double readyTimeoutSeconds = 5;
        LogHandler log;
    };

    explicit MacSystemProxy(Options options);
    ~MacSystemProxy();
    MacSystemProxy(const MacSystemProxy&) = delete;
    MacSystemProxy& operator=(const MacSystemProxy&) = delete;

    // The support folder, created when missing.
    static Result<std::filesystem::path> tavrinRuntimeDirectory();

    // Within the lock: arms the watchdog, then enableLocked. Without proxy settings on this
    // desktop it fails at once ("SystemProxy" 4) with a text that gives the port to set by hand.
    Status enable(const std::filesystem::path& runtimeDir, std::int64_t port);
    Status enableLocked(const std::filesystem::path& runtimeDir, std::int64_t port);
    Status disable(const std::filesystem::path& runtimeDir, std::int64_t port);
    Status disableLocked(const std::filesystem::path& runtimeDir, std::int64_t port,
                         const std::optional<std::set<std::int64_t>>& ownedPorts);
    // Best effort; never fails. The first form uses the configured folder (else the support
    // folder).
    void cleanupTAVRINState(std::int64_t port);
    void cleanupTAVRINState(const std::filesystem::path& runtimeDir, std::int64_t port);
    Status cleanupLocked(const std::filesystem::path& runtimeDir, std::int64_t port);
    RuntimeSystemProxyState tavrinState(std::int64_t port);

    // Called by enable inside the lock.
    Status ensureWatchdog(const std::filesystem::path& runtimeDir, std::int64_t port);
    // The body of the watchdog mode; a readable stopDescriptor (SIGTERM's) ends the owner wait
    // as the owner's exit does.
    Status runWatchdog(const std::filesystem::path& runtimeDir, const std::string& token,
                       int stopDescriptor = -1);

    bool storeAvailable() { return options_.store->available(); }
    // "SystemProxy" 4: this desktop has no proxy settings to change; set 127.0.0.1:port by hand.
    static Error unavailableError(std::int64_t port);

private:
    struct PassService {
        platform::SystemProxyService service;
        SystemProxyServiceState state;
        platform::SystemProxyModeWrite mode;
        std::optional<bool> webAuthentication;
    };
    using PassBody = std::function<Status(std::vector<PassService>&)>;

    Status updateConfigurations(const PassBody& body);
    // Under the lock, once the lease in `dir` is gone: ends and reaps our watchdog there.
    void endWatchdogWithoutLease(const std::filesystem::path& dir);
    Result<std::optional<std::vector<SystemProxyBackupEntry>>> loadBackup(
        const std::filesystem::path& runtimeDir);
    Status writeBackup(const std::filesystem::path& runtimeDir,
                       const std::vector<SystemProxyBackupEntry>& entries);
    void moveAside(const std::filesystem::path& path, std::string_view why);
    SystemProxyBackupEntry entryFrom(const platform::SystemProxyService& service,
                                     const std::set<std::int64_t>& ownPorts);
    SystemProxyServiceState sanitizedBackupState(const SystemProxyBackupEntry& entry,
                                                 const std::set<std::int64_t>& ownPorts);
    void log(std::string_view level, std::string_view message);

    Options options_;
    std::mutex configurationUpdateLock_;
    std::unique_ptr<platform::Process> watchdogProcess_;
    std::filesystem::path watchdogDirectory_;  // where its lease lives
};

}  // namespace tavrin::systemproxy
