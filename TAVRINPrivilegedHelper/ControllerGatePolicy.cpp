/*
 * Decides by allow-list whether a request's method, path, body and WebSocket flag may go on to the
 * controller. The path is first cut into percent-decoded segments, then the segment count and
 * names are matched per method, and for PUT and PATCH the JSON body must have one exact shape.
 * Whatever matches no rule ends in false, so a new endpoint stays refused until it is added here.
 * No state is kept between calls.
 */
#include "TAVRINPrivilegedHelper/ControllerGatePolicy.hpp"

#include "TAVRINMacRoutingCore/json/JSONParse.hpp"
#include "TAVRINMacRoutingCore/text/PercentDecode.hpp"
#include "TAVRINMacRoutingCore/text/Text.hpp"

#include <algorithm>
#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

namespace tavrin::helper {

namespace {

// Decoded pieces must be UTF-8 as well.
std::optional<std::string> percentDecode(std::string_view piece) {
    auto out = text::percentDecode(piece);
    if (!out || !text::isValidUTF8(*out)) return std::nullopt;
    return out;
}

// The decoded segments, or nothing when any piece is empty, undecodable or a dot segment.
std::optional<std::vector<std::string>> segmentsOf(std::string_view path) {
    // A backslash is refused raw here and again after decoding, so %5C does not bring one in.
    if (path.empty() || path.front() != '/' || path.find('\\') != std::string_view::npos)
        return std::nullopt;
    std::vector<std::string> segments;
    std::string_view rest = path.substr(1);
    for (;;) {
        const auto slash = rest.find('/');
        const std::string_view piece = rest.substr(0, slash);
        // Covers "/" alone, a doubled slash and a trailing one: "/configs/" leaves an empty last
        // piece and is refused.
        if (piece.empty()) return std::nullopt;
        auto decoded = percentDecode(piece);
        if (!decoded || decoded->find('\0') != std::string::npos ||
            decoded->find('\\') != std::string::npos) {
            return std::nullopt;
        }
        // An encoded slash stays inside its segment, so "a%2Fb" counts as one name, but
        // "a%2F..%2Fb" decodes to a/../b and is refused for the dot part within it.
        std::string_view parts = *decoded;
        for (;;) {
            const auto inner = parts.find('/');
            const std::string_view part = parts.substr(0, inner);
            if (part == "." || part == "..") return std::nullopt;
            if (inner == std::string_view::npos) break;
            parts.remove_prefix(inner + 1);
        }
        segments.push_back(std::move(*decoded));
        if (slash == std::string_view::npos) break;
        rest.remove_prefix(slash + 1);
    }
    return segments;
}

bool oneOf(std::string_view value, std::initializer_list<std::string_view> names) {
    return std::find(names.begin(), names.end(), value) != names.end();
}

bool isProxySelection(std::string_view body) {
    auto parsed = json::parseJSON(body, 8);
    if (!parsed || !parsed->is_object()) return false;
    const auto& object = parsed->as_object();
    return object.size() == 1 && object.contains("name") && object.at("name").is_string();
}

// Accepts {"tun":{"enable":false}} and nothing wider: a second key at either level fails the size
// checks, so no other setting can ride along with the switch-off.
bool isTunOff(std::string_view body) {
    auto parsed = json::parseJSON(body, 8);
    if (!parsed || !parsed->is_object()) return false;
    const auto& object = parsed->as_object();
    if (object.size() != 1 || !object.contains("tun") || !object.at("tun").is_object())
        return false;
    const auto& tun = object.at("tun").as_object();
    return tun.size() == 1 && tun.contains("enable") && tun.at("enable").is_bool() &&
           !tun.at("enable").as_bool();
}

}  // namespace

bool ControllerGatePolicy::allows(std::string_view method, std::string_view path,
                                  std::string_view body, bool webSocket) {
    const auto segments = segmentsOf(path);
    if (!segments) return false;
    const auto& s = *segments;
    // Answered before the method rules, so an upgrade request for /configs is refused even though
    // a plain GET of it passes.
    if (webSocket) {
        return method == "GET" && body.empty() && s.size() == 1 &&
               oneOf(s[0], {"logs", "traffic", "memory", "connections"});
    }
    if (method == "GET") {
        if (!body.empty()) return false;
        switch (s.size()) {
            case 1:
                return oneOf(s[0], {"version", "proxies", "group", "connections", "logs", "traffic",
                                    "memory", "configs"});
            case 2:
                return oneOf(s[0], {"proxies", "group"});
            case 3:
                // The middle segment is a free name: /proxies/x/delay passes, /proxies/x/y does
                // not.
                return oneOf(s[0], {"proxies", "group"}) && s[2] == "delay";
            default:
                return false;
        }
    }
    if (method == "PUT") return s.size() == 2 && s[0] == "proxies" && isProxySelection(body);
    if (method == "DELETE")
        return (s.size() == 1 || s.size() == 2) && s[0] == "connections" && body.empty();
    if (method == "PATCH") return s.size() == 1 && s[0] == "configs" && isTunOff(body);
    return false;
}

}  // namespace tavrin::helper
