/*
 * Turns the JSON body of a latency request into a LatencyRequest and a LatencyResponse back into
 * JSON text. Decoding uses the shared JSON reader, then walks the members in order and checks only
 * their types; ranges and the host's form are left to normalizeLatencyTarget. Encoding builds the
 * text by hand, and its text values go through quoteJSONString.
 */
#include "tavrin-service/latency/LatencyMessages.hpp"

#include "TAVRINMacRoutingCore/json/JSONParse.hpp"
#include "TAVRINMacRoutingCore/text/Text.hpp"
#include "tavrin-service/latency/LatencyTarget.hpp"

#include <boost/json.hpp>

namespace tavrin::service {

namespace {

// Case-insensitive key match in both directions, so that letters whose lower and upper forms
// differ in width (the Kelvin sign, the long s) still fold onto the ASCII key.
bool keyMatches(std::string_view key, std::string_view lowerName) {
    // lowerName must already be lower case, as the first comparison uses it unchanged. A key
    // ending in the long s fails there, since that letter is already lower case, but matches once
    // both sides are upper case.
    return text::lowercased(key) == lowerName ||
           text::uppercased(key) == text::uppercased(lowerName);
}

// A null keeps the current value, so {"port":80,"PORT":null} still yields 80. A number held as a
// double or as an unsigned integer is refused like a string.
Result<std::int64_t> integerMember(const boost::json::value& v, std::string_view name,
                                   std::int64_t current) {
    if (v.is_null()) return current;
    if (v.is_int64()) return v.as_int64();
    return latencyError("latency request: " + std::string(name) + " must be an integer");
}

constexpr char hexDigits[] = "0123456789abcdef";

// Writes exactly four hex digits, highest first, so c must not exceed U+FFFF. For U+2028 the
// shifts 12, 8, 4 and 0 pick 2, 0, 2 and 8.
void appendUnicodeEscape(std::string& out, char32_t c) {
    out += "\\u";
    for (int shift = 12; shift >= 0; shift -= 4) {
        out += hexDigits[(static_cast<unsigned>(c) >> static_cast<unsigned>(shift)) & 0xFu];
    }
}

}  // namespace

Result<LatencyRequest> decodeLatencyRequest(std::string_view body) {
    auto parsed = json::parseJSON(body);
    if (!parsed) return latencyError(parsed.error().localizedDescription);
    LatencyRequest request;
    // A body of null equals an empty object: no host and zero numbers, which
    // normalizeLatencyTarget then refuses for the missing host.
    if (parsed->is_null()) return request;
    if (!parsed->is_object()) return latencyError("latency request must be a JSON object");
    for (const auto& member : parsed->as_object()) {
        const std::string_view key(member.key().data(), member.key().size());
        const boost::json::value& v = member.value();
        if (keyMatches(key, "host")) {
            if (v.is_string()) {
                request.host = std::string(v.as_string().data(), v.as_string().size());
            } else if (!v.is_null()) {
                return latencyError("latency request: host must be a string");
            }
        } else if (keyMatches(key, "port")) {
            auto port = integerMember(v, "port", request.port);
            if (!port) return port.takeError();
            request.port = *port;
        } else if (keyMatches(key, "timeoutms")) {
            auto timeout = integerMember(v, "timeoutMs", request.timeoutMs);
            if (!timeout) return timeout.takeError();
            request.timeoutMs = *timeout;
        }
    }
    return request;
}

std::string quoteJSONString(std::string_view s) {
    std::string out;
    out.reserve(s.size() + 2);
    out += '"';
    std::size_t pos = 0;
    while (pos < s.size()) {
        const std::size_t start = pos;
        // decodeNext moves pos past the character, so start to pos spans its original bytes.
        const char32_t c = text::decodeNext(s, pos);
        switch (c) {
            case U'"':
                out += "\\\"";
                break;
            case U'\\':
                out += "\\\\";
                break;
            case U'\n':
                out += "\\n";
                break;
            case U'\r':
                out += "\\r";
                break;
            case U'\t':
                out += "\\t";
                break;
            // Safe inside HTML script blocks, and the two line separators inside JavaScript.
            case U'<':
            case U'>':
            case U'&':
            case U'\u2028':
            case U'\u2029':
                appendUnicodeEscape(out, c);
                break;
            default:
                if (c < 0x20) {
                    appendUnicodeEscape(out, c);
                } else if (c == 0xFFFD && pos - start == 1) {
                    out += "\\ufffd";  // an invalid byte
                } else {
                    // A genuine U+FFFD takes three bytes in UTF-8, so it fails the one-byte test
                    // above and is copied like other text.
                    out.append(s.substr(start, pos - start));
                }
        }
    }
    out += '"';
    return out;
}

// latencyMs is written even when zero, so each later member can start with a comma. A zero latency
// with the error "x" gives {"latencyMs":0,"error":"x"}.
std::string encodeLatencyResponse(const LatencyResponse& r) {
    std::string out = "{\"latencyMs\":" + std::to_string(r.latencyMs);
    const auto textMember = [&out](std::string_view key, const std::string& value) {
        if (value.empty()) return;
        out += ",\"";
        out += key;
        out += "\":";
        out += quoteJSONString(value);
    };
    textMember("error", r.error);
    textMember("code", r.code);
    textMember("message", r.message);
    if (r.retryAfterMs != 0) out += ",\"retryAfterMs\":" + std::to_string(r.retryAfterMs);
    out += "}\n";
    return out;
}

}  // namespace tavrin::service
