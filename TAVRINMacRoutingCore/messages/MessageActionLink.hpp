#pragma once
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tavrin {

// The web link of an inbox message: the first of its link fields, direct or inside one of its
// action containers, that is an http or https URL with a host and no user part.
struct MessageActionLink {
    static std::optional<std::string> url(const boost::json::object& message);
    // A message's number: its "id" as text or printed, read as a signed decimal; none for
    // anything else (spaces, fractions, out of range).
    static std::optional<std::int64_t> messageID(const boost::json::value* id);
    // The first message of the reply's "items" with that number.
    static const boost::json::object* find(const boost::json::object& reply, std::int64_t id);
};

// The website sign-in hand-off: the service's ticket and the address that carries it.
struct BrowserHandoffTicket {
    static constexpr std::size_t length = 43;
    // The trimmed ticket when it is 43 ASCII letters, digits, "-" or "_" (unpadded base64url).
    static std::optional<std::string> validated(std::string_view ticket);
    static std::string handoffURL(std::string_view websiteRoot, std::string_view ticket);
};

}  // namespace tavrin
