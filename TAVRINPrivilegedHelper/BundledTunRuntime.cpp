/*
 * Runs one tunnel session as a child process group and lets a gate forward to it only while the
 * listener is proven to belong to that group. BundledTunRuntime::start isolates the configuration,
 * opens the gate, fills a private directory with verified executables and the configuration, and
 * then starts the child. Once the child is up, its group id goes into an atomic shared with
 * SessionListenerCheck, which refuses everything before that. A reader thread copies the child's
 * output into a bounded log. Stopping goes the other way: gate, process group, directory.
 */
#include "TAVRINPrivilegedHelper/BundledTunRuntime.hpp"

#include "TAVRINMacRoutingCore/text/Text.hpp"
#include "platform/proc/ProcNetTcp.hpp"
#include "platform/proc/ProcProcesses.hpp"
#include "platform/process/Process.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/pidfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

namespace tavrin::helper {

namespace {

// Both are copied into the session directory and verified, though start launches only the first
// itself.
constexpr std::array<const char*, 2> kExecutables = {"TAVRINService", "TAVRINCore"};

// A pidfd stays tied to one process, so the signal cannot reach a stranger that was given the same
// pid later.
int sendSignal(int pidfd, int sig) {
    return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0));
}

// The state letter and process group of /proc/<pid>/stat; the command may hold any bytes, so
// the fields are read after its last ')'.
std::optional<std::pair<char, pid_t>> stateAndGroup(const std::filesystem::path& statPath) {
    std::ifstream in(statPath);
    std::string line;
    if (!std::getline(in, line)) return std::nullopt;
    // For "42 (a) b) S 1 42" the last ')' leaves " S 1 42": state S, parent 1, group 42. Searching
    // for the first ')' would read "b" as the state.
    const auto close = line.rfind(')');
    if (close == std::string::npos) return std::nullopt;
    std::istringstream fields(line.substr(close + 1));
    char state = 0;
    long parent = 0;
    long group = 0;
    if (!(fields >> state >> parent >> group)) return std::nullopt;
    return std::make_pair(state, static_cast<pid_t>(group));
}

}  // namespace

// Keeps the newest bytes. With a capacity of 10, 8 bytes held and 5 arriving, the oldest 8 + 5 -
// 10 = 3 are dropped first. The erase count cannot exceed what is held, because a chunk that fills
// the log alone was handled above it.
void BoundedTunLog::append(std::string_view chunk) {
    std::lock_guard guard(lock_);
    if (chunk.size() >= capacity) {
        bytes_.assign(chunk.substr(chunk.size() - capacity));
        return;
    }
    if (bytes_.size() + chunk.size() > capacity)
        bytes_.erase(0, bytes_.size() + chunk.size() - capacity);
    bytes_.append(chunk);
}

// append cuts at byte positions, so the log may begin in the middle of a character. Such bytes
// come out as U+FFFD, while a U+FFFD the child really wrote is copied as it stands.
std::string BoundedTunLog::text() const {
    std::lock_guard guard(lock_);
    std::string out;
    out.reserve(bytes_.size());
    for (std::size_t pos = 0; pos < bytes_.size();) {
        const std::size_t start = pos;
        const char32_t c = text::decodeNext(bytes_, pos);
        if (c == 0xFFFD && bytes_.compare(start, pos - start, "\xEF\xBF\xBD") != 0)
            out += "\xEF\xBF\xBD";
        else
            out.append(bytes_, start, pos - start);
    }
    return out;
}

bool processGroupHasMembers(pid_t group, const std::filesystem::path& procRoot) {
    if (group <= 0) return false;
    for (pid_t pid : platform::proc::processIDs(procRoot)) {
        const auto found = stateAndGroup(procRoot / std::to_string(pid) / "stat");
        // Zombies and dead processes do not count. The leader stays an unreaped zombie until stop
        // collects it, and counting it would keep waitUntilGone waiting to its limit.
        if (found && found->second == group && found->first != 'Z' && found->first != 'X')
            return true;
    }
    return false;
}

// These settings override the caller's: start takes both output pipes, and signalAll relies on the
// child leading its own group.
OwnedTunProcess::OwnedTunProcess(platform::ProcessOptions options, Timing timing)
    : options_(std::move(options)), timing_(timing) {
    options_.standardInput = platform::StdioMode::null;
    options_.standardOutput = platform::StdioMode::pipe;
    options_.standardError = platform::StdioMode::pipe;
    options_.ownProcessGroup = true;
}

// closeOutput runs even when stop fails, because destroying a thread that is still joinable ends
// the program.
OwnedTunProcess::~OwnedTunProcess() {
    if (started_ && !stopped_) (void)stop();
    closeOutput();
}

Status OwnedTunProcess::start() {
    if (started_) return {};
    auto spawned = platform::Process::spawn(options_);
    if (!spawned) return spawned.takeError();
    platform::UniqueFd out = spawned->takeStandardOutput();
    platform::UniqueFd err = spawned->takeStandardError();
    auto released = spawned->release();
    if (!released) return makeError(TunHelperError::stopFailed);
    pid_ = released->pid;
    pidfd_ = std::move(released->pidfd);
    // Set before the group check below, so that when start fails there, stop and the destructor
    // still end and reap the child.
    started_ = true;

    int wake[2] = {-1, -1};
    // Closing the write end wakes the reader: poll then reports a hangup on the read end the
    // thread owns. If the pipe cannot be made, the read end stays -1, which poll passes over.
    if (::pipe2(wake, O_CLOEXEC) == 0) wake_ = platform::UniqueFd(wake[1]);
    // The thread owns its descriptors and its own copy of the log handle, and touches no member of
    // this object.
    reader_ = std::thread([log = log_, out = std::move(out), err = std::move(err),
                           stopFd = platform::UniqueFd(wake[0])]() mutable {
        std::array<char, 8192> buffer{};
        while (out || err) {
            // A stream that has ended gives -1 here, so poll ignores it while the other is still
            // read.
            pollfd fds[3] = {
                {out.get(), POLLIN, 0}, {err.get(), POLLIN, 0}, {stopFd.get(), POLLIN, 0}};
            if (::poll(fds, 3, -1) < 0) {
                if (errno == EINTR) continue;
                return;
            }
            // Looked at before the streams: once woken, the thread leaves without draining what is
            // still in the pipes.
            if (fds[2].revents != 0) return;
            for (auto* stream : {&out, &err}) {
                const auto& pfd = stream == &out ? fds[0] : fds[1];
                if (!*stream || pfd.revents == 0) continue;
                const ssize_t got = ::read(stream->get(), buffer.data(), buffer.size());
                if (got < 0 && errno == EINTR) continue;
                // End of file and read errors both close this stream; the loop ends when both are
                // closed.
                if (got <= 0) {
                    stream->reset();
                    continue;
                }
                log->append({buffer.data(), static_cast<std::size_t>(got)});
            }
        }
    });

    // The group id is recorded only when the child is confirmed as its leader, since signalAll
    // sends to the whole group.
    if (::getpgid(pid_) == pid_) {
        group_ = pid_;
        return {};
    }
    // A child that has already exited still counts as started; isRunning tells the caller that
    // nothing is left.
    if (leaderExited()) return {};
    (void)sendSignal(pidfd_.get(), SIGTERM);
    return makeError(TunHelperError::stopFailed);
}

// WNOWAIT leaves the child unreaped, so its pid and group id stay reserved. With WNOHANG a child
// still running gives success with si_pid at 0, which is why info starts zeroed. A failing waitid
// is taken as exited.
bool OwnedTunProcess::leaderExited() const {
    if (!pidfd_) return true;
    siginfo_t info{};
    if (::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd_.get()), &info,
                 WEXITED | WNOHANG | WNOWAIT) != 0) {
        return true;
    }
    return info.si_pid != 0;
}

// The leader may end before processes it started, so the group is searched once the leader is
// gone.
bool OwnedTunProcess::isRunning() const {
    if (!started_ || stopped_) return false;
    if (!leaderExited()) return true;
    return processGroupHasMembers(group_.load());
}

void OwnedTunProcess::signalAll(int sig) const {
    // The leader is not reaped yet, so its pid still names only this group.
    if (group_.load() > 0) ::kill(-group_.load(), sig);
    // Reaches the leader even when no group was recorded; otherwise the leader may get the signal
    // twice.
    if (pidfd_) (void)sendSignal(pidfd_.get(), sig);
}

// The state is checked before the deadline, so even a limit of zero gets one look.
bool OwnedTunProcess::waitUntilGone(std::chrono::milliseconds limit) const {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (isRunning()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(timing_.poll);
    }
    return true;
}

// Waits up to one grace period after SIGTERM and another after SIGKILL. If members remain,
// stopped_ stays false and nothing is reaped, so the group id is still valid and stop can be
// called again.
Status OwnedTunProcess::stop() {
    if (!started_ || stopped_) return {};
    if (isRunning()) {
        signalAll(SIGTERM);
        // A suspended process acts on the pending SIGTERM only once it is continued.
        signalAll(SIGCONT);
        if (!waitUntilGone(timing_.grace)) {
            signalAll(SIGKILL);
            if (!waitUntilGone(timing_.grace)) return makeError(TunHelperError::stopFailed);
        }
    }
    // Now the group is empty: reap the leader and never use its group id again.
    siginfo_t info{};
    ::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd_.get()), &info, WEXITED);
    // After the reap the kernel may give this number to another process; zero makes signalAll skip
    // the group and processGroupHasMembers answer false.
    group_ = 0;
    pidfd_.reset();
    closeOutput();
    stopped_ = true;
    return {};
}

// The wake end must close before the join, or a reader waiting in poll might not return. The
// joinable check lets both stop and the destructor call this.
void OwnedTunProcess::closeOutput() {
    wake_.reset();
    if (reader_.joinable()) reader_.join();
}

// An empty set means the kernel answered that nobody listens; no value means the question could
// not be settled, and the caller then falls back to the proc tables.
std::optional<std::set<std::uint64_t>> loopbackListenerInodes(std::uint16_t port) {
    // The kernel's socket diagnostics look up the one socket a connection to 127.0.0.1 at the
    // port would reach, however many connections the machine has open.
    platform::UniqueFd fd(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
    if (!fd) return std::nullopt;
    struct {
        nlmsghdr header;
        inet_diag_req_v2 request;
    } message{};
    message.header.nlmsg_len = sizeof message;
    message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    message.header.nlmsg_flags = NLM_F_REQUEST;
    message.request.sdiag_family = AF_INET;
    message.request.sdiag_protocol = IPPROTO_TCP;
    // The field is a bit mask of states: TCP_LISTEN is 10, so this is bit 10, 0x400.
    message.request.idiag_states = 1u << TCP_LISTEN;
    message.request.id.idiag_sport = htons(port);
    message.request.id.idiag_src[0] = htonl(INADDR_LOOPBACK);
    // The no-cookie value matches whichever socket has this address and port; another value would
    // have to equal the kernel's cookie for the socket.
    message.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    message.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    if (::send(fd.get(), &message, sizeof message, 0) < 0) return std::nullopt;
    alignas(nlmsghdr) char buffer[8192];
    // The request has no dump flag, so one reply is expected and one receive is enough. The
    // lengths are checked before each cast reads past the header.
    const ssize_t got = ::recv(fd.get(), buffer, sizeof buffer, 0);
    if (got < static_cast<ssize_t>(sizeof(nlmsghdr))) return std::nullopt;
    const auto* header = reinterpret_cast<const nlmsghdr*>(buffer);
    if (header->nlmsg_len > static_cast<std::size_t>(got)) return std::nullopt;
    if (header->nlmsg_type == NLMSG_ERROR) {
        if (header->nlmsg_len < sizeof(nlmsghdr) + sizeof(nlmsgerr)) return std::nullopt;
        const auto* error = reinterpret_cast<const nlmsgerr*>(buffer + sizeof(nlmsghdr));
        // Nobody listens there.
        if (error->error == -ENOENT) return std::set<std::uint64_t>{};
        return std::nullopt;
    }
    if (header->nlmsg_type != SOCK_DIAG_BY_FAMILY ||
        header->nlmsg_len < sizeof(nlmsghdr) + sizeof(inet_diag_msg)) {
        return std::nullopt;
    }
    const auto* socket = reinterpret_cast<const inet_diag_msg*>(buffer + sizeof(nlmsghdr));
    // The state is checked again in the answer, so a socket that does not listen counts as no
    // listener.
    if (socket->idiag_state != TCP_LISTEN) return std::set<std::uint64_t>{};
    return std::set<std::uint64_t>{socket->idiag_inode};
}

// True only when each listener found has known holders and all of them are in the session's group.
// For session 500, holders 500 and 512 pass if both are in group 500; one holder in another group
// refuses the port.
bool SessionListenerCheck::operator()(std::uint16_t port) {
    const pid_t session = group_->load();
    if (session <= 0) return false;
    std::set<std::uint64_t> inodes;
    if (auto found = loopbackListenerInodes(port)) {
        inodes = std::move(*found);
    } else {
        for (const auto& socket : platform::proc::listeningSockets(procRoot_)) {
            // The fallback counts only IPv4 listeners bound to exactly 127.0.0.1.
            if (!socket.ipv6 && socket.address == "127.0.0.1" && socket.port == port)
                inodes.insert(socket.inode);
        }
    }
    if (inodes.empty()) return false;
    std::lock_guard guard(lock_);
    // A single inode that passed the last full check is accepted without searching for its holders
    // again.
    if (inodes.size() == 1 && *inodes.begin() == proven_) return true;
    const auto owners = platform::proc::socketOwners(inodes, procRoot_);
    for (std::uint64_t inode : inodes) {
        const auto found = owners.find(inode);
        // A socket nobody visible holds is nobody's we can vouch for.
        if (found == owners.end() || found->second.empty()) return false;
        for (pid_t owner : found->second) {
            if (::getpgid(owner) != session) return false;
        }
    }
    // Zero stands for nothing remembered, as when several listeners passed together.
    proven_ = inodes.size() == 1 ? *inodes.begin() : 0;
    return true;
}

// Checks the executable and each folder above it, the root folder included: owned by root, and not
// writable by group or others. Mode 0755 passes, 0775 fails on its group write bit. lstat judges a
// link itself rather than its target.
Result<std::filesystem::path> bundledResources() {
    std::error_code ec;
    const auto executable = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return makeError(TunHelperError::invalidBundle);
    // Only root may change the files a session copies and runs as root, or any folder on the
    // way to them.
    for (auto path = executable;; path = path.parent_path()) {
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0 || st.st_uid != 0 || (st.st_mode & 022) != 0)
            return makeError(TunHelperError::invalidBundle);
        if (path == path.root_path() || path.parent_path() == path) break;
    }
    if (executable.filename() != "TAVRINPrivilegedHelper")
        return makeError(TunHelperError::invalidBundle);
    return executable.parent_path();
}

// On failure the gate is closed and the directory removed, unless the child still runs. A caller
// that gets a runtime back owns a started session, whose listener the gate checks for each port it
// asks about.
Result<std::unique_ptr<BundledTunRuntime>> BundledTunRuntime::start(std::string_view configuration,
                                                                    const TunRuntimeSetup& setup) {
    auto isolation = TunControllerIsolation::isolate(configuration);
    if (!isolation) return isolation.takeError();

    std::unique_ptr<BundledTunRuntime> runtime(new BundledTunRuntime());
    // The gate forwards only to a listener in the session's own process group.
    auto group = std::make_shared<std::atomic<pid_t>>(0);
    auto upstreamCheck = std::make_shared<SessionListenerCheck>(group);
    auto gate = ControllerGate::open(
        *isolation, [upstreamCheck](std::uint16_t port) { return (*upstreamCheck)(port); });
    if (!gate) return gate.takeError();
    runtime->gate_ = std::move(*gate);

    auto directory = PrivateTunDirectory::create(setup.stateParent, 0);
    if (!directory) {
        runtime->gate_->close();
        return directory.takeError();
    }
    runtime->directory_ = std::move(*directory);
    const auto& dir = runtime->directory_->path();

    auto fail = [&](Error error) -> Result<std::unique_ptr<BundledTunRuntime>> {
        runtime->gate_->close();
        if (runtime->child_) (void)runtime->child_->stop();
        // A child that could not be stopped keeps its directory, because it is still running from
        // it.
        if (!runtime->child_ || !runtime->child_->isRunning()) (void)runtime->directory_->remove();
        return error;
    };

    platform::ProcessOptions options;
    options.executable = (dir / "TAVRINService").string();
    options.arguments = {
        "--parent-pid", std::to_string(::getpid()),
        "-d",           dir.string(),
        "-f",           (dir / std::string(PrivateTunDirectory::configurationName)).string()};
    options.workingDirectory = dir.string();
    // The child gets exactly these variables; nothing is inherited from the helper's own
    // environment.
    std::map<std::string, std::string> environment = {{"PATH", "/usr/bin:/bin:/usr/sbin:/sbin"},
                                                      {"HOME", dir.string()},
                                                      {"TMPDIR", dir.string()},
                                                      {"LANG", "en_US.UTF-8"}};
    if (!setup.serviceRootDirectory.empty())
        environment.emplace("TAVRIN_DEV_SERVICE_ROOT_DIR", setup.serviceRootDirectory.string());
    options.environment = platform::ProcessEnvironment::exactly(environment);
    runtime->child_ = std::make_unique<OwnedTunProcess>(std::move(options), setup.timing);

    for (const char* name : kExecutables) {
        // The copy in the private directory is what gets verified, not the source, so the check
        // covers the very file that will run.
        auto copy = runtime->directory_->copyBundledExecutable(setup.resources / name, name);
        if (!copy) return fail(copy.takeError());
        if (!setup.manifest) return fail(makeError(TunHelperError::invalidBundle));
        auto verified = privileged::verifyExecutable(*copy, {0, name, setup.manifest});
        if (!verified) return fail(verified.takeError());
    }
    // The isolated configuration is written, not the text the caller passed in.
    if (auto written = runtime->directory_->writeConfiguration(isolation->configuration); !written)
        return fail(written.takeError());
    if (auto started = runtime->child_->start(); !started) return fail(started.takeError());
    // From here the listener check can succeed. A group of zero, left by a child that exited at
    // once, keeps it refusing.
    group->store(runtime->child_->group());
    return runtime;
}

// gate_ is still null when opening the gate failed. The child is stopped by its own destructor.
BundledTunRuntime::~BundledTunRuntime() {
    if (gate_) gate_->close();
}

// The gate closes first so that nothing is forwarded to a session being ended. If the child will
// not stop, the directory stays and the error is returned.
Status BundledTunRuntime::stop() {
    gate_->close();
    if (auto stopped = child_->stop(); !stopped) return stopped;
    return directory_->remove();
}

}  // namespace tavrin::helper
