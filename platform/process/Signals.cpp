/*
 * Sets the process-wide SIGPIPE action to ignore through sigaction, and turns a failure into a
 * signalFailed error that carries errno.
 */
#include "platform/process/Signals.hpp"

#include "platform/process/ProcessError.hpp"

#include <signal.h>

#include <cerrno>

namespace tavrin::platform {

Status ignoreSIGPIPE() {
    struct sigaction action {};
    action.sa_handler = SIG_IGN;
    ::sigemptyset(&action.sa_mask);
    if (::sigaction(SIGPIPE, &action, nullptr) != 0)
        return makeProcessError(ProcessErrorCode::signalFailed, "Could not ignore SIGPIPE", errno);
    return {};
}

}  // namespace tavrin::platform
