#pragma once
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace tavrin::platform::proc {

// The numeric entries of <procRoot>, ascending.
std::vector<pid_t> processIDs(const std::filesystem::path& procRoot = "/proc");

// The command line of a process: its NUL-separated arguments joined with single spaces, line
// breaks and other control characters turned into spaces so that it stays one line. Nothing
// when the process is gone; empty for a kernel thread or a process whose memory is not ours to
// read.
std::optional<std::string> commandLine(pid_t pid, const std::filesystem::path& procRoot = "/proc");

// The short name the kernel keeps (/proc/<pid>/comm) without its line break.
std::optional<std::string> shortName(pid_t pid, const std::filesystem::path& procRoot = "/proc");

// The resolved executable (/proc/<pid>/exe) without a " (deleted)" mark; nothing when it cannot
// be read (gone, or another user's process).
std::optional<std::string> executablePath(pid_t pid,
                                          const std::filesystem::path& procRoot = "/proc");

// For each of the socket inodes, the processes that hold a descriptor on it, found through
// /proc/<pid>/fd. Only processes whose descriptors we may read are seen: another user's (for
// example root's) stay hidden. Each list is ascending.
std::map<std::uint64_t, std::vector<pid_t>> socketOwners(
    const std::set<std::uint64_t>& inodes, const std::filesystem::path& procRoot = "/proc");

// "pid command-line" lines of every process, in pid order: the form `ps -axo pid=,command=`
// prints.
std::string processTable(const std::filesystem::path& procRoot = "/proc");

}  // namespace tavrin::platform::proc
