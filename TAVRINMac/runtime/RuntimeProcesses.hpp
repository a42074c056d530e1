#pragma once
#include "TAVRINMac/runtime/RuntimeSeams.hpp"

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavrin::runtime {

// The process facts of the runtime, read from /proc: which processes are this system's own
// service and core, who listens on the runtime's ports, and the pid files.

// The path with links resolved as far as it exists, else lexically normal: the form the
// ownership tests compare.
std::filesystem::path standardizedPath(const std::filesystem::path& path);

// A service or core of ours: /proc/<pid>/exe is TAVRINService or TAVRINCore of the owned
// executable folder, and the arguments are exactly one of the forms the application and the
// service start them with:
//   TAVRINService -f <config>/TAVRINService.yaml[.candidate]
//   TAVRINCore -f <config>/.tavrin-core-<any>.yaml -d <config>
bool isOwnedServiceProcess(pid_t pid, const RuntimeOwnedFolders& folders);
// The argument test alone (argv[0] included), for arguments already read.
bool isOwnedServiceArguments(const std::vector<std::string>& arguments,
                             const RuntimeOwnedFolders& folders);

RuntimePortListenerKind classifyListener(const RuntimePortListener& listener,
                                         const RuntimeOwnedFolders& folders);

// Every process that listens on one of the TCP ports (zero and negative ports ignored), with
// its command line; a socket whose holder /proc does not show (another user's process) is
// listed with pid 0 and an empty command. When some port cannot be bound but nothing visible
// listens on it, own service processes found in the process table are added with port 0.
std::vector<RuntimePortListener> listenersOn(const std::vector<int>& ports,
                                             const RuntimeOwnedFolders& folders);

// The user-facing text that names who holds a runtime port.
std::string blockingMessage(const RuntimePortListener& listener, int controllerPort,
                            std::string_view language);

// Whether 127.0.0.1:port can be bound without address reuse (a closed connection that waits
// out its TIME_WAIT still counts as taken).
bool canBindLoopback(int port);
// Whether a listener that sets address reuse, as the core does, can bind it: only a socket
// that listens (or is bound) there prevents it.
bool canListenLoopback(int port);
// True as soon as the core could listen on every port; false when the time-out passes first.
bool waitUntilBindable(const std::vector<int>& ports, std::chrono::milliseconds timeout,
                       std::chrono::milliseconds pollInterval);
// The preferred port when it passes the test, else the first candidate that does.
std::optional<int> selectControllerPort(int preferred, const std::vector<int>& candidates,
                                        const std::function<bool(int)>& isBindable);

// The pid a pid file holds. A file that is a symbolic link, not a regular file, not ours,
// larger than a few bytes, or whose text is not a positive 32-bit decimal gives nothing.
std::optional<pid_t> readPIDFile(const std::filesystem::path& path);

// The record beside a pid file that ties the pid to one process run: the pid and its start
// time. A pid whose start time differs from the record's is another process.
struct ServiceProcessRecord {
    pid_t pid = 0;
    std::uint64_t startTime = 0;
};
std::filesystem::path serviceProcessRecordPath(const std::filesystem::path& supportDirectory);
void writeServiceProcessRecord(const std::filesystem::path& supportDirectory, pid_t pid);
std::optional<ServiceProcessRecord> readServiceProcessRecord(
    const std::filesystem::path& supportDirectory);

// Sends the signal through a pidfd taken before the ownership test, so a pid reused after the
// test is never hit. False when the process is not ours or is gone.
bool signalIfOwned(pid_t pid, int signal, const RuntimeOwnedFolders& folders);

// Removes the configuration copies a killed run left (".tavrin-core-*.yaml" and the hot
// reload's candidate and rollback copies); only regular files of ours, never through a link.
void sweepConfigurationCopies(const std::filesystem::path& supportDirectory);

}  // namespace tavrin::runtime
