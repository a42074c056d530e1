#pragma once
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace tavrin {

enum class SubscriptionAccessKind {
    unknown,
    available,
    quotaExceeded,
    expired,
    inactive,
    serverBlocked
};

// The page's word for the kind: "unknown", "available", "quota_exceeded", "expired", "inactive",
// "server_blocked".
std::string_view accessKindWord(SubscriptionAccessKind kind);
// quotaExceeded, expired, inactive and serverBlocked keep the account from connecting.
bool isBlocked(SubscriptionAccessKind kind);

struct SubscriptionAccessState {
    SubscriptionAccessKind kind = SubscriptionAccessKind::unknown;
    std::string serverMessage;  // trimmed
    double totalBytes = 0;      // finite, not negative
    double usedBytes = 0;
    std::string endAt;  // trimmed

    friend bool operator==(const SubscriptionAccessState&,
                           const SubscriptionAccessState&) = default;
};

// Whether the account may use its subscription, from the subscription summary's fields.
class SubscriptionAccessPolicy {
public:
    SubscriptionAccessPolicy() = delete;

    static SubscriptionAccessState resolve(bool hasAuthoritativeSnapshot, std::string_view status,
                                           std::string_view accessMessage, double totalBytes,
                                           double usedBytes, std::string_view endAt,
                                           std::string_view trafficMode,
                                           std::chrono::system_clock::time_point now);

    // An internet date and time ("2026-01-31T12:00:00Z", fractional seconds and offsets
    // allowed), else nothing.
    static std::optional<std::chrono::system_clock::time_point> parseISO8601(std::string_view text);
};

}  // namespace tavrin
