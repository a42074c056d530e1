#pragma once
#include <boost/json/object.hpp>

#include <cstdint>
#include <string>
#include <string_view>

namespace tavrin {

// The compact view of the account's subscription that the access checks, the connect gates and
// the page consult. The default value is the empty "unknown" summary.
struct SubscriptionSummary {
    std::string trafficMode = "unknown";  // "limited", "unlimited" or "unknown"
    bool hasAuthoritativeSnapshot = false;
    std::string status;
    std::string planName;
    std::string accessMessage;
    std::string endAt;  // as the service sent it
    double usedBytes = 0;
    double totalBytes = 0;  // 0 without a limit
    double remainingBytes = 0;
    std::int64_t remainingDays = 0;

    // Reads the subscription object; anything without a known traffic mode gives the empty
    // summary. "Unnamed plan" follows the current language.
    static SubscriptionSummary from(const boost::json::object& object);
    static SubscriptionSummary from(const boost::json::object& object, std::string_view language);
};

}  // namespace tavrin
