#pragma once
#include "TAVRINMacRoutingCore/common/Result.hpp"

#include <boost/json/value.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// The readers and encoders the guest code shares. A value is passed by pointer: nullptr is an
// absent key.
namespace tavrin {

// A string as is; absent: empty; anything else its textual description (numbers in decimal).
std::string guestText(const boost::json::value* value);
// A boolean; a number when non-zero; else the lower-cased text "true", "1" or "yes".
bool guestBool(const boost::json::value* value);
// An integer; a double truncated toward zero (0 when not finite or out of range); a text that
// is all an optional sign and decimal digits fitting 64 bits; else 0.
std::int64_t guestInt64(const boost::json::value* value);

// Base64url without padding.
std::string guestBase64URLEncode(std::string_view bytes);
// Either alphabet, padded or not, trimmed; nothing when it does not decode.
std::optional<std::string> guestBase64URLDecode(std::string_view text);
// SHA-256 as 64 lower-case hexadecimal digits.
std::string guestSHA256Hex(std::string_view bytes);

// The bytes both sides hash: compact JSON, every object's members in ascending UTF-8 byte order
// of their keys, strings as the JSON serializer writes them ("/" unescaped, UTF-8 raw, controls
// escaped), integers in decimal, doubles as ECMAScript's Number to text gives them (2.0 is "2",
// 1e21 is "1e+21", -0 is "0"; a non-finite one is null). Fails with manifestIntegrity unless
// the value is an object or an array.
Result<std::string> guestCanonicalJSONData(const boost::json::value& value);
// The ECMAScript text of a double (see above).
std::string ecmaScriptNumberText(double value);

}  // namespace tavrin
