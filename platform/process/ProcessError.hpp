#pragma once
#include "TAVRINMacRoutingCore/common/Error.hpp"

#include <string>

namespace tavrin::platform {

// The error domain of child processes. userInfo carries "errno" (number) where a system call
// failed, and "path" (the executable) for start failures.
inline constexpr const char* processErrorDomain = "Process";

enum class ProcessErrorCode : int {
    invalidOptions = 1,          // empty executable, NUL in an argument, bad variable name
    executableNotFound = 2,      // ENOENT/ENOTDIR from execve
    permissionDenied = 3,        // EACCES/EPERM from execve
    workingDirectoryFailed = 4,  // chdir in the child failed
    spawnFailed = 5,             // any other failure to start (fork, pipes, ENOEXEC, ...)
    waitFailed = 6,              // waitid/poll failed
    signalFailed = 7,            // the signal could not be sent
    notRunning = 8,              // no child (empty, released, or already reaped)
    cancelled = 9,               // an asynchronous wait or read was cancelled
    readFailed = 10,             // reading a pipe failed
    timedOut = 11,               // the child outlived a stop's SIGKILL and its wait
};

Error makeProcessError(ProcessErrorCode code, std::string description, int errorNumber = 0);

inline bool isProcessError(const Error& error, ProcessErrorCode code) {
    return error.is(processErrorDomain, static_cast<std::int64_t>(code));
}

}  // namespace tavrin::platform
