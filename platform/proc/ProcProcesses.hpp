#pragma once
// commandLine() and the other per-process readers are in ProcFS.hpp.
#include "platform/proc/ProcFS.hpp"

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
// prints, with control characters inside the arguments turned into blanks so that each process
// stays one line.
std::string processTable(const std::filesystem::path& procRoot = "/proc");

}  // namespace tavrin::platform::proc
