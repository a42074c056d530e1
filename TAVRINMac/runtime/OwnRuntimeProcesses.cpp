/*
 * Signals processes recorded in pid files, after proving through /proc that each one still runs an
 * expected executable. A file is first reduced to a plausible pid, then the process is pinned,
 * checked and signalled, in that order. A file that fails a step is passed over and the next one
 * is tried.
 */
#include "TAVRINMac/runtime/OwnRuntimeProcesses.hpp"

#include "TAVRINMacRoutingCore/files/AtomicFileWriter.hpp"

#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <charconv>
#include <string>
#include <system_error>

namespace tavrin::runtime {

std::optional<pid_t> readPidFile(const std::filesystem::path& pidFile) {
    auto text = files::readFile(pidFile);
    if (!text) return std::nullopt;
    std::string_view s = *text;
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.remove_suffix(1);
    if (s.empty() || s.size() > 10) return std::nullopt;
    long value = 0;
    // The number must fill the whole text: "4321" gives 4321, while "4321 x" stops before the end
    // and is refused. Values up to 1 are refused too, since 0 and negative pids address process
    // groups and 1 is init.
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
    if (ec != std::errc() || end != s.data() + s.size() || value <= 1) return std::nullopt;
    return static_cast<pid_t>(value);
}

bool isOwnProcess(pid_t pid, const std::vector<std::filesystem::path>& executables) {
    if (pid <= 1) return false;
    std::error_code ec;
    const auto exe = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec);
    // A process that has gone, or whose link may not be read, counts as not ours.
    if (ec) return false;
    for (const auto& candidate : executables) {
        auto real = std::filesystem::canonical(candidate, ec);
        // A candidate that does not resolve is skipped, and the next canonical call resets ec.
        if (!ec && real == exe) return true;
    }
    return false;
}

std::size_t signalOwnRuntimeProcesses(const std::vector<std::filesystem::path>& pidFiles,
                                      const std::vector<std::filesystem::path>& executables,
                                      int signal) {
    std::size_t signalled = 0;
    for (const auto& file : pidFiles) {
        const auto pid = readPidFile(file);
        if (!pid) continue;
        // Hold the process through a pidfd before checking it, so a pid reused after the check
        // is never signalled.
        const long fd = ::syscall(SYS_pidfd_open, *pid, 0);
        if (fd < 0) continue;
        const int pidfd = static_cast<int>(fd);
        if (isOwnProcess(*pid, executables) &&
            ::syscall(SYS_pidfd_send_signal, pidfd, signal, nullptr, 0) == 0)
            ++signalled;
        ::close(pidfd);
    }
    return signalled;
}

}  // namespace tavrin::runtime
