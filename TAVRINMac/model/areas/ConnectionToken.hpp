#pragma once
#include <cstdint>
#include <string>

namespace tavrin {

// The signed-in session a connection works for, the session half of the connection token.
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
};

}  // namespace tavrin
