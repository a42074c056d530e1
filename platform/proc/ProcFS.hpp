#pragma once
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavrin::platform::proc {

// What the runtime asks of /proc beyond the readers of ProcNetTcp and ProcProcesses. Every
// reader answers "nothing" when it cannot tell (a process that exited, one of another user
// that /proc hides).

// One listening TCP socket (IPv4 or IPv6) and a process that holds it.
struct TCPListener {
    int port = 0;
    pid_t pid = 0;
    std::uint64_t inode = 0;
};

// The listening sockets on the given ports (an empty list means every port), matched to the
// processes whose descriptors hold them. A socket no visible process holds is reported with
// pid 0. Ordered by port, then pid.
std::vector<TCPListener> tcpListeners(const std::vector<int>& ports,
                                      const std::filesystem::path& procRoot = "/proc");

// The arguments as the process got them.
std::optional<std::vector<std::string>> arguments(pid_t pid,
                                                  const std::filesystem::path& procRoot = "/proc");
// The start time in clock ticks since boot (field 22 of stat): with the pid it names one
// process for the machine's uptime.
std::optional<std::uint64_t> startTime(pid_t pid, const std::filesystem::path& procRoot = "/proc");
// Exists and is not a zombie.
bool isAlive(pid_t pid);

// A pid as a file or a tool writes it: the trimmed text must be decimal digits with an optional
// sign, fit 32 bits and be greater than 0.
std::optional<pid_t> parsePID(std::string_view text);

}  // namespace tavrin::platform::proc
