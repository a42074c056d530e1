#pragma once
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace tavrin::standins::core {

enum class LogLevel { debug = 0, info = 1, warning = 2, error = 3, silent = 4 };

// "debug", "info", "warning", "error", "silent"; nothing for any other word.
std::optional<LogLevel> parseLogLevel(std::string_view word);
std::string_view logLevelName(LogLevel level);

struct LogEvent {
    LogLevel level = LogLevel::info;
    std::string message;
    std::chrono::system_clock::time_point time;
};

// The core's log: every line goes to standard output in the real core's text form when it is at
// or above the configured level, and to every subscriber whatever that level is (subscribers
// filter for themselves). One thread only.
class CoreLog {
public:
    using Subscriber = std::function<void(const LogEvent&)>;

    void setLevel(LogLevel level) { level_ = level; }
    LogLevel level() const { return level_; }

    void log(LogLevel level, std::string message);
    void debug(std::string message) { log(LogLevel::debug, std::move(message)); }
    void info(std::string message) { log(LogLevel::info, std::move(message)); }
    void warning(std::string message) { log(LogLevel::warning, std::move(message)); }
    void error(std::string message) { log(LogLevel::error, std::move(message)); }

    std::uint64_t subscribe(Subscriber subscriber);
    void unsubscribe(std::uint64_t id);

    // `time="..." level=info msg="..."`, as the real core prints it.
    static std::string formatLine(const LogEvent& event);

private:
    LogLevel level_ = LogLevel::info;
    std::map<std::uint64_t, Subscriber> subscribers_;
    std::uint64_t lastId_ = 0;
};

}  // namespace tavrin::standins::core
