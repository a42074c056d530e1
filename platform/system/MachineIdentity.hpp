#pragma once
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavrin::platform {

// The machine's identifier as machine-id(5) describes it: the first of `paths` that can be
// read, trimmed. Nothing when none can be read, the text is empty, or the file holds more than
// `maximumBytes` (an identifier is 32 hexadecimal digits).
std::optional<std::string> readMachineID(const std::vector<std::filesystem::path>& paths =
                                             {"/etc/machine-id", "/var/lib/dbus/machine-id"},
                                         std::size_t maximumBytes = 1024);

// An identifier for one application that does not give the machine's own away, computed as
// sd_id128_get_machine_app_specific() does: HMAC-SHA256 keyed with the machine id's 16 bytes
// (its text when it is not 32 hex digits) over the application id's 16 bytes, cut to 16 bytes
// and marked as a version 4 UUID; 32 lower-case hex digits.
std::string appSpecificMachineID(std::string_view machineID, std::string_view applicationID);

// The system time zone's identifier ("Europe/Berlin"; "UTC" when none is set).
std::string currentTimeZoneIdentifier();

// "x64" on x86-64, "arm64" on AArch64, else the kernel's machine name.
std::string releaseArchitecture();

}  // namespace tavrin::platform
