#pragma once
// A test that kills a process tree: as the subreaper, it inherits what the killed process
// started (programs launched in sessions of their own included), and can end and reap them.
#include "platform/proc/ProcProcesses.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <set>
#include <string>

namespace tavrin::testing {

inline std::optional<pid_t> parentOf(pid_t pid) {
    // Read with plain calls: a process that ends meanwhile fails the read (ESRCH), never throws.
    const int fd = ::open(("/proc/" + std::to_string(pid) + "/stat").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    char buffer[1024];
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    ::close(fd);
    if (n <= 0) return std::nullopt;
    const std::string text(buffer, static_cast<std::size_t>(n));
    // The name in parentheses may hold spaces and parentheses: the fields start after the last.
    const auto close = text.rfind(')');
    if (close == std::string::npos || close + 4 >= text.size()) return std::nullopt;
    return static_cast<pid_t>(std::atoi(text.c_str() + close + 4));
}

// This process's children: its own and those it inherited as the subreaper.
inline std::set<pid_t> childrenOfThisProcess() {
    std::set<pid_t> out;
    for (const pid_t pid : platform::proc::processIDs())
        if (parentOf(pid) == ::getpid()) out.insert(pid);
    return out;
}

// Orphans re-parented to this process once their parent is gone.
inline void reapOrphans() {
    for (const pid_t pid : childrenOfThisProcess()) (void)::waitpid(pid, nullptr, WNOHANG);
}

inline void killAndReap(pid_t child) {
    ::kill(child, SIGKILL);
    while (::waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
    }
}

// Makes this process the subreaper while it lives.
class ScopedSubreaper {
public:
    ScopedSubreaper() { ::prctl(PR_SET_CHILD_SUBREAPER, 1); }
    ~ScopedSubreaper() { ::prctl(PR_SET_CHILD_SUBREAPER, 0); }
    ScopedSubreaper(const ScopedSubreaper&) = delete;
    ScopedSubreaper& operator=(const ScopedSubreaper&) = delete;
};

}  // namespace tavrin::testing
