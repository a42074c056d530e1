#pragma once
#include "TAVRINMacRoutingCore/common/Result.hpp"
#include "TAVRINPrivilegedHelper/ControllerGate.hpp"
#include "TAVRINPrivilegedHelper/PrivateTunDirectory.hpp"
#include "TAVRINPrivilegedHelper/TunHelperError.hpp"
#include "TAVRINPrivilegedProtocol/PrivilegedTunCodeIdentity.hpp"
#include "platform/process/ProcessOptions.hpp"
#include "platform/process/UniqueFd.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>

namespace tavrin::helper {

// The newest 64 KiB of a child's output.
class BoundedTunLog {
public:
    static constexpr std::size_t capacity = 65'536;
    void append(std::string_view chunk);
    // The kept bytes, every invalid UTF-8 sequence shown as U+FFFD.
    std::string text() const;

private:
    mutable std::mutex lock_;
    std::string bytes_;
};

// Whether any process other than a zombie has the process group id group.
bool processGroupHasMembers(pid_t group, const std::filesystem::path& procRoot = "/proc");

// How long a stop waits after SIGTERM and again after SIGKILL, and how often it looks.
struct TunStopTiming {
    std::chrono::milliseconds grace{2500};
    std::chrono::milliseconds poll{10};
};

// One started child, the leader of its own process group. The leader is reaped only once its
// whole group is gone, so the group id can never name another group while it is signalled;
// the leader itself is signalled through its pidfd.
class OwnedTunProcess final : public TunRuntime {
public:
    using Timing = TunStopTiming;

    explicit OwnedTunProcess(platform::ProcessOptions options, Timing timing = {});
    ~OwnedTunProcess() override;

    Status start();
    std::int32_t pid() const override { return pid_; }
    bool isRunning() const override;
    std::string log() const override { return log_->text(); }
    Status stop() override;
    // The process group while the leader is unreaped; 0 after.
    pid_t group() const { return group_.load(); }

private:
    bool leaderExited() const;
    void signalAll(int sig) const;
    bool waitUntilGone(std::chrono::milliseconds limit) const;
    void closeOutput();

    platform::ProcessOptions options_;
    Timing timing_;
    std::shared_ptr<BoundedTunLog> log_ = std::make_shared<BoundedTunLog>();
    pid_t pid_ = 0;
    platform::UniqueFd pidfd_;
    mutable std::atomic<pid_t> group_{0};
    std::thread reader_;
    platform::UniqueFd wake_;  // write end: closing it ends the reader
    bool started_ = false;
    bool stopped_ = false;
};

// The inode of the listening socket a connection to 127.0.0.1 at the port would reach in this
// network namespace (none when nobody listens); nothing when the kernel cannot be asked.
std::optional<std::set<std::uint64_t>> loopbackListenerInodes(std::uint16_t port);

// Whether the listener on 127.0.0.1 at a port is held only by the session's process group, so
// that the private secret never goes to a process that took the port first. A listener once
// proved is remembered by its socket's inode: a request then costs one read of the socket table.
class SessionListenerCheck {
public:
    explicit SessionListenerCheck(std::shared_ptr<std::atomic<pid_t>> group,
                                  std::filesystem::path procRoot = "/proc")
        : group_(std::move(group)), procRoot_(std::move(procRoot)) {}
    bool operator()(std::uint16_t port);

private:
    std::shared_ptr<std::atomic<pid_t>> group_;
    std::filesystem::path procRoot_;
    std::mutex lock_;
    std::uint64_t proven_ = 0;
};

// Where a session's runtime comes from and lives.
struct TunRuntimeSetup {
    std::filesystem::path resources;  // the folder holding TAVRINService and TAVRINCore
    std::filesystem::path stateParent = PrivateTunDirectory::defaultParent();
    // Development builds: the service keeps its root copies here instead of its own default.
    std::filesystem::path serviceRootDirectory;
    const privileged::ExecutableManifest* manifest = nullptr;
    OwnedTunProcess::Timing timing;
};

// A session: the controller gate, the private folder with root-owned copies of the service and
// core, and the service running from there.
class BundledTunRuntime final : public TunRuntime {
public:
    static Result<std::unique_ptr<BundledTunRuntime>> start(std::string_view configuration,
                                                            const TunRuntimeSetup& setup);
    ~BundledTunRuntime() override;

    std::int32_t pid() const override { return child_->pid(); }
    bool isRunning() const override { return child_->isRunning(); }
    std::string log() const override { return child_->log(); }
    Status stop() override;
    const std::filesystem::path& directory() const { return directory_->path(); }

private:
    BundledTunRuntime() = default;
    std::unique_ptr<ControllerGate> gate_;
    std::optional<PrivateTunDirectory> directory_;
    std::unique_ptr<OwnedTunProcess> child_;
};

// The folder of the running executable, when it and every folder up to / are root-owned and
// writable by no one else; invalidBundle otherwise.
Result<std::filesystem::path> bundledResources();

}  // namespace tavrin::helper
