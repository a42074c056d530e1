#include "TAVRINMacRoutingCore/guest/GuestJSON.hpp"

#include "TAVRINMacRoutingCore/common/Base64.hpp"
#include "TAVRINMacRoutingCore/crypto/Crypto.hpp"
#include "TAVRINMacRoutingCore/guest/GuestAccessError.hpp"
#include "TAVRINMacRoutingCore/json/JSONReaders.hpp"
#include "TAVRINMacRoutingCore/text/Text.hpp"

#include <boost/json/serialize.hpp>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <vector>

namespace tavrin {

std::string guestText(const boost::json::value* value) {
    return json::text(value);
}

bool guestBool(const boost::json::value* value) {
    if (!value) return false;
    if (value->is_bool()) return value->get_bool();
    if (value->is_int64()) return value->get_int64() != 0;
    if (value->is_uint64()) return value->get_uint64() != 0;
    if (value->is_double()) return value->get_double() != 0;
    const std::string lowered = text::lowercased(guestText(value));
    return lowered == "true" || lowered == "1" || lowered == "yes";
}

std::int64_t guestInt64(const boost::json::value* value) {
    if (!value) return 0;
    if (value->is_int64()) return value->get_int64();
    if (value->is_uint64()) {
        const auto v = value->get_uint64();
        return v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
                   ? 0
                   : static_cast<std::int64_t>(v);
    }
    if (value->is_double()) return json::toInt64Trunc(value->get_double());
    if (!value->is_string()) return 0;
    std::string_view s = value->get_string();
    const bool hasSign = !s.empty() && (s.front() == '+' || s.front() == '-');
    const std::string_view digits = hasSign ? s.substr(1) : s;
    if (digits.empty() ||
        !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return 0;
    if (s.front() == '+') s.remove_prefix(1);
    std::int64_t out = 0;
    const auto [end, error] = std::from_chars(s.data(), s.data() + s.size(), out);
    if (error != std::errc() || end != s.data() + s.size()) return 0;
    return out;
}

std::string guestBase64URLEncode(std::string_view bytes) {
    return base64::encodeURL(bytes);
}

std::optional<std::string> guestBase64URLDecode(std::string_view text) {
    return base64::decodeURL(text);
}

std::string guestSHA256Hex(std::string_view bytes) {
    return crypto::sha256Hex(bytes);
}

std::string ecmaScriptNumberText(double value) {
    if (!std::isfinite(value)) return "null";
    if (value == 0) return "0";
    std::string out;
    if (value < 0) {
        out.push_back('-');
        value = -value;
    }
    // The shortest digits that read back as the same double, and the decimal exponent.
    char buffer[64];
    const auto result =
        std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
    const std::string_view scientific(buffer, static_cast<std::size_t>(result.ptr - buffer));
    const auto e = scientific.find('e');
    std::string digits;
    for (char c : scientific.substr(0, e)) {
        if (c != '.') digits.push_back(c);
    }
    while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
    const int exponent = std::atoi(std::string(scientific.substr(e + 1)).c_str());
    const int k = static_cast<int>(digits.size());
    const int n = exponent + 1;
    if (k <= n && n <= 21) {
        out += digits;
        out.append(static_cast<std::size_t>(n - k), '0');
    } else if (0 < n && n <= 21) {
        out += digits.substr(0, static_cast<std::size_t>(n));
        out.push_back('.');
        out += digits.substr(static_cast<std::size_t>(n));
    } else if (-6 < n && n <= 0) {
        out += "0.";
        out.append(static_cast<std::size_t>(-n), '0');
        out += digits;
    } else {
        out.push_back(digits[0]);
        if (k > 1) {
            out.push_back('.');
            out += digits.substr(1);
        }
        out.push_back('e');
        out.push_back(n - 1 >= 0 ? '+' : '-');
        out += std::to_string(std::abs(n - 1));
    }
    return out;
}

namespace {

void writeCanonical(const boost::json::value& value, std::string& out) {
    switch (value.kind()) {
        case boost::json::kind::object: {
            const auto& object = value.get_object();
            std::vector<const boost::json::key_value_pair*> members;
            members.reserve(object.size());
            for (const auto& member : object) members.push_back(&member);
            // std::string_view compares as unsigned bytes: UTF-8 byte order.
            std::sort(members.begin(), members.end(),
                      [](const auto* a, const auto* b) { return a->key() < b->key(); });
            out.push_back('{');
            bool first = true;
            for (const auto* member : members) {
                if (!first) out.push_back(',');
                first = false;
                out += boost::json::serialize(boost::json::string_view(member->key()));
                out.push_back(':');
                writeCanonical(member->value(), out);
            }
            out.push_back('}');
            break;
        }
        case boost::json::kind::array: {
            out.push_back('[');
            bool first = true;
            for (const auto& element : value.get_array()) {
                if (!first) out.push_back(',');
                first = false;
                writeCanonical(element, out);
            }
            out.push_back(']');
            break;
        }
        case boost::json::kind::double_:
            out += ecmaScriptNumberText(value.get_double());
            break;
        default:
            // Strings, integers, booleans and null as the serializer writes them.
            out += boost::json::serialize(value);
            break;
    }
}

}  // namespace

Result<std::string> guestCanonicalJSONData(const boost::json::value& value) {
    if (!value.is_object() && !value.is_array()) {
        return guestError(GuestAccessError::Kind::manifestIntegrity);
    }
    std::string out;
    writeCanonical(value, out);
    return out;
}

}  // namespace tavrin
