#pragma once
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <string>
#include <string_view>

namespace tavrin {

// The service's ticker reply in the form the page shows, and who the dismissals belong to.
struct TickerMessages {
    // {"id", "revision", "category", "text"} per usable item, in the reply's order: an id above
    // 0, a non-empty trimmed text; revision at least 1, category "info" when absent.
    static boost::json::array normalizedItems(const boost::json::object& reply);
    // {"intervalSeconds" (0 or absent → 6, else within 3–60), "effect" (one of the four
    // names, else "fade")}.
    static boost::json::object normalizedSettings(const boost::json::object& reply);
    // "id:revision".
    static std::string itemKey(const boost::json::object& item);
    // "/ticker-messages/active?lang=" and the supported language, "en" for any other.
    static std::string requestPath(std::string_view language);
    // "guest" signed out; "user:<claim>:<value>" from a three-part token's logout_sid, sid,
    // sub or email claim; otherwise "user:token:" and the digest of the lower-cased e-mail
    // (of the token only when there is no e-mail), so a refreshed opaque token keeps the
    // user's dismissals.
    static std::string sessionScope(bool signedIn, std::string_view token, std::string_view email);
};

}  // namespace tavrin
