#include "TAVRINMacRoutingCore/runtime/PrivilegedTunControlStateCleanup.hpp"

#include "TAVRINMacRoutingCore/files/AtomicFileWriter.hpp"
#include "TAVRINMacRoutingCore/text/Text.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>

namespace tavrin {
namespace fs = std::filesystem;
namespace {

std::optional<std::string> readText(const fs::path& path) {
    auto bytes = files::readFile(path);
    if (!bytes || !text::isValidUTF8(*bytes)) return std::nullopt;
    return text::trimmed(*bytes);
}

std::string standardized(const fs::path& folder) {
    std::error_code ec;
    auto canonical = fs::weakly_canonical(folder, ec);
    std::string s = (ec ? folder.lexically_normal() : canonical).string();
    while (s.size() > 1 && s.back() == '/') s.pop_back();
    return s;
}

bool contains(std::string_view text, std::string_view part) {
    return text.find(part) != std::string_view::npos;
}

// shlock's way: the pid goes into a fresh file that is then linked to the lock's name, which
// fails when the lock exists.
bool acquireLock(const fs::path& lock, pid_t ownPID) {
    const fs::path temporary =
        lock.parent_path() / ("." + lock.filename().string() + "." + std::to_string(ownPID));
    ::unlink(temporary.c_str());
    const int fd =
        ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return false;
    const std::string text = std::to_string(ownPID) + "\n";
    const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::close(fd);
    const bool linked = written && ::link(temporary.c_str(), lock.c_str()) == 0;
    ::unlink(temporary.c_str());
    if (!linked) return false;
    const auto holder = readText(lock);
    return holder && PrivilegedTunControlStateCleanup::parsePID(*holder) == ownPID;
}

void releaseLock(const fs::path& lock, pid_t ownPID) {
    const auto holder = readText(lock);
    if (holder && PrivilegedTunControlStateCleanup::parsePID(*holder) == ownPID)
        ::unlink(lock.c_str());
}

bool isWatchdogOf(const std::string& command, const std::string& folder) {
    return contains(command, folder) && contains(command, "TAVRINService.tun.owner") &&
           contains(command, "TAVRINService.tun.watchdog.pid");
}

bool isRecognizedLockHolder(const std::string& command, const std::string& folder) {
    if (isWatchdogOf(command, folder)) return true;
    const std::string first = command.substr(0, command.find_first_of(" \t"));
    return fs::path(first).filename() == "TAVRINMac";
}

}  // namespace

std::optional<pid_t> PrivilegedTunControlStateCleanup::parsePID(std::string_view textValue) {
    std::string_view s = text::trimWhitespaceAndNewlines(textValue);
    bool negative = false;
    if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
        negative = s.front() == '-';
        s.remove_prefix(1);
    }
    if (s.empty() || !std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    std::int32_t value = 0;
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
    if (ec != std::errc() || end != s.data() + s.size() || negative || value <= 0)
        return std::nullopt;
    return static_cast<pid_t>(value);
}

PrivilegedTunControlStateCleanup::ProcessProbe PrivilegedTunControlStateCleanup::systemProbe() {
    ProcessProbe probe;
    probe.ownPID = ::getpid();
    probe.isAlive = [](pid_t pid) { return pid > 0 && (::kill(pid, 0) == 0 || errno == EPERM); };
    probe.commandLine = [](pid_t pid) -> std::optional<std::string> {
        auto raw = files::readFile("/proc/" + std::to_string(pid) + "/cmdline");
        if (!raw || raw->empty()) return std::nullopt;
        std::replace(raw->begin(), raw->end(), '\0', ' ');
        return text::trimmed(*raw);
    };
    return probe;
}

bool PrivilegedTunControlStateCleanup::hasControlState(const fs::path& folder) {
    std::error_code ec;
    return std::any_of(fileNames.begin(), fileNames.end(), [&](std::string_view name) {
        return fs::exists(fs::symlink_status(folder / name, ec));
    });
}

bool PrivilegedTunControlStateCleanup::removeIfInactive(const fs::path& folder, bool runtimeActive,
                                                        const ProcessProbe& probe) {
    if (runtimeActive) return false;
    const fs::path lock = folder / lockFileName;
    const std::string standardFolder = standardized(folder);
    const auto liveCommand = [&](const std::optional<pid_t>& pid) -> std::optional<std::string> {
        if (!pid || !probe.isAlive(*pid)) return std::nullopt;
        return probe.commandLine(*pid);
    };
    if (!acquireLock(lock, probe.ownPID)) {
        const auto held = readText(lock);
        const auto holder = held ? parsePID(*held) : std::nullopt;
        if (const auto command = liveCommand(holder);
            command && isRecognizedLockHolder(*command, standardFolder))
            return false;
        // A stale lock goes only while it still says what was just read.
        if (held && readText(lock) == held) ::unlink(lock.c_str());
        if (!acquireLock(lock, probe.ownPID)) return false;
    }
    const auto generation = readText(folder / ownerFileName);
    const auto watchdogText = readText(folder / watchdogPIDFileName);
    const auto watchdog = watchdogText ? parsePID(*watchdogText) : std::nullopt;
    if (const auto command = liveCommand(watchdog)) {
        if (isWatchdogOf(*command, standardFolder) &&
            (!generation || generation->empty() || contains(*command, *generation))) {
            releaseLock(lock, probe.ownPID);
            return false;
        }
    }
    for (const auto name : fileNames) {
        if (name == lockFileName) continue;
        ::unlink((folder / name).c_str());
    }
    releaseLock(lock, probe.ownPID);
    return !hasControlState(folder);
}

}  // namespace tavrin
