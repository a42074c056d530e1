/*
 * Reads the replies of IP-echo services into an address, a country code and a line of detail for
 * display. The two JSON readers share jsonObject(), which parses and insists on an object, while
 * cloudflareTrace() splits its "key=value" lines by hand. A reply without an address is an error;
 * other missing members just leave their part out, since joined() skips empty texts. IPSBResponse
 * words its own errors in English, and IPEchoReplies takes the language from the caller.
 */
#include "TAVRINMacRoutingCore/diagnostics/IPEchoReplies.hpp"

#include "TAVRINMacRoutingCore/json/JSONReaders.hpp"
#include "TAVRINMacRoutingCore/localization/UserTexts.hpp"
#include "TAVRINMacRoutingCore/text/Text.hpp"

#include <boost/json/parse.hpp>

#include <map>
#include <vector>

namespace tavrin {
namespace {

Error ipTestError(std::int64_t code, std::string description) {
    return Error(std::string(IPEchoReplies::errorDomain), code, std::move(description));
}

// The caller supplies the error for valid JSON that is no object, because the wording differs
// between services. A syntax error keeps the parser's code and message.
Result<boost::json::object> jsonObject(std::string_view body, Error notAnObject) {
    boost::system::error_code error;
    boost::json::parse_options options;
    // The limit stops a deeply nested reply early instead of letting it use ever more memory.
    options.max_depth = 32;
    auto value = boost::json::parse(body, error, {}, options);
    if (error) return Error("JSON", error.value(), error.message());
    if (!value.is_object()) return notAnObject;
    return std::move(value.as_object());
}

// Skipping empty parts avoids doubled separators: "DE", "" and "Berlin" give "DE · Berlin".
std::string joined(const std::vector<std::string>& parts, std::string_view separator) {
    std::string out;
    for (const auto& part : parts) {
        if (part.empty()) continue;
        if (!out.empty()) out += separator;
        out += part;
    }
    return out;
}

// A member that is missing, null or not a string reads as empty, so callers need one test for all
// these cases.
std::string textMember(const boost::json::object& object, const char* key) {
    const auto* value = object.if_contains(key);
    if (value == nullptr || !value->is_string()) return {};
    return text::trimmed(value->as_string());
}

}  // namespace

Result<IPSBResponse> IPSBResponse::from(std::string_view body) {
    auto object = jsonObject(body, ipTestError(1, "Invalid response format"));
    if (!object) return object.takeError();
    IPSBResponse response;
    response.ip = textMember(*object, "ip");
    if (response.ip.empty()) return ipTestError(2, "No IP address returned");
    std::string country = textMember(*object, "country_code");
    if (country.empty()) country = textMember(*object, "country");
    // The code is set only for two letters A to Z, while the detail keeps the text as received:
    // "de" gives the code "DE", and "Germany" gives no code but still shows in the detail.
    const std::string upper = text::uppercased(country);
    if (upper.size() == 2 && upper[0] >= 'A' && upper[0] <= 'Z' && upper[1] >= 'A' &&
        upper[1] <= 'Z') {
        response.countryCode = upper;
    }
    std::string organisation;
    // The names are tried in this order and the first one with text wins.
    for (const char* key : {"asn_organization", "organization", "isp"}) {
        organisation = textMember(*object, key);
        if (!organisation.empty()) break;
    }
    // Zero stands for no usable number. The member may come as a number or as text, so each JSON
    // kind is read in its own way.
    std::int64_t asn = 0;
    if (const auto* value = object->if_contains("asn"); value != nullptr) {
        if (value->is_int64()) {
            asn = value->as_int64();
        } else if (value->is_uint64()) {
            asn = value->as_uint64() > 4294967295u ? 0
                                                   : static_cast<std::int64_t>(value->as_uint64());
        } else if (value->is_double()) {
            const double d = value->as_double();
            // The range is tested before the cast, because casting a double that does not fit is
            // undefined. 64500.0 gives 64500, and 0.5 gives 0.
            asn = d >= 1 && d < 4294967296.0 ? static_cast<std::int64_t>(d) : 0;
        } else if (value->is_string()) {
            const std::string digits = text::trimmed(value->as_string());
            // Ten digits at most always fit 64 bits, so stoll cannot throw. A text such as
            // "AS64500" is not all digits and leaves the number at 0.
            if (!digits.empty() && digits.size() <= 10 &&
                digits.find_first_not_of("0123456789") == std::string::npos) {
                asn = std::stoll(digits);
            }
        }
    }
    const std::string asText = asn >= 1 ? "AS" + std::to_string(asn) : std::string();
    // With 64500 and "Example" this gives "AS64500 Example"; with one of them missing, the other
    // stands alone without a blank.
    const std::string network = joined({asText, organisation}, " ");
    response.detail = joined(
        {country, textMember(*object, "region"), textMember(*object, "city"), network}, " · ");
    return response;
}

Result<IPEchoAnswer> IPEchoReplies::ipInfo(std::string_view body, std::string_view language) {
    auto object =
        jsonObject(body, ipTestError(1, localizedText(language, UserText::ipTestInvalidResponse)));
    if (!object) return object.takeError();
    IPEchoAnswer answer;
    answer.ip = json::text(object->if_contains("ip"));
    if (answer.ip.empty()) {
        return ipTestError(2, localizedText(language, UserText::ipTestNoAddress));
    }
    // The code is taken as the service gives it, without the two-letter check that IPSBResponse
    // makes.
    answer.countryCode = json::text(object->if_contains("country"));
    std::vector<std::string> parts;
    // The order of the keys is the order of the parts in the detail.
    for (const char* key : {"country", "region", "city", "org"}) {
        const auto* value = object->if_contains(key);
        if (value == nullptr) continue;
        parts.push_back(value->is_string() ? std::string(value->as_string()) : json::text(value));
    }
    answer.detail = joined(parts, " · ");
    return answer;
}

Result<IPEchoAnswer> IPEchoReplies::cloudflareTrace(std::string_view body,
                                                    std::string_view language) {
    if (!text::isValidUTF8(body)) {
        return ipTestError(3, localizedText(language, UserText::ipTestInvalidResponse));
    }
    std::map<std::string, std::string, std::less<>> values;
    std::size_t start = 0;
    while (start < body.size()) {
        auto end = body.find('\n', start);
        // The last line may lack its line break; it then runs to the end of the body.
        if (end == std::string_view::npos) end = body.size();
        std::string_view line = body.substr(start, end - start);
        start = end + 1;
        // Equals signs before the key are skipped, so "=ip=x" still gives the key "ip". A line of
        // nothing else has no key and is passed over.
        const auto keyStart = line.find_first_not_of('=');
        if (keyStart == std::string_view::npos) continue;
        line.remove_prefix(keyStart);
        const auto equals = line.find('=');
        if (equals == std::string_view::npos) continue;
        // The split is at the first equals sign after the key, so a value may hold more of them:
        // "a=b=c" gives "a" the value "b=c".
        std::string_view value = line.substr(equals + 1);
        if (value.empty()) continue;
        // When a key comes twice, the later value replaces the earlier one.
        values[std::string(line.substr(0, equals))] = std::string(value);
    }
    IPEchoAnswer answer;
    if (auto ip = values.find("ip"); ip != values.end()) answer.ip = ip->second;
    if (answer.ip.empty())
        return ipTestError(4, localizedText(language, UserText::ipTestNoAddress));
    std::vector<std::string> parts;
    // One value serves twice, as the country code and as the first part of the detail.
    if (auto loc = values.find("loc"); loc != values.end()) {
        answer.countryCode = loc->second;
        parts.push_back(loc->second);
    }
    if (auto colo = values.find("colo"); colo != values.end()) parts.push_back(colo->second);
    answer.detail = joined(parts, " · ");
    return answer;
}

// This and serviceFailed() only build the error; finding the bad URL or status is the caller's
// part.
Error IPEchoReplies::invalidQueryURL(std::string_view language) {
    return ipTestError(5, localizedText(language, UserText::ipTestInvalidQueryURL));
}

Error IPEchoReplies::serviceFailed(std::string_view language) {
    return ipTestError(6, localizedText(language, UserText::ipTestServiceError));
}

}  // namespace tavrin
