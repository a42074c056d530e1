/*
 * Builds the process domain's errors, putting the system's reason for a nonzero errno into both
 * the text and userInfo.
 */
#include "platform/process/ProcessError.hpp"

#include <string.h>

namespace tavrin::platform {

Error makeProcessError(ProcessErrorCode code, std::string description, int errorNumber) {
    boost::json::object info;
    if (errorNumber != 0) {
        info["errno"] = errorNumber;
        description += ": ";
        // strerrordesc_np returns null for a number it does not know, so 9999 reads "error 9999".
        description += ::strerrordesc_np(errorNumber) ? ::strerrordesc_np(errorNumber)
                                                      : ("error " + std::to_string(errorNumber));
    }
    return Error(processErrorDomain, static_cast<std::int64_t>(code), std::move(description),
                 std::move(info));
}

}  // namespace tavrin::platform
