#pragma once
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <optional>
#include <string>

namespace tavrin {

// The traffic quota of a subscription (or guest) object: its mode and, when limited, the limit.
class TrafficQuotaPolicy {
public:
    struct Quota {
        std::string mode = "unknown";      // "limited", "unlimited" or "unknown"
        std::optional<double> limitBytes;  // only for "limited"

        bool isKnown() const { return mode == "limited" || mode == "unlimited"; }
        bool isUnlimited() const { return mode == "unlimited"; }
        friend bool operator==(const Quota&, const Quota&) = default;
    };

    TrafficQuotaPolicy() = delete;

    // "unlimited" needs an explicit null limit and "limited" a usable one; anything else,
    // including a mode that is not text, is "unknown".
    static Quota quota(const boost::json::object& object);
    // A byte count: a JSON number (not a boolean) or a trimmed strictly decimal text, finite,
    // integral and within 0...2^53-1; nothing otherwise (and for an absent value).
    static std::optional<double> bytes(const boost::json::value* value);
};

}  // namespace tavrin
