#pragma once
#include <chrono>
#include <cstdint>
#include <string>

namespace tavrin {

// One line of the visible log. Lines are told apart by `id` only.
struct AppLog {
    std::string id;            // a fresh UUID text per line
    std::int64_t timestamp{};  // milliseconds since 1970-01-01 00:00 UTC
    std::string time;          // the same moment as local "HH:MM:SS"
    std::string level;         // "info", "ok", "warn", "err" (updates also write "debug")
    std::string message;

    static AppLog make(std::string level, std::string message,
                       std::chrono::system_clock::time_point at);
};

}  // namespace tavrin
