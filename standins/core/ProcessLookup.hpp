#pragma once
#include <cstdint>
#include <optional>
#include <string>

namespace tavrin::standins::core {

// The program that owns one TCP connection, found as the real core finds it on Linux: the
// socket's inode (and owner) through NETLINK_SOCK_DIAG, then the process holding that inode
// among its /proc/<pid>/fd, and the base name of that process's /proc/<pid>/exe. `local` is the
// connecting program's end, `remote` the end it connected to. Nothing when any step fails.
std::optional<std::string> connectionProcessName(const std::string& localIP,
                                                 std::uint16_t localPort,
                                                 const std::string& remoteIP,
                                                 std::uint16_t remotePort,
                                                 const std::string& procRoot = "/proc");

}  // namespace tavrin::standins::core
