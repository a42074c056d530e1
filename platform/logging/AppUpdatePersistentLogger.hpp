#pragma once
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tavrin::logging {

// The shell's persistent log: one time-stamped line per milestone, appended to
// $XDG_STATE_HOME/TAVRIN/TAVRINMac.log (file 0600, folder 0700). Writing never fails towards the
// caller; a failure is reported on standard error and the line is dropped. Safe from any thread:
// each line is one write under an exclusive lock of the file, so other processes appending to
// the same log (the update helper) never interleave with it. A line that would take the file
// past `maxBytes` first moves it to "<name>.1" (replacing the one before), so the log never holds
// more than twice that.
class AppUpdatePersistentLogger {
public:
    static constexpr std::uintmax_t defaultMaxBytes = 1024 * 1024;

    // The log file of the current user; nothing when no home folder is known.
    static std::optional<std::filesystem::path> defaultFile();

    static void write(std::string_view line);
    static void write(std::string_view line, const std::filesystem::path& file,
                      std::chrono::system_clock::time_point now,
                      std::uintmax_t maxBytes = defaultMaxBytes);

    // "[2024-05-01T12:00:00.123Z] line\n"
    static std::string formatLine(std::string_view line, std::chrono::system_clock::time_point now);
};

}  // namespace tavrin::logging
