/*
 * Builds a log line from one moment, stored both as UTC milliseconds and as local clock text.
 */
#include "TAVRINMacRoutingCore/model/AppLog.hpp"

#include "TAVRINMacRoutingCore/common/UUID.hpp"

#include <cstdio>
#include <ctime>

namespace tavrin {

AppLog AppLog::make(std::string level, std::string message,
                    std::chrono::system_clock::time_point at) {
    using namespace std::chrono;
    AppLog line;
    line.id = makeUUIDString();
    line.timestamp = floor<milliseconds>(at).time_since_epoch().count();
    // Flooring first keeps the text from running ahead: 12:00:00.900 shows as 12:00:00.
    const std::time_t seconds = system_clock::to_time_t(floor<std::chrono::seconds>(at));
    std::tm local{};
    // localtime_r fills this call's own struct, so threads logging at once do not share a buffer.
    if (localtime_r(&seconds, &local) != nullptr) {
        char buffer[16];
        std::snprintf(buffer, sizeof buffer, "%02d:%02d:%02d", local.tm_hour, local.tm_min,
                      local.tm_sec);
        line.time = buffer;
    } else {
        line.time = "00:00:00";
    }
    line.level = std::move(level);
    line.message = std::move(message);
    return line;
}

}  // namespace tavrin
