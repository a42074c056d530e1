/*
 * Turns an exit status into text for logs; sigabbrev_np gives no name for an unknown signal
 * number, which is printed bare.
 */
#include "platform/process/ExitStatus.hpp"

#include <string.h>

namespace tavrin::platform {

std::string ExitStatus::description() const {
    if (exited()) return "exited with code " + std::to_string(value_);
    std::string text = "killed by signal " + std::to_string(value_);
    if (const char* name = ::sigabbrev_np(value_)) text += std::string(" (SIG") + name + ")";
    if (coreDumped_) text += ", core dumped";
    return text;
}

}  // namespace tavrin::platform
