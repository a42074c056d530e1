/*
 * Turns log calls into events, prints those that pass the level as one line of text, and hands the
 * event to the subscribers. Printing comes first, and subscribers run inside log() itself, so a
 * slow one holds up the caller.
 */
#include "standins/core/CoreLog.hpp"

#include "standins/core/ProxyTable.hpp"

#include <cstdio>
#include <vector>

namespace tavrin::standins::core {

std::optional<LogLevel> parseLogLevel(std::string_view word) {
    if (word == "debug") return LogLevel::debug;
    if (word == "info") return LogLevel::info;
    if (word == "warning") return LogLevel::warning;
    if (word == "error") return LogLevel::error;
    if (word == "silent") return LogLevel::silent;
    return std::nullopt;
}

std::string_view logLevelName(LogLevel level) {
    switch (level) {
        case LogLevel::debug:
            return "debug";
        case LogLevel::info:
            return "info";
        case LogLevel::warning:
            return "warning";
        case LogLevel::error:
            return "error";
        case LogLevel::silent:
            return "silent";
    }
    return "info";
}

std::string CoreLog::formatLine(const LogEvent& event) {
    std::string message;
    message.reserve(event.message.size());
    for (char c : event.message) {
        if (c == '"' || c == '\\') message.push_back('\\');
        // A line break becomes a backslash and an n, so that one event stays one line of output.
        if (c == '\n') {
            message += "\\n";
            continue;
        }
        message.push_back(c);
    }
    return "time=\"" + formatTimestamp(event.time) +
           "\" level=" + std::string(logLevelName(event.level)) + " msg=\"" + message + "\"";
}

void CoreLog::log(LogLevel level, std::string message) {
    LogEvent event{level, std::move(message), std::chrono::system_clock::now()};
    // Relies on the order of the enumerators. The second test is needed because an event of level
    // silent would otherwise pass at level silent.
    if (level >= level_ && level_ != LogLevel::silent) {
        const auto line = formatLine(event) + "\n";
        std::fwrite(line.data(), 1, line.size(), stdout);
        std::fflush(stdout);
    }
    // A subscriber may unsubscribe (or subscribe) while it is called.
    std::vector<Subscriber> targets;
    targets.reserve(subscribers_.size());
    // Works on copies: a subscriber removed during this loop still gets this event, and one added
    // during it starts with the next.
    for (const auto& [id, subscriber] : subscribers_) targets.push_back(subscriber);
    for (const auto& subscriber : targets) subscriber(event);
}

std::uint64_t CoreLog::subscribe(Subscriber subscriber) {
    // Ids start at 1 and are not reused after unsubscribe().
    const auto id = ++lastId_;
    subscribers_.emplace(id, std::move(subscriber));
    return id;
}

void CoreLog::unsubscribe(std::uint64_t id) {
    subscribers_.erase(id);
}

}  // namespace tavrin::standins::core
