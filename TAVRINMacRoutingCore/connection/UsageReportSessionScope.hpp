#pragma once
#include <cstdint>
#include <optional>
#include <string>

namespace tavrin {

// The signed-in session a connection or an account flow works for (the session half of the
// connection token); a flow compares it after every suspension and drops a result whose scope no
// longer holds.
struct UsageReportSessionScope {
    std::uint64_t sessionGeneration = 0;
    std::string apiBase;
    std::string normalizedAPIOrigin;
    std::int64_t userID = 0;
    std::string normalizedAccount;
    std::string accessToken;
    std::string refreshToken;
    std::string deviceID;
    std::string language;

    // Every field, tokens and language included.
    friend bool operator==(const UsageReportSessionScope&,
                           const UsageReportSessionScope&) = default;

    // The same as ==; an absent scope never matches.
    bool matches(const std::optional<UsageReportSessionScope>& other) const {
        return other && *this == *other;
    }
    // The same runtime session: a refreshed token or another language does not separate two
    // scopes.
    bool matchesRuntimeSession(const std::optional<UsageReportSessionScope>& other) const {
        return other && sessionGeneration == other->sessionGeneration &&
               apiBase == other->apiBase && normalizedAPIOrigin == other->normalizedAPIOrigin &&
               userID == other->userID && normalizedAccount == other->normalizedAccount &&
               deviceID == other->deviceID;
    }
    // The same account session as an account flow sees it: generation, API base, both tokens,
    // device id and language; the user id and account name follow the profile and may change
    // under a flow that itself refreshes the profile.
    bool matchesAccountSession(const UsageReportSessionScope& other) const {
        return sessionGeneration == other.sessionGeneration && apiBase == other.apiBase &&
               accessToken == other.accessToken && refreshToken == other.refreshToken &&
               deviceID == other.deviceID && language == other.language;
    }
};

}  // namespace tavrin
