/*
 * Answers questions about processes and listening ports from a /proc tree. Listeners are found by
 * joining two other readers on the socket inode: one gives ports by inode, the other gives the
 * pids holding each inode. The per-process functions read cmdline and stat afresh on each call, so
 * a process may exit between two calls and the later one then yields nothing. The liveness check
 * combines a signal probe with the state letter from stat.
 */
#include "platform/proc/ProcFS.hpp"

#include "platform/proc/ProcNetTcp.hpp"
#include "platform/proc/ProcProcesses.hpp"

#include "TAVRINMacRoutingCore/files/AtomicFileWriter.hpp"
#include "TAVRINMacRoutingCore/text/Text.hpp"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <map>
#include <set>

namespace tavrin::platform::proc {
namespace fs = std::filesystem;
namespace {

std::optional<std::string> readSmall(const fs::path& path) {
    auto text = files::readFile(path);
    if (!text) return std::nullopt;
    return std::move(*text);
}

// Moves `line` past the field it returns, so repeated calls walk through the columns. Once the
// line is used up, each further call returns an empty field.
std::string_view nextField(std::string_view& line) {
    while (!line.empty() && line.front() == ' ') line.remove_prefix(1);
    const auto end = line.find(' ');
    std::string_view field = line.substr(0, end);
    line.remove_prefix(end == std::string_view::npos ? line.size() : end);
    return field;
}

bool isDigits(std::string_view s) {
    return !s.empty() &&
           std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

std::vector<TCPListener> tcpListeners(const std::vector<int>& ports, const fs::path& procRoot) {
    const std::set<int> wanted(ports.begin(), ports.end());
    std::map<std::uint64_t, int> portOfInode;
    std::set<std::uint64_t> inodes;
    for (const auto& socket : listeningSockets(procRoot)) {
        if (!wanted.empty() && !wanted.count(socket.port)) continue;
        // Sockets are keyed by inode, since that is the only value the socket tables and the
        // descriptor links share.
        portOfInode.emplace(socket.inode, socket.port);
        inodes.insert(socket.inode);
    }
    std::vector<TCPListener> out;
    if (inodes.empty()) return out;
    const auto owners = socketOwners(inodes, procRoot);
    for (const auto& [inode, port] : portOfInode) {
        const auto it = owners.find(inode);
        if (it == owners.end() || it->second.empty()) {
            out.push_back({port, 0, inode});
            continue;
        }
        // A socket shared by several processes, as after a fork, gives one entry for each holder.
        for (const pid_t pid : it->second) out.push_back({port, pid, inode});
    }
    std::sort(out.begin(), out.end(), [](const TCPListener& a, const TCPListener& b) {
        return a.port != b.port ? a.port < b.port : a.pid < b.pid;
    });
    return out;
}

std::optional<std::vector<std::string>> arguments(pid_t pid, const fs::path& procRoot) {
    if (pid <= 0) return std::nullopt;
    auto raw = readSmall(procRoot / std::to_string(pid) / "cmdline");
    // Kernel threads have an empty cmdline and so give nothing rather than an empty list.
    if (!raw || raw->empty()) return std::nullopt;
    std::vector<std::string> out;
    std::string_view rest = *raw;
    while (!rest.empty()) {
        // Each argument ends with a NUL. "a\0\0b\0" gives "a", "" and "b": empty arguments are
        // kept, and the last NUL adds no extra one.
        const auto end = rest.find('\0');
        out.emplace_back(rest.substr(0, end));
        rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
    }
    return out;
}

namespace {

// The fields of stat after the command name, which may itself hold blanks and parentheses.
std::optional<std::string> statTail(pid_t pid, const fs::path& procRoot) {
    if (pid <= 0) return std::nullopt;
    auto stat = readSmall(procRoot / std::to_string(pid) / "stat");
    if (!stat) return std::nullopt;
    // Searching from the end finds the parenthesis that closes the name. From "12 (a) b) S 1" the
    // tail is "S 1", after skipping the parenthesis and one blank.
    const auto close = stat->rfind(')');
    if (close == std::string::npos || close + 2 > stat->size()) return std::nullopt;
    return stat->substr(close + 2);
}

}  // namespace

std::optional<std::uint64_t> startTime(pid_t pid, const fs::path& procRoot) {
    auto tail = statTail(pid, procRoot);
    if (!tail) return std::nullopt;
    std::string_view rest = *tail;
    // The tail starts at field 3 (state); the start time is field 22.
    std::string_view field;
    // Twenty calls, for fields 3 to 22, leave the last one in `field`. A shorter tail leaves it
    // empty, and the conversion below then fails.
    for (int i = 3; i <= 22; ++i) field = nextField(rest);
    std::uint64_t value = 0;
    if (std::from_chars(field.data(), field.data() + field.size(), value).ec != std::errc())
        return std::nullopt;
    return value;
}

bool isAlive(pid_t pid) {
    if (pid <= 0) return false;
    // Signal 0 only tests for existence. EPERM means the process exists but belongs to someone
    // else, so it counts as alive.
    if (::kill(pid, 0) != 0 && errno != EPERM) return false;
    const auto tail = statTail(pid, "/proc");
    // When stat cannot be read, the successful probe decides and the process is taken as alive.
    return !tail || tail->empty() || tail->front() != 'Z';
}

std::optional<pid_t> parsePID(std::string_view text) {
    const std::string trimmed = tavrin::text::trimmed(text);
    std::string_view s = trimmed;
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    std::int64_t value = 0;
    const bool negative = s.front() == '-';
    if (negative) s.remove_prefix(1);
    // At most ten digits keep the value within 64 bits, so the conversion cannot overflow. Leading
    // zeros count too: eleven digits are refused whatever their value.
    if (!isDigits(s) || s.size() > 10) return std::nullopt;
    std::from_chars(s.data(), s.data() + s.size(), value);
    if (negative) value = -value;
    // A negative number is well formed but ends here, as does 0.
    if (value <= 0 || value > 2147483647) return std::nullopt;
    return static_cast<pid_t>(value);
}

}  // namespace tavrin::platform::proc
