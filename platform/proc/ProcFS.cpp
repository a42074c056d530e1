#include "platform/proc/ProcFS.hpp"

#include "TAVRINMacRoutingCore/files/AtomicFileWriter.hpp"
#include "TAVRINMacRoutingCore/text/Text.hpp"

#include <dirent.h>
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

std::vector<std::pair<int, std::uint64_t>> parseListeningSockets(std::string_view table) {
    std::vector<std::pair<int, std::uint64_t>> out;
    bool header = true;
    while (!table.empty()) {
        const auto end = table.find('\n');
        std::string_view line = table.substr(0, end);
        table.remove_prefix(end == std::string_view::npos ? table.size() : end + 1);
        if (header) {
            header = false;
            continue;
        }
        nextField(line);                                 // sl
        const std::string_view local = nextField(line);  // address:port in hex
        nextField(line);                                 // remote
        const std::string_view state = nextField(line);
        if (state != "0A") continue;                  // TCP_LISTEN
        for (int i = 0; i < 5; ++i) nextField(line);  // tx:rx tr:when retrnsmt uid timeout
        const std::string_view inodeText = nextField(line);
        const auto colon = local.rfind(':');
        if (colon == std::string_view::npos) continue;
        unsigned port = 0;
        std::uint64_t inode = 0;
        const auto portText = local.substr(colon + 1);
        const auto [pe, pec] =
            std::from_chars(portText.data(), portText.data() + portText.size(), port, 16);
        const auto [ie, iec] =
            std::from_chars(inodeText.data(), inodeText.data() + inodeText.size(), inode);
        if (pec != std::errc() || iec != std::errc() || port == 0 || port > 65535) continue;
        if (pe != portText.data() + portText.size() || ie != inodeText.data() + inodeText.size())
            continue;
        out.emplace_back(static_cast<int>(port), inode);
    }
    return out;
}

std::vector<TCPListener> tcpListeners(const std::vector<int>& ports, const fs::path& procRoot) {
    const std::set<int> wanted(ports.begin(), ports.end());
    std::map<std::uint64_t, int> portOfInode;
    for (const char* table : {"net/tcp", "net/tcp6"}) {
        const auto text = readSmall(procRoot / table);
        if (!text) continue;
        for (const auto& [port, inode] : parseListeningSockets(*text)) {
            if (wanted.empty() || wanted.count(port)) portOfInode.emplace(inode, port);
        }
    }
    std::vector<TCPListener> out;
    if (portOfInode.empty()) return out;
    std::set<std::uint64_t> found;
    if (DIR* dir = ::opendir(procRoot.c_str())) {
        while (const dirent* entry = ::readdir(dir)) {
            const std::string_view name = entry->d_name;
            if (!isDigits(name)) continue;
            const auto pid = parsePID(name);
            if (!pid) continue;
            const fs::path fdDir = procRoot / name / "fd";
            DIR* fds = ::opendir(fdDir.c_str());
            if (!fds) continue;  // another user's process
            std::set<std::uint64_t> seen;
            while (const dirent* fd = ::readdir(fds)) {
                if (fd->d_name[0] == '.') continue;
                char target[64];
                const std::string link = (fdDir / fd->d_name).string();
                const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
                if (n <= 0) continue;
                const std::string_view t(target, static_cast<std::size_t>(n));
                constexpr std::string_view prefix = "socket:[";
                if (t.size() <= prefix.size() + 1 || t.substr(0, prefix.size()) != prefix ||
                    t.back() != ']')
                    continue;
                std::uint64_t inode = 0;
                const auto digits = t.substr(prefix.size(), t.size() - prefix.size() - 1);
                if (std::from_chars(digits.data(), digits.data() + digits.size(), inode).ec !=
                    std::errc())
                    continue;
                const auto it = portOfInode.find(inode);
                if (it == portOfInode.end() || !seen.insert(inode).second) continue;
                out.push_back({it->second, *pid, inode});
                found.insert(inode);
            }
            ::closedir(fds);
        }
        ::closedir(dir);
    }
    for (const auto& [inode, port] : portOfInode) {
        if (!found.count(inode)) out.push_back({port, 0, inode});
    }
    std::sort(out.begin(), out.end(), [](const TCPListener& a, const TCPListener& b) {
        return a.port != b.port ? a.port < b.port : a.pid < b.pid;
    });
    return out;
}

std::optional<std::vector<std::string>> arguments(pid_t pid, const fs::path& procRoot) {
    if (pid <= 0) return std::nullopt;
    auto raw = readSmall(procRoot / std::to_string(pid) / "cmdline");
    if (!raw || raw->empty()) return std::nullopt;
    std::vector<std::string> out;
    std::string_view rest = *raw;
    while (!rest.empty()) {
        const auto end = rest.find('\0');
        out.emplace_back(rest.substr(0, end));
        rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
    }
    return out;
}

std::optional<fs::path> executable(pid_t pid, const fs::path& procRoot) {
    if (pid <= 0) return std::nullopt;
    std::error_code ec;
    auto target = fs::read_symlink(procRoot / std::to_string(pid) / "exe", ec);
    if (ec) return std::nullopt;
    return target;
}

namespace {

// The fields of stat after the command name, which may itself hold blanks and parentheses.
std::optional<std::string> statTail(pid_t pid, const fs::path& procRoot) {
    if (pid <= 0) return std::nullopt;
    auto stat = readSmall(procRoot / std::to_string(pid) / "stat");
    if (!stat) return std::nullopt;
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
    for (int i = 3; i <= 22; ++i) field = nextField(rest);
    std::uint64_t value = 0;
    if (std::from_chars(field.data(), field.data() + field.size(), value).ec != std::errc())
        return std::nullopt;
    return value;
}

std::optional<uid_t> userID(pid_t pid, const fs::path& procRoot) {
    if (pid <= 0) return std::nullopt;
    auto status = readSmall(procRoot / std::to_string(pid) / "status");
    if (!status) return std::nullopt;
    const auto at = status->find("\nUid:");
    if (at == std::string::npos) return std::nullopt;
    std::string_view rest = std::string_view(*status).substr(at + 5);
    while (!rest.empty() && (rest.front() == '\t' || rest.front() == ' ')) rest.remove_prefix(1);
    unsigned long value = 0;
    if (std::from_chars(rest.data(), rest.data() + rest.size(), value).ec != std::errc())
        return std::nullopt;
    return static_cast<uid_t>(value);
}

bool isAlive(pid_t pid) {
    if (pid <= 0) return false;
    if (::kill(pid, 0) != 0 && errno != EPERM) return false;
    const auto tail = statTail(pid, "/proc");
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
    if (!isDigits(s) || s.size() > 10) return std::nullopt;
    std::from_chars(s.data(), s.data() + s.size(), value);
    if (negative) value = -value;
    if (value <= 0 || value > 2147483647) return std::nullopt;
    return static_cast<pid_t>(value);
}

}  // namespace tavrin::platform::proc
