/*
 * Decides from /proc, trial binds and small files which processes are the system's own service and
 * core, who holds a runtime port, and whether a pid may be signalled. The ownership test is the
 * centre: the argument check completes the process check, on which listener classification, the
 * search for hidden holders and signalling all rest. Nothing is cached between calls, so an answer
 * can be out of date by the time the caller acts on it; signalIfOwned closes that gap by holding a
 * pidfd. Processes, files and sockets that cannot be read count as not owned, absent or not
 * bindable.
 */
#include "TAVRINMac/runtime/RuntimeProcesses.hpp"

#include "TAVRINMacRoutingCore/files/AtomicFileWriter.hpp"
#include "TAVRINMacRoutingCore/localization/AppLanguageLocalization.hpp"
#include "TAVRINMacRoutingCore/localization/UserTexts.hpp"
#include "platform/proc/ProcFS.hpp"
#include "platform/proc/ProcProcesses.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <set>
#include <thread>

namespace tavrin::runtime {
namespace fs = std::filesystem;
namespace {

bool startsWith(std::string_view s, std::string_view prefix) {
    return s.size() >= prefix.size() && s.substr(0, prefix.size()) == prefix;
}

bool endsWith(std::string_view s, std::string_view suffix) {
    return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

}  // namespace

fs::path standardizedPath(const fs::path& path) {
    std::error_code ec;
    auto canonical = fs::weakly_canonical(path, ec);
    return ec ? path.lexically_normal() : canonical;
}

bool isOwnedServiceArguments(const std::vector<std::string>& arguments,
                             const RuntimeOwnedFolders& folders) {
    // Without a known executable folder nothing can be proved ours, so the answer is no.
    if (!folders.executableDirectory || arguments.empty()) return false;
    // Only the folders are resolved here; the arguments are compared as spelled, so they must
    // already carry the resolved paths.
    const fs::path exeDir = standardizedPath(*folders.executableDirectory);
    const std::string config = standardizedPath(folders.configDirectory).string();
    const std::string program = arguments[0];
    if (program == (exeDir / "TAVRINService").string()) {
        if (arguments.size() != 3 || arguments[1] != "-f") return false;
        // The candidate counts too, because a start launches the service on that copy and renames
        // it to the active name only once the service is up.
        const std::string active = config + "/TAVRINService.yaml";
        return arguments[2] == active || arguments[2] == active + ".candidate";
    }
    if (program == (exeDir / "TAVRINCore").string()) {
        if (arguments.size() != 5 || arguments[1] != "-f" || arguments[3] != "-d" ||
            arguments[4] != config)
            return false;
        const std::string& copy = arguments[2];
        const std::string prefix = config + "/.tavrin-core-";
        // The 5 is the length of ".yaml": at least one character must stand between prefix and
        // suffix, so ".tavrin-core-7.yaml" passes and ".tavrin-core-.yaml" does not. The search
        // for a slash after the prefix keeps the copy directly in the config folder, so
        // ".tavrin-core-a/b.yaml" fails.
        return startsWith(copy, prefix) && endsWith(copy, ".yaml") &&
               copy.size() > prefix.size() + 5 &&
               copy.find('/', prefix.size()) == std::string::npos;
    }
    return false;
}

bool isOwnedServiceProcess(pid_t pid, const RuntimeOwnedFolders& folders) {
    // Pid 1 is init, and zero or negative numbers name process groups to kill(), so none of them
    // may ever pass as a service.
    if (pid <= 1 || !folders.executableDirectory) return false;
    const auto exe = platform::proc::executablePath(pid);
    if (!exe) return false;
    const fs::path exeDir = standardizedPath(*folders.executableDirectory);
    // The executable is tested before the arguments because a process chooses its own argv, while
    // the kernel sets the exe link.
    if (fs::path(*exe) != exeDir / "TAVRINService" && fs::path(*exe) != exeDir / "TAVRINCore")
        return false;
    const auto arguments = platform::proc::arguments(pid);
    return arguments && isOwnedServiceArguments(*arguments, folders);
}

RuntimePortListenerKind classifyListener(const RuntimePortListener& listener,
                                         const RuntimeOwnedFolders& folders) {
    // A listener whose holder is not visible carries pid 0 and cannot be tested further.
    if (listener.pid <= 0) return RuntimePortListenerKind::unknown;
    if (isOwnedServiceProcess(listener.pid, folders)) return RuntimePortListenerKind::tavrinService;
    // No command line, for instance because the process has just exited, is too little to call the
    // holder foreign.
    return listener.command.empty() ? RuntimePortListenerKind::unknown
                                    : RuntimePortListenerKind::foreign;
}

namespace {

bool bindLoopback(int port, bool reuse) {
    // The range check must come before the cast to 16 bits below, where 65537 would turn into port
    // 1.
    if (port <= 0 || port > 65535) return false;
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    const int one = 1;
    // Address reuse has to be set before bind to have an effect on it.
    if (reuse) ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // With address reuse, bind alone can succeed beside another bound socket that does not listen
    // yet, so listen completes the test. Nothing is accepted, and the close that follows frees the
    // port for the real listener; another process may take it in between.
    const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                       (!reuse || ::listen(fd, 1) == 0);
    ::close(fd);
    return bound;
}

}  // namespace

bool canBindLoopback(int port) {
    return bindLoopback(port, false);
}

bool canListenLoopback(int port) {
    return bindLoopback(port, true);
}

std::vector<RuntimePortListener> listenersOn(const std::vector<int>& ports,
                                             const RuntimeOwnedFolders& folders) {
    std::vector<int> wanted;
    for (const int port : ports) {
        // Repeated ports are asked for once, in the order given: {9090, 0, 9090} becomes {9090}.
        if (port > 0 && std::find(wanted.begin(), wanted.end(), port) == wanted.end())
            wanted.push_back(port);
    }
    std::vector<RuntimePortListener> out;
    if (wanted.empty()) return out;
    std::set<int> seen;
    for (const auto& socket : platform::proc::tcpListeners(wanted)) {
        RuntimePortListener listener{socket.port, socket.pid, {}};
        if (socket.pid > 0) listener.command = platform::proc::commandLine(socket.pid).value_or("");
        // Two sockets of one process on the same port give equal records, of which one is kept.
        if (std::find(out.begin(), out.end(), listener) == out.end()) out.push_back(listener);
        // A socket without a visible holder marks its port as seen too, so it does not set off the
        // walk below.
        seen.insert(socket.port);
    }
    // A port that cannot be bound while nothing visible listens on it: a process /proc hides
    // (or a socket in another state) holds it; own processes of the table are named then. The
    // test binds as the core does (address reuse), so the connections that every stop leaves
    // closing on the controller port neither look like a hidden holder nor cost a walk of
    // every process.
    const bool hidden = std::any_of(wanted.begin(), wanted.end(), [&](int port) {
        return !seen.count(port) && !canListenLoopback(port);
    });
    if (hidden) {
        if (DIR* dir = ::opendir("/proc")) {
            while (const dirent* entry = ::readdir(dir)) {
                const auto pid = platform::proc::parsePID(entry->d_name);
                if (!pid || !isOwnedServiceProcess(*pid, folders)) continue;
                // The walk cannot tell which port the process holds, hence port 0. Processes that
                // are not ours are left out, so the result can still be empty although a port is
                // blocked.
                out.push_back({0, *pid, platform::proc::commandLine(*pid).value_or("")});
            }
            ::closedir(dir);
        }
    }
    return out;
}

std::string blockingMessage(const RuntimePortListener& listener, int controllerPort,
                            std::string_view language) {
    std::string name;
    if (!listener.command.empty()) {
        // The program is the text up to the first space, without its folders: "/usr/bin/nginx -g
        // x" gives "nginx".
        const auto first = listener.command.substr(0, listener.command.find(' '));
        name = fs::path(first).filename().string();
    }
    // Falls back to the pid, as in "PID 412", and to "?" when that is unknown as well.
    if (name.empty()) name = listener.pid > 0 ? "PID " + std::to_string(listener.pid) : "?";
    const std::string port = std::to_string(listener.port);
    const bool controller = listener.port == controllerPort;
    const std::string which = controller
                                  ? localizedText(language, UserText::runtimeControllerPortName)
                                  : localizedText(language, UserText::runtimeProxyPortName);
    return localizedText(language, UserText::runtimePortBlockedBy,
                         {{"program", name}, {"portName", which}, {"port", port}});
}

bool waitUntilBindable(const std::vector<int>& ports, std::chrono::milliseconds timeout,
                       std::chrono::milliseconds pollInterval) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        // The ports are tested before the clock is read, so a zero time-out still gets one try,
        // and the last sleep is followed by a final test. The call can therefore outlast the
        // time-out by about one poll interval. An empty list succeeds at once.
        if (std::all_of(ports.begin(), ports.end(), canListenLoopback)) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(pollInterval);
    }
}

std::optional<int> selectControllerPort(int preferred, const std::vector<int>& candidates,
                                        const std::function<bool(int)>& isBindable) {
    // A preferred port outside the candidates is ignored. With 9090 preferred among {9090, 9091}
    // and taken, the loop skips it without a second test and returns 9091 if that is free.
    if (std::find(candidates.begin(), candidates.end(), preferred) != candidates.end() &&
        isBindable(preferred))
        return preferred;
    for (const int port : candidates) {
        if (port != preferred && isBindable(port)) return port;
    }
    return std::nullopt;
}

std::optional<pid_t> readPIDFile(const fs::path& path) {
    // O_NOFOLLOW refuses a symbolic link, and O_NONBLOCK keeps the open from hanging on a FIFO
    // that has no writer.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return std::nullopt;
    struct stat info {};
    char buffer[32];
    ssize_t n = -1;
    // The checks run on the open descriptor, not on the path, so the file tested is the file read.
    if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_uid == ::geteuid() &&
        info.st_size < static_cast<off_t>(sizeof buffer))
        n = ::read(fd, buffer, sizeof buffer);
    ::close(fd);
    // The read asks for all 32 bytes although at most 31 are allowed: a full buffer means the file
    // grew after fstat, and its number may be cut short.
    if (n <= 0 || n >= static_cast<ssize_t>(sizeof buffer)) return std::nullopt;
    return platform::proc::parsePID(std::string_view(buffer, static_cast<std::size_t>(n)));
}

fs::path serviceProcessRecordPath(const fs::path& supportDirectory) {
    return supportDirectory / "TAVRINService.process-v1.json";
}

void writeServiceProcessRecord(const fs::path& supportDirectory, pid_t pid) {
    const auto started = platform::proc::startTime(pid);
    // A record without a start time could not tell a reused pid apart, so none is written and an
    // earlier record stays as it is.
    if (!started) return;
    const boost::json::object record{{"pid", pid}, {"startTime", *started}};
    (void)files::AtomicFileWriter::writeWithoutSync(serviceProcessRecordPath(supportDirectory),
                                                    boost::json::serialize(record));
}

std::optional<ServiceProcessRecord> readServiceProcessRecord(const fs::path& supportDirectory) {
    const fs::path path = serviceProcessRecordPath(supportDirectory);
    std::error_code ec;
    const auto status = fs::symlink_status(path, ec);
    // symlink_status does not follow a link, so a link is refused as not regular. When file_size
    // fails it returns the largest value, which the limit of 256 rejects as well.
    if (ec || !fs::is_regular_file(status) || fs::file_size(path, ec) > 256) return std::nullopt;
    auto text = files::readFile(path);
    if (!text) return std::nullopt;
    boost::system::error_code parseError;
    const auto value = boost::json::parse(*text, parseError);
    if (parseError || !value.is_object()) return std::nullopt;
    const auto* pid = value.as_object().if_contains("pid");
    const auto* start = value.as_object().if_contains("startTime");
    // The parser yields a signed integer for numbers that fit one and an unsigned one only beyond
    // that, so a start time written as unsigned usually comes back signed.
    if (!pid || !start || !pid->is_int64() || !(start->is_uint64() || start->is_int64()))
        return std::nullopt;
    ServiceProcessRecord record;
    record.pid = static_cast<pid_t>(pid->as_int64());
    record.startTime =
        start->is_uint64() ? start->as_uint64() : static_cast<std::uint64_t>(start->as_int64());
    return record;
}

bool signalIfOwned(pid_t pid, int signal, const RuntimeOwnedFolders& folders) {
    if (pid <= 1) return false;
    // The pidfd must be opened before the tests: it stays tied to this process, so if the process
    // exits and its number is reused, the send fails instead of reaching the newcomer.
    const long fd = ::syscall(SYS_pidfd_open, pid, 0);
    if (fd < 0) return false;
    const int pidfd = static_cast<int>(fd);
    bool sent = false;
    // A record of this pid with another start time names an earlier run: a reused pid.
    const auto record = readServiceProcessRecord(folders.configDirectory);
    // A start time that cannot be read also differs from the recorded one and blocks the signal.
    // With no record, or one for another pid, the ownership test decides alone.
    const bool reused = record && record->pid == pid &&
                        platform::proc::startTime(pid) != std::optional(record->startTime);
    if (!reused && isOwnedServiceProcess(pid, folders))
        sent = ::syscall(SYS_pidfd_send_signal, pidfd, signal, nullptr, 0) == 0;
    ::close(pidfd);
    return sent;
}

void sweepConfigurationCopies(const fs::path& supportDirectory) {
    DIR* dir = ::opendir(supportDirectory.c_str());
    if (!dir) return;
    // The descriptor belongs to the directory stream and is closed with it, so it needs no close
    // of its own.
    const int dirFd = ::dirfd(dir);
    while (const dirent* entry = ::readdir(dir)) {
        const std::string_view name = entry->d_name;
        const bool coreCopy = startsWith(name, ".tavrin-core-") && endsWith(name, ".yaml");
        // The active TAVRINService.yaml matches neither prefix and stays. Nothing here checks
        // whether a copy is in use, so callers sweep when no service of ours runs.
        const bool reloadCopy = startsWith(name, "TAVRINService.yaml.candidate") ||
                                startsWith(name, "TAVRINService.yaml.rollback-");
        if (!coreCopy && !reloadCopy) continue;
        struct stat info {};
        // Looking up and unlinking relative to the open folder keeps both on the same directory
        // even if its path is changed meanwhile.
        if (::fstatat(dirFd, entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (!S_ISREG(info.st_mode) || info.st_uid != ::geteuid()) continue;
        ::unlinkat(dirFd, entry->d_name, 0);
    }
    ::closedir(dir);
}

}  // namespace tavrin::runtime
