#pragma once
#include <sys/types.h>
#include <filesystem>
#include <optional>
#include <vector>

namespace tavrin::runtime {

// The pid a pid file records: one decimal number, optionally followed by a line break.
std::optional<pid_t> readPidFile(const std::filesystem::path& pidFile);

// True when /proc/<pid>/exe is exactly one of `executables` (after resolving their links). A
// pid that was reused by any other program fails, whatever it listens on.
bool isOwnProcess(pid_t pid, const std::vector<std::filesystem::path>& executables);

// Sends `signal` to each process a pid file names, but only when it is provably ours (see
// isOwnProcess). Returns how many were signalled. Errors are dropped: the clean-up never
// fails a launch or a quit.
std::size_t signalOwnRuntimeProcesses(const std::vector<std::filesystem::path>& pidFiles,
                                      const std::vector<std::filesystem::path>& executables,
                                      int signal);

}  // namespace tavrin::runtime
