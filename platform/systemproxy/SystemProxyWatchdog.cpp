#include "platform/systemproxy/SystemProxyWatchdog.hpp"

#include "TAVRINMacRoutingCore/crypto/Crypto.hpp"
#include "TAVRINMacRoutingCore/files/AtomicFileWriter.hpp"
#include "platform/proc/ProcessIdentity.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <string_view>
#include <thread>

namespace tavrin::platform {
namespace {

thread_local std::optional<int> heldLockDescriptor;

constexpr std::size_t maximumLeaseSize = 64 * 1024;

// "name.json" of the session's scope: "name<scope>.json".
std::string scoped(std::string_view name) {
    const std::string_view stem = name.substr(0, name.size() - std::string_view(".json").size());
    return std::string(stem) + SystemProxyWatchdog::sessionScope() + ".json";
}

int pidfdOpen(pid_t pid) {
    return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
}

}  // namespace

Status SystemProxyWatchdog::withLock(const std::filesystem::path& directory, double timeoutSeconds,
                                     const std::function<Status()>& body) {
    const std::filesystem::path path = directory / std::string(systemproxyfiles::lock);
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return posixError(errno);
    using Clock = std::chrono::steady_clock;
    const double bounded = timeoutSeconds > 0 ? std::min(timeoutSeconds, 1e6) : 0;
    const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                             std::chrono::duration<double>(bounded));
    for (;;) {
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0) break;
        const int error = errno;
        if (error != EWOULDBLOCK && error != EINTR) {
            ::close(fd);
            return posixError(error);
        }
        if (Clock::now() >= deadline) {
            ::close(fd);
            return posixError(ETIMEDOUT);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    const std::optional<int> previous = heldLockDescriptor;
    heldLockDescriptor = fd;
    Status result = body();
    heldLockDescriptor = previous;
    ::flock(fd, LOCK_UN);
    ::close(fd);
    return result;
}

std::optional<int> SystemProxyWatchdog::inheritedLockDescriptor() {
    return heldLockDescriptor;
}

std::string SystemProxyWatchdog::sessionScope() {
    const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    if (!address || !*address) return {};
    if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && *runtime) {
        if (std::string_view(address) == "unix:path=" + std::string(runtime) + "/bus") return {};
    }
    return "-" + crypto::sha256Hex(address).substr(0, 16);
}

std::filesystem::path SystemProxyWatchdog::leaseURL(const std::filesystem::path& directory) {
    return directory / scoped(systemproxyfiles::lease);
}

std::filesystem::path SystemProxyWatchdog::readyURL(const std::filesystem::path& directory,
                                                    const std::string& token) {
    return directory / (std::string(systemproxyfiles::readyPrefix) + token);
}

std::filesystem::path SystemProxyWatchdog::backupURL(const std::filesystem::path& directory) {
    return directory / scoped(systemproxyfiles::backup);
}

Result<SystemProxyWatchdogLease> SystemProxyWatchdog::lease(
    const std::filesystem::path& directory) {
    const auto path = leaseURL(directory);
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return posixError(errno);
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) ||
        static_cast<std::size_t>(st.st_size) > maximumLeaseSize) {
        ::close(fd);
        return posixError(EINVAL);
    }
    std::string text;
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            const int error = errno;
            ::close(fd);
            return posixError(error);
        }
        if (n == 0) break;
        text.append(buffer, static_cast<std::size_t>(n));
        if (text.size() > maximumLeaseSize) {
            ::close(fd);
            return posixError(EINVAL);
        }
    }
    ::close(fd);
    return SystemProxyWatchdogLease::fromJSONText(text);
}

Status SystemProxyWatchdog::save(const SystemProxyWatchdogLease& lease,
                                 const std::filesystem::path& directory) {
    return files::AtomicFileWriter::write(leaseURL(directory), lease.toJSONText(), 0600);
}

Result<bool> SystemProxyWatchdog::waitForOwnerExit(const AppUpdateProcessIdentity& owner,
                                                   const std::function<Status()>& ready,
                                                   const std::function<bool()>& isCurrent,
                                                   int stopDescriptor) {
    if (!isCurrent()) return false;
    if (!proc::matchesRunningProcess(owner)) return true;
    const int pidfd = pidfdOpen(owner.processID);
    const int openError = errno;
    // The owner may have exited, and its pid been reused, before the pidfd took hold.
    const bool stillRunning = proc::matchesRunningProcess(owner);
    if (pidfd < 0) {
        if (stillRunning) return posixError(openError);
        return true;
    }
    if (!stillRunning) {
        ::close(pidfd);
        return true;
    }
    if (Status status = ready(); !status) {
        ::close(pidfd);
        return status.takeError();
    }
    for (;;) {
        if (!isCurrent()) {
            ::close(pidfd);
            return false;
        }
        pollfd entries[2] = {{pidfd, POLLIN, 0}, {stopDescriptor, POLLIN, 0}};
        const int n = ::poll(entries, stopDescriptor >= 0 ? 2 : 1, 1000);
        if (n > 0) {
            ::close(pidfd);
            return true;
        }
        if (n < 0 && errno != EINTR) {
            const int error = errno;
            ::close(pidfd);
            return posixError(error);
        }
    }
}

}  // namespace tavrin::platform
