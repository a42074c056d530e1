#pragma once
// Time marks of one configuration reload through the front, for finding where a reload's time
// goes between the client, the front and the core. Off unless TAVRIN_FRONT_TIMELINE names a
// file: each reload then appends one line of CLOCK_MONOTONIC marks (microseconds) to it.
#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace tavrin::service::front {

class ReloadTimeline {
public:
    // The file the marks go to, read once per process; nothing when the switch is off.
    static const std::optional<std::filesystem::path>& destination();
    // What the switch's value names: an absolute path, and never for a root service, which
    // would append to any file its starter names.
    static std::optional<std::filesystem::path> switchedFile(const char* value, bool privileged);

    explicit ReloadTimeline(std::filesystem::path file);
    ~ReloadTimeline();
    ReloadTimeline(const ReloadTimeline&) = delete;
    ReloadTimeline& operator=(const ReloadTimeline&) = delete;

    void mark(const char* name);
    // "name=microseconds ..." in the order marked, the first mark's clock reading first.
    std::string line() const;

    static constexpr std::size_t kMarks = 8;

private:
    std::filesystem::path file_;
    std::array<const char*, kMarks> names_{};
    std::array<std::int64_t, kMarks> times_{};
    std::size_t count_ = 0;
};

}  // namespace tavrin::service::front
