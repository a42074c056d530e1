/*
 * Turns the raw fields of a subscription summary into one kind plus cleaned copies of the fields.
 * resolve cleans the numbers and texts first and then takes the first rule that matches, so the
 * order of its checks is itself the policy. The predicates on the kind say which kinds block and
 * which ones a purchase can mend, and shouldPresentPrompt builds on the latter. Nothing is kept
 * between calls, and the current time is an argument.
 */
#include "TAVRINMacRoutingCore/account/SubscriptionAccessPolicy.hpp"

#include "TAVRINMacRoutingCore/account/OfflineAccessDate.hpp"
#include "TAVRINMacRoutingCore/text/Text.hpp"

#include <cmath>

namespace tavrin {
namespace {

// NaN, infinities and negative values become 0, so an infinite total means no allowance rather
// than an endless one.
double sanitizedBytes(double value) {
    return std::isfinite(value) && value > 0 ? value : 0;
}

}  // namespace

std::string_view rawValue(SubscriptionAccessKind kind) {
    switch (kind) {
        case SubscriptionAccessKind::unknown:
            return "unknown";
        case SubscriptionAccessKind::available:
            return "available";
        case SubscriptionAccessKind::quotaExceeded:
            return "quota_exceeded";
        case SubscriptionAccessKind::expired:
            return "expired";
        case SubscriptionAccessKind::inactive:
            return "inactive";
        case SubscriptionAccessKind::serverBlocked:
            return "server_blocked";
    }
    return "unknown";
}

// Searches through rawValue, so the two directions cannot drift apart; a new kind must be added to
// this list as well as to the switch.
std::optional<SubscriptionAccessKind> subscriptionAccessKind(std::string_view raw) {
    using K = SubscriptionAccessKind;
    for (const K kind :
         {K::unknown, K::available, K::quotaExceeded, K::expired, K::inactive, K::serverBlocked}) {
        if (rawValue(kind) == raw) return kind;
    }
    return std::nullopt;
}

bool blocked(SubscriptionAccessKind kind) {
    return kind == SubscriptionAccessKind::quotaExceeded ||
           kind == SubscriptionAccessKind::expired || kind == SubscriptionAccessKind::inactive ||
           kind == SubscriptionAccessKind::serverBlocked;
}

bool purchaseGuidanceEligible(SubscriptionAccessKind kind) {
    return kind == SubscriptionAccessKind::quotaExceeded || kind == SubscriptionAccessKind::expired;
}

SubscriptionAccessState SubscriptionAccessPolicy::resolve(
    bool hasAuthoritativeSnapshot, std::string_view status, std::string_view accessMessage,
    double totalBytes, double usedBytes, std::string_view endAt, std::string_view trafficMode,
    std::chrono::system_clock::time_point now) {
    using K = SubscriptionAccessKind;
    SubscriptionAccessState state;
    state.serverMessage = text::trimmed(accessMessage);
    state.totalBytes = sanitizedBytes(totalBytes);
    state.usedBytes = sanitizedBytes(usedBytes);
    state.endAt = text::trimmed(endAt);
    const bool hasMessage = !state.serverMessage.empty();

    state.kind = [&] {
        // Without an authoritative snapshot the status decides nothing, yet the state still
        // carries the cleaned fields.
        if (!hasAuthoritativeSnapshot) return K::unknown;
        const auto word = text::lowercased(text::trimWhitespaceAndNewlines(status));
        if (word == "quota_exceeded" || word == "exhausted") return K::quotaExceeded;
        if (word == "expired") return K::expired;
        if (word == "inactive" || word == "disabled" || word == "revoked" || word == "invalid") {
            return K::inactive;
        }
        if (word == "active") {
            const auto end = OfflineAccessDate::parseInternetDateTime(state.endAt);
            // The end date outranks the quota: a plan that ends exactly at now is expired even
            // with bytes left.
            if (end && *end <= now) return K::expired;
            if (trafficMode == "limited") {
                // A total of 0 is used up from the start, since 0 >= 0 holds.
                if (state.usedBytes >= state.totalBytes) return K::quotaExceeded;
                return hasMessage ? K::serverBlocked : K::available;
            }
            if (trafficMode == "unlimited") return hasMessage ? K::serverBlocked : K::available;
            // An active plan with any other mode, even "Limited" with a capital, is blocked rather
            // than guessed at.
            return K::serverBlocked;
        }
        // An unrecognised status blocks; a missing one is unknown unless a message came with it.
        if (!word.empty()) return K::serverBlocked;
        return hasMessage ? K::serverBlocked : K::unknown;
    }();
    return state;
}

bool SubscriptionAccessPolicy::shouldPresentPrompt(const SubscriptionAccessState& previous,
                                                   const SubscriptionAccessState& current) {
    return current.purchaseGuidanceEligible() && current != previous;
}

}  // namespace tavrin
