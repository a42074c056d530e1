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
std::string_view rawValue(SubscriptionAccessKind kind);
// Exactly one of the six words (case-sensitive, untrimmed); nothing for any other text.
std::optional<SubscriptionAccessKind> subscriptionAccessKind(std::string_view rawValue);
// quotaExceeded, expired, inactive and serverBlocked keep the account from connecting.
bool blocked(SubscriptionAccessKind kind);
// Only a used-up or lapsed plan is something a purchase can mend.
bool purchaseGuidanceEligible(SubscriptionAccessKind kind);

struct SubscriptionAccessState {
    SubscriptionAccessKind kind = SubscriptionAccessKind::unknown;
    std::string serverMessage;  // trimmed
    double totalBytes = 0;      // finite, not negative
    double usedBytes = 0;       // finite, not negative
    std::string endAt;          // trimmed

    bool blocked() const { return tavrin::blocked(kind); }
    bool purchaseGuidanceEligible() const { return tavrin::purchaseGuidanceEligible(kind); }

    friend bool operator==(const SubscriptionAccessState&,
                           const SubscriptionAccessState&) = default;
};

// Whether the account may use its subscription, from the subscription summary's fields.
class SubscriptionAccessPolicy {
public:
    SubscriptionAccessPolicy() = delete;

    // status is compared trimmed and lower-cased; trafficMode exactly as given. An end date
    // that is empty or not a date never counts as passed.
    static SubscriptionAccessState resolve(bool hasAuthoritativeSnapshot, std::string_view status,
                                           std::string_view accessMessage, double totalBytes,
                                           double usedBytes, std::string_view endAt,
                                           std::string_view trafficMode,
                                           std::chrono::system_clock::time_point now);

    // Prompt for a used-up or lapsed plan whenever its state changed (usage included); the
    // other blocked kinds never prompt.
    static bool shouldPresentPrompt(const SubscriptionAccessState& previous,
                                    const SubscriptionAccessState& current);
};

}  // namespace tavrin
