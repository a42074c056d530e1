/*
 * Points the desktop's web, secure web and SOCKS proxies at a local port and gives the user's own
 * values back afterwards. Enabling first arms a separate watchdog process, then saves a backup,
 * then changes the settings; disabling, clean-up or the watchdog restores from that backup. The
 * backup and the lease in the runtime directory are shared by the application and the watchdog, so
 * methods ending in Locked expect the directory's lock to be held. Changes go through
 * updateConfigurations, except for the put-back in enableLocked, which writes to the store
 * directly.
 */
#include "TAVRINMac/systemproxy/MacSystemProxy.hpp"

#include "TAVRINMac/systemproxy/SystemProxyTexts.hpp"
#include "TAVRINMacRoutingCore/common/UUID.hpp"
#include "TAVRINMacRoutingCore/files/AtomicFileWriter.hpp"
#include "TAVRINMacRoutingCore/runtime/SystemProxyWatchdogLease.hpp"
#include "platform/paths/Paths.hpp"
#include "platform/proc/ProcessIdentity.hpp"
#include "platform/proc/RuntimeProcessCapture.hpp"
#include "platform/process/Process.hpp"
#include "platform/systemproxy/SystemProxyWatchdog.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <thread>

namespace tavrin::systemproxy {
namespace {

using platform::SystemProxyWatchdog;
// 1 MiB, or 1048576 bytes. A backup of exactly this size is still read; one byte more and
// loadBackup moves it aside.
constexpr std::size_t maximumBackupSize = 1024 * 1024;

// Ports below 1 become an empty string, which parsePort reads back as 0, so "no port" survives a
// round trip through the backup.
std::string portText(std::int64_t port) {
    return port >= 1 ? std::to_string(port) : std::string();
}

// Decimal with an optional sign; anything else, or an overflow, is 0.
std::int64_t parsePort(std::string_view text) {
    if (text.empty()) return 0;
    bool negative = false;
    if (text.front() == '+' || text.front() == '-') {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    if (text.empty()) return 0;
    std::int64_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return 0;
        // Tests for overflow before multiplying, as signed overflow is undefined. For
        // 9223372036854775807 the last step compares 922337203685477580 with the same limit and
        // passes; with a final 8 the limit is one lower and the result is 0.
        if (value > (INT64_MAX - (c - '0')) / 10) return 0;
        value = value * 10 + (c - '0');
    }
    // A negative number is returned as it is: "-80" gives -80. The range is checked later, in
    // sanitizedBackupState.
    return negative ? -value : value;
}

// Uses lstat, so a symbolic link counts as present even when its target is missing. Any failure of
// the call, not just a missing file, reads as absent.
bool pathExists(const std::filesystem::path& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

// Lets loops treat the three kinds alike: 0 is web, 1 is secure web, any other index is SOCKS. The
// pointer leads into the given state and is valid only as long as that object.
SystemProxyKindState* kindAt(SystemProxyServiceState& state, int i) {
    return i == 0 ? &state.web : i == 1 ? &state.secureWeb : &state.socks;
}

// The desktop's mode is ours while it is manual with some kind on one of our ports; a store
// without a mode of its own has nothing to keep.
bool modeIsOurs(const platform::SystemProxyService& service, const std::set<std::int64_t>& ports) {
    if (service.desktopMode.empty()) return true;
    if (service.desktopMode != "manual") return false;
    const auto& s = service.state;
    return SystemProxyStatePolicy::isOwned(s.web, ports) ||
           SystemProxyStatePolicy::isOwned(s.secureWeb, ports) ||
           SystemProxyStatePolicy::isOwned(s.socks, ports);
}

// Removes a file on every way out of a scope; a failed removal is ignored.
struct RemoveOnExit {
    std::filesystem::path path;
    ~RemoveOnExit() {
        std::error_code ignored;
        std::filesystem::remove(path, ignored);
    }
};

// The lease names a process that runs and is not this one: another instance (or one that took
// the settings over from us) owns them and its watchdog guards them.
bool heldByAnotherLiveProcess(const Result<SystemProxyWatchdogLease>& lease) {
    // A lease that is missing or unreadable names nobody, so it does not block this process.
    if (!lease) return false;
    // If our own identity cannot be read, a running owner is taken to be somebody else, which
    // leaves its settings alone.
    const auto self = platform::proc::captureProcessIdentity(::getpid());
    return (!self || lease->owner != *self) && platform::proc::matchesRunningProcess(lease->owner);
}

// A reader that has gone must not end this process, whatever its SIGPIPE disposition: the
// signal is blocked on this thread for the write and a pending one taken back.
void writeWithoutSIGPIPE(int fd, const std::string& text) {
    sigset_t pipeSignal;
    sigset_t previous;
    sigemptyset(&pipeSignal);
    sigaddset(&pipeSignal, SIGPIPE);
    ::pthread_sigmask(SIG_BLOCK, &pipeSignal, &previous);
    // Only an interrupted write is repeated. The text is handed over in a single call and a
    // partial write is not continued, which suits the one short line sent here.
    ssize_t n;
    do {
        n = ::write(fd, text.data(), text.size());
    } while (n < 0 && errno == EINTR);
    // The signal raised by the failed write is still pending on this thread. It has to be taken
    // before the old mask returns, or it would be delivered at that moment. The zero timeout keeps
    // the call from waiting if there is none.
    if (n < 0 && errno == EPIPE) {
        const timespec now{0, 0};
        (void)::sigtimedwait(&pipeSignal, nullptr, &now);
    }
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

// Builds the whole line first and writes it in one call, so that its parts are not split by other
// output. A failed write is ignored, as there is nowhere left to report it.
void stderrLog(std::string_view level, std::string_view message) {
    std::string line = "[system proxy] " + std::string(level) + ": " + std::string(message) + "\n";
    [[maybe_unused]] const auto n = ::write(STDERR_FILENO, line.data(), line.size());
}

}  // namespace

// Writes ten fixed keys and adds the three optional ones only when they hold a value. fromJSON
// relies on this: an absent optional key means unset, while a null there would be refused as
// malformed.
boost::json::value SystemProxyBackupEntry::toJSON() const {
    boost::json::object object{{"service", service},
                               {"webEnabled", webEnabled},
                               {"webServer", webServer},
                               {"webPort", webPort},
                               {"secureEnabled", secureEnabled},
                               {"secureServer", secureServer},
                               {"securePort", securePort},
                               {"socksEnabled", socksEnabled},
                               {"socksServer", socksServer},
                               {"socksPort", socksPort}};
    if (serviceID) object["serviceID"] = *serviceID;
    if (desktopMode) object["desktopMode"] = *desktopMode;
    if (webAuthentication) object["webAuthentication"] = *webAuthentication;
    return object;
}

// Strict on purpose of restoring whole entries: a missing or mistyped fixed key fails the entry,
// and the error names the key. Ports are expected as strings, so "webPort": 8080 is refused while
// "webPort": "8080" is accepted.
Result<SystemProxyBackupEntry> SystemProxyBackupEntry::fromJSON(const boost::json::value& value) {
    const auto bad = [](std::string_view key) {
        return Error("SystemProxyBackup", 1, "The backup entry is malformed: " + std::string(key));
    };
    const auto* object = value.if_object();
    if (!object) return bad("not an object");
    SystemProxyBackupEntry entry;
    // Pairs each key with the field it fills, so one loop checks and assigns them all. A new text
    // field needs a line here and one in toJSON, or it is lost between saving and restoring.
    const std::pair<const char*, std::string*> texts[] = {
        {"service", &entry.service},       {"webServer", &entry.webServer},
        {"webPort", &entry.webPort},       {"secureServer", &entry.secureServer},
        {"securePort", &entry.securePort}, {"socksServer", &entry.socksServer},
        {"socksPort", &entry.socksPort}};
    for (const auto& [key, target] : texts) {
        const auto* v = object->if_contains(key);
        if (!v || !v->is_string()) return bad(key);
        *target = std::string(v->get_string());
    }
    const std::pair<const char*, bool*> flags[] = {{"webEnabled", &entry.webEnabled},
                                                   {"secureEnabled", &entry.secureEnabled},
                                                   {"socksEnabled", &entry.socksEnabled}};
    for (const auto& [key, target] : flags) {
        const auto* v = object->if_contains(key);
        if (!v || !v->is_bool()) return bad(key);
        *target = v->get_bool();
    }
    // Absent is fine for the optional keys, but a wrong type is still an error and is not treated
    // as unset.
    if (const auto* id = object->if_contains("serviceID")) {
        if (!id->is_string()) return bad("serviceID");
        entry.serviceID = std::string(id->get_string());
    }
    if (const auto* mode = object->if_contains("desktopMode")) {
        if (!mode->is_string()) return bad("desktopMode");
        entry.desktopMode = std::string(mode->get_string());
    }
    if (const auto* authentication = object->if_contains("webAuthentication")) {
        if (!authentication->is_bool()) return bad("webAuthentication");
        entry.webAuthentication = authentication->get_bool();
    }
    return entry;
}

// Port texts are converted here, not when the file is read, so an odd text such as "80a" does not
// fail the entry; it becomes port 0.
SystemProxyServiceState SystemProxyBackupEntry::state() const {
    return {{webEnabled, webServer, parsePort(webPort)},
            {secureEnabled, secureServer, parsePort(securePort)},
            {socksEnabled, socksServer, parsePort(socksPort)}};
}

// options_.store has to be set, since the methods use it without checking.
MacSystemProxy::MacSystemProxy(Options options) : options_(std::move(options)) {}

MacSystemProxy::~MacSystemProxy() {
    // The watchdog outlives us: it restores the settings if we did not.
    if (watchdogProcess_) (void)watchdogProcess_->release();
}

void MacSystemProxy::log(std::string_view level, std::string_view message) {
    if (options_.log) {
        options_.log(level, message);
    } else {
        stderrLog(level, message);
    }
}

Result<std::filesystem::path> MacSystemProxy::tavrinRuntimeDirectory() {
    auto paths = platform::Paths::current();
    if (!paths) return paths.takeError();
    return paths->ensureSupportDirectory();
}

Error MacSystemProxy::unavailableError(std::int64_t port) {
    return settingsUnavailableError(port);
}

// Runs one read, edit and write pass over the services. The body gets working copies next to the
// values that were read and edits only the copies; a service whose state or credentials switch
// then differs is written. If the body fails, nothing has been written yet, which enableLocked
// uses to save its backup first.
Status MacSystemProxy::updateConfigurations(const PassBody& body) {
    // Held through the read, the body and the writes, so two passes in this object cannot
    // overwrite each other's changes.
    std::lock_guard lock(configurationUpdateLock_);
    auto read = options_.store->services();
    if (!read)
        return preferencesUnreadableError(read.error().code, read.error().localizedDescription);
    std::vector<PassService> pass;
    for (auto& service : *read) {
        // A service that the store's probe turns down never reaches the body. disableLocked
        // therefore finds no match for it and keeps its backup entry.
        if (!options_.store->probe(service)) continue;
        // The state and the credentials switch are copied before the service itself is moved into
        // the pass below.
        SystemProxyServiceState state = service.state;
        const std::optional<bool> authentication = service.webAuthentication;
        pass.push_back({std::move(service), std::move(state), {}, authentication});
    }
    if (Status changed = body(pass); !changed) return changed;
    for (const PassService& entry : pass) {
        // Compares state and credentials only. A body that sets nothing but entry.mode causes no
        // write.
        if (entry.state == entry.service.state &&
            entry.webAuthentication == entry.service.webAuthentication)
            continue;
        // Checks that the policy has a way from the old to the new value for all three kinds
        // before this service is written. Services earlier in the loop have already been written
        // by then.
        for (int i = 0; i < 3; ++i) {
            SystemProxyServiceState original = entry.service.state;
            SystemProxyServiceState desired = entry.state;
            if (!SystemProxyNetworkSetupPolicy::actions(*kindAt(original, i), *kindAt(desired, i)))
                return endpointMissingError();
        }
        // Starts from the service as it was read, so its name, ID and other fields stay the same
        // and only the edited parts change.
        platform::SystemProxyService desired = entry.service;
        desired.state = entry.state;
        desired.webAuthentication = entry.webAuthentication;
        if (Status written = options_.store->write(entry.service, desired, entry.mode); !written)
            return written;
    }
    return {};
}

// Keeps an unusable backup for inspection instead of deleting it. Time and process number go into
// the new name, for example ".unreadable-1700000000-4242", and the file stays in the same
// directory. After the rename, loadBackup finds no backup and a new one can be written.
void MacSystemProxy::moveAside(const std::filesystem::path& path, std::string_view why) {
    const std::string aside = path.string() + ".unreadable-" + std::to_string(std::time(nullptr)) +
                              "-" + std::to_string(::getpid());
    if (::rename(path.c_str(), aside.c_str()) == 0) {
        log("warn", "The system proxy backup " + std::string(why) + "; kept as " + aside);
    } else {
        log("warn",
            "The system proxy backup " + std::string(why) + " and could not be moved aside");
    }
}

// An empty optional means there is no usable backup, either because the file is missing or because
// it was just moved aside. That differs from a file holding [], which gives a present list with no
// entries. Callers depend on the difference: disableLocked falls back to switching off its own
// port only in the first case.
Result<std::optional<std::vector<SystemProxyBackupEntry>>> MacSystemProxy::loadBackup(
    const std::filesystem::path& runtimeDir) {
    using Entries = std::optional<std::vector<SystemProxyBackupEntry>>;
    const auto path = SystemProxyWatchdog::backupURL(runtimeDir);
    struct stat st {};
    // lstat does not follow links, so a link in place of the backup fails the regular-file test
    // below and is not read through.
    if (::lstat(path.c_str(), &st) != 0) return Entries();
    if (!S_ISREG(st.st_mode)) {
        moveAside(path, "is not a regular file");
        return Entries();
    }
    // Checked before reading, so that an oversized file is never loaded into memory.
    if (static_cast<std::size_t>(st.st_size) > maximumBackupSize) {
        moveAside(path, "is too large");
        return Entries();
    }
    auto text = files::readFile(path);
    if (!text) {
        moveAside(path, "cannot be read");
        return Entries();
    }
    boost::system::error_code error;
    boost::json::parse_options options;
    // A list of flat objects needs two levels, so this limit leaves room and still stops deeply
    // nested input.
    options.max_depth = 8;
    const auto value = boost::json::parse(*text, error, {}, options);
    if (error || !value.is_array()) {
        moveAside(path, "is not a list of entries");
        return Entries();
    }
    std::vector<SystemProxyBackupEntry> entries;
    for (const auto& item : value.get_array()) {
        auto entry = SystemProxyBackupEntry::fromJSON(item);
        if (!entry) {
            // One bad entry rejects the whole list. Nothing is restored from a file that is only
            // partly understood.
            moveAside(path, "holds a malformed entry");
            return Entries();
        }
        entries.push_back(std::move(*entry));
    }
    return Entries(std::move(entries));
}

// Replaces the whole list. Mode 0600 lets only the owning user read the saved proxy settings.
Status MacSystemProxy::writeBackup(const std::filesystem::path& runtimeDir,
                                   const std::vector<SystemProxyBackupEntry>& entries) {
    boost::json::array array;
    for (const auto& entry : entries) array.push_back(entry.toJSON());
    return files::AtomicFileWriter::write(SystemProxyWatchdog::backupURL(runtimeDir),
                                          boost::json::serialize(array), 0600);
}

// Records what a service should return to. The edits are made on a copy of its state, so the
// service passed in is not changed.
SystemProxyBackupEntry MacSystemProxy::entryFrom(const platform::SystemProxyService& service,
                                                 const std::set<std::int64_t>& ownPorts) {
    SystemProxyServiceState state = service.state;
    for (int i = 0; i < 3; ++i) {
        SystemProxyKindState* kind = kindAt(state, i);
        // A kind of ours is a dead loopback proxy once we are gone, never the user's setting.
        if (SystemProxyStatePolicy::isOwned(*kind, ownPorts)) *kind = {};
    }
    SystemProxyBackupEntry entry;
    entry.service = service.name;
    entry.serviceID = service.serviceID;
    entry.webEnabled = state.web.enabled;
    entry.webServer = state.web.server;
    entry.webPort = portText(state.web.port);
    entry.secureEnabled = state.secureWeb.enabled;
    entry.secureServer = state.secureWeb.server;
    entry.securePort = portText(state.secureWeb.port);
    entry.socksEnabled = state.socks.enabled;
    entry.socksServer = state.socks.server;
    entry.socksPort = portText(state.socks.port);
    // An empty mode is left unset, so a later restore can tell "no mode known" from a saved one.
    if (!service.desktopMode.empty()) entry.desktopMode = service.desktopMode;
    entry.webAuthentication = service.webAuthentication;
    return entry;
}

// Checks each saved kind on its own, so a bad SOCKS entry does not cost the user the web proxy. A
// port of 70000 or -1, or an enabled kind without a server, is reset to the default value. Port 0
// passes the range test, since it stands for a port that was not saved.
SystemProxyServiceState MacSystemProxy::sanitizedBackupState(
    const SystemProxyBackupEntry& entry, const std::set<std::int64_t>& ownPorts) {
    SystemProxyServiceState state = entry.state();
    for (int i = 0; i < 3; ++i) {
        SystemProxyKindState* kind = kindAt(state, i);
        if (SystemProxyStatePolicy::isOwned(*kind, ownPorts)) {
            log("warn", "A backed-up proxy points at our own loopback port; it is restored as off");
            *kind = {};
        } else if ((!kind->server.empty() && !platform::isAcceptableProxyHost(kind->server)) ||
                   kind->port < 0 || kind->port > 65535 ||
                   (kind->enabled && kind->server.empty())) {
            log("warn", "A backed-up proxy holds an invalid host or port; it is restored as off");
            *kind = {};
        }
    }
    return state;
}

// The order matters. The directory must exist before its lock is used, and the watchdog must be
// armed before any setting changes, so that a crash halfway still leaves a process that can
// restore them.
Status MacSystemProxy::enable(const std::filesystem::path& runtimeDir, std::int64_t port) {
    if (!options_.store->available()) return unavailableError(port);
    if (Status made = files::ensurePrivateDirectory(runtimeDir); !made) return made;
    return SystemProxyWatchdog::withLock(runtimeDir, options_.lockTimeoutSeconds, [&]() -> Status {
        if (Status armed = ensureWatchdog(runtimeDir, port); !armed) return armed;
        return enableLocked(runtimeDir, port);
    });
}

// Must run under the directory's lock, with the watchdog already armed. Works in three steps: save
// missing backup entries, write the new settings, then read them back and undo the writes if they
// do not show.
Status MacSystemProxy::enableLocked(const std::filesystem::path& runtimeDir, std::int64_t port) {
    // Covers the new port and those the lease lists. When moving from 7890 to 7891, settings still
    // on 7890 are recognised as ours and do not enter the backup as the user's choice.
    std::set<std::int64_t> ownPorts{port};
    if (auto lease = SystemProxyWatchdog::lease(runtimeDir)) {
        const auto owned = lease->ownedPorts();
        ownPorts.insert(owned.begin(), owned.end());
    }
    bool hadBackup = false;
    std::vector<PassService> changed;
    Status passed = updateConfigurations([&](std::vector<PassService>& services) -> Status {
        auto loaded = loadBackup(runtimeDir);
        if (!loaded) return loaded.takeError();
        hadBackup = loaded->has_value();
        std::vector<SystemProxyBackupEntry> entries =
            hadBackup ? **loaded : std::vector<SystemProxyBackupEntry>{};
        // Looks the entry up again on every call, because the loop below appends to entries and an
        // iterator kept from before could be invalid.
        const auto matching = [&](const platform::SystemProxyService& service) {
            return std::find_if(entries.begin(), entries.end(),
                                [&](const SystemProxyBackupEntry& e) {
                                    return SystemProxyBackupIdentityPolicy::matches(
                                        e.serviceID, e.service, service.serviceID, service.name);
                                });
        };
        bool added = false;
        for (const PassService& entry : services) {
            // A service that already has an entry keeps it: that entry holds the values from
            // before our first change, while the current ones may be ours.
            if (!entry.service.isEnabled || matching(entry.service) != entries.end()) continue;
            entries.push_back(entryFrom(entry.service, ownPorts));
            added = true;
        }
        // The file is written while still inside the body, before updateConfigurations changes any
        // setting. If saving fails, the settings stay untouched. An existing backup with nothing
        // new to add is not rewritten.
        if (!hadBackup || added) {
            if (Status written = writeBackup(runtimeDir, entries); !written) return written;
        }
        for (PassService& entry : services) {
            if (!entry.service.isEnabled || matching(entry.service) == entries.end()) continue;
            entry.state =
                SystemProxyStatePolicy::enabling(entry.state, systemProxyLoopbackServer, port);
            // Credentials meant for the user's own proxy would go to our port.
            if (entry.webAuthentication) entry.webAuthentication = false;
        }
        // The same test that updateConfigurations applies, so this list holds the services due to
        // be written, along with their old values for the put-back.
        for (const PassService& entry : services)
            if (entry.state != entry.service.state ||
                entry.webAuthentication != entry.service.webAuthentication)
                changed.push_back(entry);
        return {};
    });
    // A failed pass returns here without the put-back. The backup and the lease are left in place
    // for disable or the watchdog to restore from.
    if (!passed) return passed;
    // With nothing to change the call succeeds without reading the settings back.
    // RuntimeManager::enableSystemProxyAsync makes its own check after this.
    if (changed.empty() || tavrinState(port) == RuntimeSystemProxyState::enabled) return {};
    // The settings do not show what was written (read from elsewhere than they are written
    // to, as for a second home on one session bus): put back what was there, every key, so
    // that no proxy on our port is left wherever the writes went.
    for (const PassService& entry : changed) {
        // Here the roles are swapped: what the pass wrote becomes the starting point, and the
        // service as first read is the target.
        platform::SystemProxyService written = entry.service;
        written.state = entry.state;
        written.webAuthentication = entry.webAuthentication;
        platform::SystemProxyModeWrite back;
        back.restore = entry.service.desktopMode;
        back.rewrite = true;
        // A failure is logged and the loop goes on, so one service that cannot be put back does
        // not keep the others from it.
        if (Status putBack = options_.store->write(written, entry.service, back); !putBack)
            log("warn", "The system proxy settings could not be put back: " +
                            putBack.error().localizedDescription);
    }
    // Removes the backup only if this call created it. An older one still holds values from before
    // an earlier enable.
    if (!hadBackup) {
        std::error_code ignored;
        std::filesystem::remove(SystemProxyWatchdog::backupURL(runtimeDir), ignored);
    }
    return notAppliedError();
}

// Restores the settings but leaves the lease and the watchdog alone; cleanupTAVRINState is the one
// that ends those.
Status MacSystemProxy::disable(const std::filesystem::path& runtimeDir, std::int64_t port) {
    return SystemProxyWatchdog::withLock(runtimeDir, options_.lockTimeoutSeconds, [&] {
        return disableLocked(runtimeDir, port, std::nullopt);
    });
}

// Needs the directory's lock. First settles which ports count as ours, then restores each service
// from its backup entry, then drops the entries that were used. Ports passed in by the caller take
// precedence and skip the check for another live owner, which is how ensureWatchdog and
// runWatchdog take over a lease.
Status MacSystemProxy::disableLocked(const std::filesystem::path& runtimeDir, std::int64_t port,
                                     const std::optional<std::set<std::int64_t>>& ownedPorts) {
    std::set<std::int64_t> ports;
    if (ownedPorts) {
        ports = *ownedPorts;
    } else if (auto lease = SystemProxyWatchdog::lease(runtimeDir);
               heldByAnotherLiveProcess(lease)) {
        // Its backup and its ports are not ours to give back: only our own port goes off.
        return updateConfigurations([&](std::vector<PassService>& services) -> Status {
            for (PassService& entry : services)
                entry.state = SystemProxyStatePolicy::disablingOwned(
                    entry.state, systemProxyLoopbackServer, port);
            return {};
        });
    } else if (lease) {
        // The lease can list ports from before a port change, so settings still on an older port
        // are recognised too.
        ports = lease->ownedPorts();
    } else {
        // With no lease at all, the given port is the only one known to be ours.
        ports = {port};
    }
    auto loaded = loadBackup(runtimeDir);
    if (!loaded) return loaded.takeError();
    if (!loaded->has_value()) {
        // Without a readable backup only our own kinds on this port are switched off.
        return updateConfigurations([&](std::vector<PassService>& services) -> Status {
            for (PassService& entry : services)
                entry.state = SystemProxyStatePolicy::disablingOwned(
                    entry.state, systemProxyLoopbackServer, port);
            return {};
        });
    }
    const std::vector<SystemProxyBackupEntry> entries = std::move(**loaded);
    // Marks the entries that found their service in this pass. One whose service is absent just
    // now stays unmarked and is kept.
    std::vector<bool> used(entries.size(), false);
    Status passed = updateConfigurations([&](std::vector<PassService>& services) -> Status {
        for (PassService& entry : services) {
            // The first matching entry wins and ends the search, so a service is restored at most
            // once per pass.
            for (std::size_t i = 0; i < entries.size(); ++i) {
                const auto& saved = entries[i];
                if (!SystemProxyBackupIdentityPolicy::matches(saved.serviceID, saved.service,
                                                              entry.service.serviceID,
                                                              entry.service.name))
                    continue;
                const SystemProxyServiceState current = entry.state;
                // What goes back is the sanitized form of the entry, checked against the same
                // ports, so a saved value on one of our own ports does not return.
                entry.state = restoringOwned(current, sanitizedBackupState(saved, ports), ports);
                // The mode goes back only while it is still ours: one the user chose while we
                // were connected (an automatic configuration, none) stays, with our hosts
                // restored beneath it.
                entry.mode = {modeIsOurs(entry.service, ports), saved.desktopMode};
                // The credentials' switch, turned off while ours was set, comes back with the
                // rest.
                if (saved.webAuthentication && entry.webAuthentication)
                    entry.webAuthentication = saved.webAuthentication;
                // Set on a match even if the service needs no change, because its entry has then
                // done its work.
                used[i] = true;
                break;
            }
        }
        return {};
    });
    // On failure the backup file stays as it was, so that a later call, such as the next attempt
    // in runWatchdog, can restore from it again.
    if (!passed) return passed;
    std::vector<SystemProxyBackupEntry> unused;
    for (std::size_t i = 0; i < entries.size(); ++i)
        if (!used[i]) unused.push_back(entries[i]);
    // With three entries of which one had no service, the file is rewritten with that one; with
    // all three used, it is removed.
    if (unused.empty()) {
        std::error_code ignored;
        std::filesystem::remove(SystemProxyWatchdog::backupURL(runtimeDir), ignored);
        return {};
    }
    return writeBackup(runtimeDir, unused);
}

// Any backup path, even a broken link, leads to disableLocked, which copes with unusable files
// itself. Without one, the settings are written only if a proxy on this port is really seen;
// unreadable settings end here as success, with nothing changed.
Status MacSystemProxy::cleanupLocked(const std::filesystem::path& runtimeDir, std::int64_t port) {
    if (pathExists(SystemProxyWatchdog::backupURL(runtimeDir)))
        return disableLocked(runtimeDir, port, std::nullopt);
    if (tavrinState(port) != RuntimeSystemProxyState::enabled) return {};
    return updateConfigurations([&](std::vector<PassService>& services) -> Status {
        for (PassService& entry : services)
            entry.state = SystemProxyStatePolicy::disablingOwned(entry.state,
                                                                 systemProxyLoopbackServer, port);
        return {};
    });
}

// Falls back to the standard support directory when the options name none. If that cannot be found
// either, it returns without a message.
void MacSystemProxy::cleanupTAVRINState(std::int64_t port) {
    std::filesystem::path dir = options_.runtimeDirectory;
    if (dir.empty()) {
        auto resolved = tavrinRuntimeDirectory();
        if (!resolved) return;
        dir = *resolved;
    }
    cleanupTAVRINState(dir, port);
}

void MacSystemProxy::cleanupTAVRINState(const std::filesystem::path& dir, std::int64_t port) {
    std::error_code missing;
    // Tested first so that a clean-up with nothing to do neither takes the lock nor touches the
    // settings.
    if (!std::filesystem::is_directory(dir, missing)) return;
    const Status done =
        SystemProxyWatchdog::withLock(dir, options_.lockTimeoutSeconds, [&]() -> Status {
            // Another running instance's settings and lease stay as they are.
            if (heldByAnotherLiveProcess(SystemProxyWatchdog::lease(dir))) return {};
            // A failed clean-up leaves before the lease is removed, so the watchdog goes on
            // guarding the settings that are still changed.
            if (Status cleaned = cleanupLocked(dir, port); !cleaned) return cleaned;
            std::error_code ignored;
            // The lease goes before the watchdog is ended. The other way round, a crash in between
            // would leave a lease that nobody guards.
            std::filesystem::remove(SystemProxyWatchdog::leaseURL(dir), ignored);
            endWatchdogWithoutLease(dir);
            return {};
        });
    if (!done) log("warn", "System proxy clean-up failed: " + done.error().localizedDescription);
}

// Acts only when the watchdog held here was armed for this directory; one that guards another
// directory keeps running.
void MacSystemProxy::endWatchdogWithoutLease(const std::filesystem::path& dir) {
    if (!watchdogProcess_ || dir != watchdogDirectory_) return;
    // With its lease went all it guarded: it would end at its next look at the lease. Ended
    // and reaped here, it stays no zombie under us until the next watchdog replaces it.
    if (watchdogProcess_->running())
        (void)watchdogProcess_->terminate(std::chrono::milliseconds(0));
    watchdogProcess_.reset();
}

// One enabled kind on the loopback server and exactly this port is enough, in any service, whether
// or not the service is enabled. A failed read gives unavailable, which callers must not take for
// off: RuntimeManager clears its active flag only on confirmedDisabled.
RuntimeSystemProxyState MacSystemProxy::tavrinState(std::int64_t port) {
    auto services = options_.store->services();
    if (!services) return RuntimeSystemProxyState::unavailable;
    for (const auto& service : *services) {
        for (const SystemProxyKindState* kind :
             {&service.state.web, &service.state.secureWeb, &service.state.socks}) {
            if (kind->enabled && kind->server == systemProxyLoopbackServer && kind->port == port)
                return RuntimeSystemProxyState::enabled;
        }
    }
    return RuntimeSystemProxyState::confirmedDisabled;
}

// Ends with a live watchdog and a lease that names this process, or with an error before enable
// has changed any setting. If our watchdog already runs, only the lease is renewed. Otherwise a
// leftover backup is restored first and a new watchdog is started. Needs the directory's lock.
Status MacSystemProxy::ensureWatchdog(const std::filesystem::path& runtimeDir, std::int64_t port) {
    // This identity goes into the lease and is what the watchdog waits on, so without it nothing
    // could be guarded.
    const auto identity = platform::proc::captureProcessIdentity(::getpid());
    if (!identity) return posixError(ESRCH);
    std::string executable = options_.watchdogExecutable;
    if (executable.empty()) {
        std::error_code error;
        const auto self = std::filesystem::read_symlink("/proc/self/exe", error);
        if (error || self.empty()) return posixError(ESRCH);
        // The small watchdog beside us starts in a fraction of the time the desktop program
        // takes; an installation without it falls back to the program itself.
        const auto small = self.parent_path() / "TAVRINSystemProxyWatchdog";
        executable = ::access(small.c_str(), X_OK) == 0 ? small.string() : self.string();
    }
    auto existing = SystemProxyWatchdog::lease(runtimeDir);
    const bool backupExists = pathExists(SystemProxyWatchdog::backupURL(runtimeDir));

    // Counts the child as alive only if the wait succeeds and reports no exit. A failed wait is
    // treated as not running, which leads to a new watchdog.
    const bool watchdogRuns = [&] {
        if (!watchdogProcess_ || !watchdogProcess_->running()) return false;
        auto waited = watchdogProcess_->tryWait();
        return waited.ok() && !waited->has_value();
    }();
    if (existing && existing->owner == *identity && watchdogRuns) {
        // Keeps the token, because the running watchdog compares it to decide whether the lease is
        // still its own.
        SystemProxyWatchdogLease renewed{existing->token, *identity, port, {}};
        // While a backup exists, settings may still be on the former port. Moving from 7890 to
        // 7891 gives port 7891 with 7890 among the previous ports, so both are recognised on
        // restore.
        if (backupExists) {
            const auto owned = existing->ownedPorts();
            renewed.previousPorts.assign(owned.begin(), owned.end());
        }
        if (renewed == *existing) return {};  // nothing to write: skip the file's fsyncs
        return SystemProxyWatchdog::save(renewed, runtimeDir);
    }
    // A backup without our running watchdog is left from an earlier owner. It is restored now, so
    // that the backup made next starts from the user's values and not from proxied ones.
    if (backupExists) {
        std::optional<std::set<std::int64_t>> owned;
        if (existing) owned = existing->ownedPorts();
        if (Status restored = disableLocked(runtimeDir, port, owned); !restored) return restored;
    }

    // A new token ties together this lease, this child and its ready file. A watchdog with an
    // older token no longer matches the lease.
    const std::string token = makeUUIDString();
    const auto readyPath = SystemProxyWatchdog::readyURL(runtimeDir, token);
    const RemoveOnExit removeReady{readyPath};

    platform::ProcessOptions child;
    child.executable = executable;
    // The token goes through a pipe: every local user can read a command line.
    child.arguments = {"--system-proxy-watchdog", runtimeDir.string()};
    // The pipe carries the token. Both output streams are discarded, so nothing the child writes
    // to them reaches our own output.
    child.standardInput = platform::StdioMode::pipe;
    child.standardOutput = platform::StdioMode::null;
    child.standardError = platform::StdioMode::null;
    // The watchdog starts before the lease names it: killed in between, we leave no lease
    // that nobody guards (the watchdog finds none and ends).
    auto spawned = platform::Process::spawn(child);
    std::unique_ptr<platform::Process> process;
    bool armed = false;
    if (spawned) {
        process = std::make_unique<platform::Process>(std::move(*spawned));
        // Owned by this block, so our end of the pipe closes when the block ends and the child
        // sees the end of its input after the token line.
        platform::UniqueFd in = process->takeStandardInput();
        const std::string line = token + "\n";
        // A pipe takes these few bytes at once; a watchdog that is gone fails the ready wait.
        writeWithoutSIGPIPE(in.get(), line);
    }
    // Without a saved lease the child has nothing to guard, so it is stopped and any lease file is
    // removed before the error is returned.
    if (Status saved = SystemProxyWatchdog::save({token, *identity, port, {}}, runtimeDir);
        !saved) {
        if (process && process->running())
            (void)platform::RuntimeProcessTermination::stop(*process, 2, 1);
        std::error_code ignored;
        std::filesystem::remove(SystemProxyWatchdog::leaseURL(runtimeDir), ignored);
        return saved;
    }
    if (process) {
        using Clock = std::chrono::steady_clock;
        // The steady clock keeps a change of the system time from stretching or cutting the wait.
        const auto deadline =
            Clock::now() + std::chrono::duration_cast<Clock::duration>(
                               std::chrono::duration<double>(options_.readyTimeoutSeconds));
        for (;;) {
            if (Clock::now() >= deadline) break;
            // The marker must hold exactly our token; a partly written file just leads to another
            // look.
            if (auto marker = files::readFile(readyPath); marker && *marker == token) {
                armed = true;
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            // Ends the wait early when the child has exited or can no longer be waited for,
            // instead of using up the whole timeout.
            auto waited = process->tryWait();
            if (!waited || waited->has_value()) break;
        }
    } else {
        log("warn", "The system proxy watchdog could not be started: " +
                        spawned.error().localizedDescription);
    }
    if (armed) {
        // The earlier watchdog is let go only now that its successor has reported ready.
        if (watchdogProcess_) (void)watchdogProcess_->release();
        watchdogProcess_ = std::move(process);
        watchdogDirectory_ = runtimeDir;
        return {};
    }
    // Reached when the child did not start, exited or stayed silent. The child is stopped, the
    // settings are restored as far as possible and the lease is removed; the error then keeps
    // enable from changing anything.
    if (process && process->running())
        (void)platform::RuntimeProcessTermination::stop(*process, 2, 1);
    (void)disableLocked(runtimeDir, port, std::nullopt);
    std::error_code ignored;
    std::filesystem::remove(SystemProxyWatchdog::leaseURL(runtimeDir), ignored);
    return watchdogStartError();
}

// The body of the watchdog process. It waits for the lease that carries its token, reports ready,
// waits for the owner to exit, and then restores the settings under the lock if the lease is still
// the same.
Status MacSystemProxy::runWatchdog(const std::filesystem::path& runtimeDir,
                                   const std::string& token, int stopDescriptor) {
    // The token becomes part of the ready file's path below, so anything that is not a UUID is
    // refused first.
    if (!isUUIDText(token)) return posixError(EINVAL);
    // The application saves the lease just after starting us: until then the file is missing
    // or still names the owner before.
    auto lease = SystemProxyWatchdog::lease(runtimeDir);
    const auto notYetOurs = [&] {
        return lease ? lease->token != token : lease.error().is("POSIX", ENOENT);
    };
    // Waits up to 100 times 20 ms, about two seconds. Only a missing file or another token is
    // waited out; any other read error ends the loop at once.
    for (int wait = 0; wait < 100 && notYetOurs(); ++wait) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        lease = SystemProxyWatchdog::lease(runtimeDir);
    }
    if (!lease) return lease.takeError();
    // The token is compared again because the loop can also end by running out of time.
    if (lease->token != token || lease->port < 1 || lease->port > 65535) return posixError(EINVAL);
    // A lease that names another user's process is not ours to guard.
    struct stat owner {};
    const std::string ownerDir = "/proc/" + std::to_string(lease->owner.processID);
    // If the directory under /proc is gone, the owner has already exited. That is no reason to
    // refuse, as restoring is then just what is needed.
    if (::stat(ownerDir.c_str(), &owner) == 0 && owner.st_uid != ::getuid()) {
        log("warn", "The system proxy lease names a process of another user; refused");
        return posixError(EPERM);
    }
    const SystemProxyWatchdogLease original = *lease;
    const auto readyPath = SystemProxyWatchdog::readyURL(runtimeDir, token);
    const RemoveOnExit removeReady{readyPath};

    // Writes the token into the ready file, the content that ensureWatchdog is polling for.
    const auto ready = [&]() -> Status {
        return files::AtomicFileWriter::write(readyPath, token, 0600);
    };
    // Compares token and owner but not the port, so a lease renewed for another port still counts
    // as current and the watchdog stays.
    const auto isCurrent = [&] {
        auto now = SystemProxyWatchdog::lease(runtimeDir);
        return now.ok() && now->token == original.token && now->owner == original.owner;
    };
    auto exited =
        SystemProxyWatchdog::waitForOwnerExit(original.owner, ready, isCurrent, stopDescriptor);
    if (!exited) return exited.takeError();
    // False means that the wait ended without a restore being due, so the settings are left as
    // they are.
    if (!*exited) return {};

    Status last;
    // Up to ten attempts with nine pauses of 200 ms, 1.8 seconds in all, plus up to two seconds
    // for the lock in each.
    for (int attempt = 0; attempt < 10; ++attempt) {
        if (attempt > 0) std::this_thread::sleep_for(std::chrono::milliseconds(200));
        last = SystemProxyWatchdog::withLock(runtimeDir, 2, [&]() -> Status {
            // Read again under the lock, since another instance may have cleaned up or taken over
            // in the meantime. A missing or different lease means there is nothing left to do,
            // which counts as success.
            auto current = SystemProxyWatchdog::lease(runtimeDir);
            if (!current) return {};
            if (current->token != original.token || current->owner != original.owner) return {};
            if (pathExists(SystemProxyWatchdog::backupURL(runtimeDir))) {
                if (Status restored =
                        disableLocked(runtimeDir, current->port, current->ownedPorts());
                    !restored)
                    return restored;
            }
            // Removed only after the restore succeeded; on a failure the lease stays, so the next
            // attempt still finds it.
            std::error_code ignored;
            std::filesystem::remove(SystemProxyWatchdog::leaseURL(runtimeDir), ignored);
            return {};
        });
        if (last) return {};
    }
    // All attempts failed: the last error is returned, and the backup is still there for a later
    // start to restore.
    return last;
}

}  // namespace tavrin::systemproxy
