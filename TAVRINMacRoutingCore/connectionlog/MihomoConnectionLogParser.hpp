#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavrin {

// One connection the core logged: where it went, by which route and rule, and why it failed.
struct MihomoConnectionLogEvent {
    std::string host;  // lower case, no brackets, no port; never empty
    std::int64_t port = 0;
    std::vector<std::string> chains;  // the node first, then the group that chose it
    std::string rule;
    std::string rulePayload;
    std::string error;  // empty for an accepted connection
    std::string raw;    // the trimmed line

    bool operator==(const MihomoConnectionLogEvent&) const = default;
};

// Reads the core's "[TCP] …"/"[UDP] …" connection lines. Every step is a handful of substring
// searches, so a line costs time linear in its length however it is made.
struct MihomoConnectionLogParser {
    // A longer line is no connection line the core writes; it is dropped unread.
    static constexpr std::size_t maxLineBytes = 64 * 1024;

    // Nothing for a line that is not a connection line.
    static std::optional<MihomoConnectionLogEvent> parse(std::string_view line);
};

}  // namespace tavrin
