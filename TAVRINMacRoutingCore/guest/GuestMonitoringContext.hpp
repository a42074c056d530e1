#pragma once
#include <string>
#include <string_view>

namespace tavrin {

// The device and session facts that ride along with guest requests (not signed). Each field is
// stored trimmed of white space and line breaks.
struct GuestMonitoringContext {
    std::string installationID;  // "installation_id"
    std::string sessionID;       // "guest_session_id"
    std::string osName;          // "os_name"
    std::string osVersion;       // "os_version"
    std::string architecture;    // "architecture"
    std::string language;        // "language"
    std::string timezone;        // "timezone"
    std::string releaseChannel;  // "release_channel"
    std::string source;          // "source"

    GuestMonitoringContext() = default;
    GuestMonitoringContext(std::string_view installationID, std::string_view sessionID,
                           std::string_view osName, std::string_view osVersion,
                           std::string_view architecture, std::string_view language,
                           std::string_view timezone, std::string_view releaseChannel,
                           std::string_view source);

    friend bool operator==(const GuestMonitoringContext&, const GuestMonitoringContext&) = default;
};

}  // namespace tavrin
