#pragma once
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace tavrin::platform::proc {

// One listening TCP socket as the kernel's /proc/net/tcp{,6} tables show it.
struct ListeningSocket {
    bool ipv6 = false;
    std::string address;  // printable: "127.0.0.1", "::", "::1", ...
    std::uint16_t port = 0;
    std::uint64_t inode = 0;
    uid_t uid = 0;

    bool operator==(const ListeningSocket&) const = default;
};

// The LISTEN rows (state 0A) of one table's text; malformed rows are skipped.
std::vector<ListeningSocket> parseListeningSockets(std::string_view table, bool ipv6);

// The LISTEN rows of <procRoot>/net/tcp and <procRoot>/net/tcp6 (a missing table is empty).
// For the real /proc the same rows come from the kernel's socket diagnostics when it answers.
std::vector<ListeningSocket> listeningSockets(const std::filesystem::path& procRoot = "/proc");

}  // namespace tavrin::platform::proc
