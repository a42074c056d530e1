/*
 * Reads process details from a /proc tree and finds which processes hold given sockets. The
 * numeric folder names supply the pids, and both the socket search and the process table walk that
 * list. Processes may exit during a walk, so a folder or file that can no longer be opened is
 * passed over and does not end it. Results reflect the moments of reading, not one consistent
 * snapshot.
 */
#include "platform/proc/ProcProcesses.hpp"

#include "TAVRINMacRoutingCore/files/AtomicFileWriter.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstring>

namespace tavrin::platform::proc {
namespace {

// The whole name must be a positive number, which leaves out entries such as "self", "net" or
// "12a".
std::optional<pid_t> parsePid(const char* name) {
    const std::size_t length = std::strlen(name);
    if (length == 0) return std::nullopt;
    pid_t pid = 0;
    const auto [end, error] = std::from_chars(name, name + length, pid);
    if (error != std::errc() || end != name + length || pid <= 0) return std::nullopt;
    return pid;
}

std::filesystem::path processDir(pid_t pid, const std::filesystem::path& root) {
    return root / std::to_string(pid);
}

std::optional<std::string> readLink(const std::filesystem::path& path) {
    char buffer[4096];
    const ssize_t n = ::readlink(path.c_str(), buffer, sizeof buffer);
    // readlink neither ends the text with a NUL nor reports that it was cut, so a completely
    // filled buffer is treated as too long.
    if (n < 0 || static_cast<std::size_t>(n) >= sizeof buffer) return std::nullopt;
    return std::string(buffer, static_cast<std::size_t>(n));
}

}  // namespace

std::vector<pid_t> processIDs(const std::filesystem::path& procRoot) {
    std::vector<pid_t> pids;
    DIR* dir = ::opendir(procRoot.c_str());
    if (!dir) return pids;
    while (const dirent* entry = ::readdir(dir)) {
        if (auto pid = parsePid(entry->d_name)) pids.push_back(*pid);
    }
    ::closedir(dir);
    // Sorting gives callers ascending pids, on which the order of the owner lists and of the table
    // rows rests.
    std::sort(pids.begin(), pids.end());
    return pids;
}

std::optional<std::string> commandLine(pid_t pid, const std::filesystem::path& procRoot) {
    auto raw = files::readFile(processDir(pid, procRoot) / "cmdline");
    if (!raw) return std::nullopt;
    // The closing NULs go first so that they do not become trailing blanks: "ls\0-l\0" becomes "ls
    // -l". A process without arguments gives an empty text, not a missing one.
    std::string line = std::move(*raw);
    while (!line.empty() && line.back() == '\0') line.pop_back();
    // Line breaks inside arguments become blanks too, which keeps each command on one row in
    // processTable.
    for (char& c : line) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7f) c = ' ';
    }
    return line;
}

std::optional<std::string> shortName(pid_t pid, const std::filesystem::path& procRoot) {
    auto raw = files::readFile(processDir(pid, procRoot) / "comm");
    if (!raw) return std::nullopt;
    std::string name = std::move(*raw);
    while (!name.empty() && (name.back() == '\n' || name.back() == '\0')) name.pop_back();
    return name;
}

std::optional<std::string> executablePath(pid_t pid, const std::filesystem::path& procRoot) {
    auto target = readLink(processDir(pid, procRoot) / "exe");
    if (!target) return std::nullopt;
    // Linux adds this suffix to the link when the program's file was removed or replaced while
    // running; "/usr/bin/foo (deleted)" gives "/usr/bin/foo".
    constexpr std::string_view deleted = " (deleted)";
    if (target->size() > deleted.size() &&
        std::string_view(*target).substr(target->size() - deleted.size()) == deleted)
        target->resize(target->size() - deleted.size());
    return target;
}

// Looks through the descriptors of each process it may open and keeps the wanted inodes. An inode
// without a visible holder has no key in the result, so callers must use find.
std::map<std::uint64_t, std::vector<pid_t>> socketOwners(const std::set<std::uint64_t>& inodes,
                                                         const std::filesystem::path& procRoot) {
    std::map<std::uint64_t, std::vector<pid_t>> owners;
    if (inodes.empty()) return owners;
    for (const pid_t pid : processIDs(procRoot)) {
        const std::filesystem::path fdDir = processDir(pid, procRoot) / "fd";
        DIR* dir = ::opendir(fdDir.c_str());
        if (!dir) continue;  // gone, or not ours to look into
        while (const dirent* entry = ::readdir(dir)) {
            if (entry->d_name[0] == '.') continue;
            // A socket link is short: the prefix, at most 20 digits and a bracket make 29
            // characters. Longer targets are cut, but they are other kinds of files and fail the
            // prefix test.
            char buffer[64];
            const ssize_t n = ::readlinkat(::dirfd(dir), entry->d_name, buffer, sizeof buffer - 1);
            if (n <= 0) continue;
            const std::string_view target(buffer, static_cast<std::size_t>(n));
            constexpr std::string_view prefix = "socket:[";
            // The length is above zero here, so back() is valid. A bare "socket:[" ends in the
            // wrong bracket and is refused, which keeps the length of the digits from going below
            // zero.
            if (target.substr(0, prefix.size()) != prefix || target.back() != ']') continue;
            std::uint64_t inode = 0;
            const auto digits = target.substr(prefix.size(), target.size() - prefix.size() - 1);
            const auto [end, error] =
                std::from_chars(digits.data(), digits.data() + digits.size(), inode);
            if (error != std::errc() || end != digits.data() + digits.size()) continue;
            if (!inodes.count(inode)) continue;
            auto& list = owners[inode];
            // A process may hold the same socket through several descriptors. Processes are
            // handled one after another, so comparing with the last pid is enough to avoid
            // duplicates.
            if (list.empty() || list.back() != pid) list.push_back(pid);
        }
        ::closedir(dir);
    }
    return owners;
}

std::string processTable(const std::filesystem::path& procRoot) {
    std::string table;
    for (const pid_t pid : processIDs(procRoot)) {
        auto command = commandLine(pid, procRoot);
        // Skips a process that exited after the listing. One with an empty command line still gets
        // a row, with its pid and a blank.
        if (!command) continue;
        table += std::to_string(pid);
        table += ' ';
        table += *command;
        table += '\n';
    }
    return table;
}

}  // namespace tavrin::platform::proc
