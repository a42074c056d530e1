/*
 * Turns the service's ticker reply into the items and settings the page uses, and derives the
 * texts that identify an item and a session. Numbers pass through wholeValue, so fractions are cut
 * and oversized values fall back to a default or drop the item. Bad input is skipped or replaced
 * rather than reported. sessionScope goes from the most specific identity to the least: a token
 * claim, then the e-mail, then the token itself.
 */
#include "TAVRINMacRoutingCore/messages/TickerMessages.hpp"

#include "TAVRINMacRoutingCore/common/Base64.hpp"
#include "TAVRINMacRoutingCore/crypto/Crypto.hpp"
#include "TAVRINMacRoutingCore/json/JSONParse.hpp"
#include "TAVRINMacRoutingCore/json/JSONReaders.hpp"
#include "TAVRINMacRoutingCore/localization/AppLanguageLocalization.hpp"
#include "TAVRINMacRoutingCore/text/Text.hpp"

#include <boost/json/parse.hpp>

#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <vector>

namespace tavrin {
namespace {

// Cut toward zero; none outside the 64-bit range (json::number gives 0 for non-finite).
std::optional<std::int64_t> wholeValue(const boost::json::value* value) {
    const double number = json::number(value);
    // Converting a double that does not fit is undefined behaviour. The bound sits just under
    // 2^63, about 9.223e18, so whatever passes can be cast.
    if (!std::isfinite(number) || number >= 9.2e18 || number <= -9.2e18) return std::nullopt;
    return static_cast<std::int64_t>(std::trunc(number));
}

}  // namespace

boost::json::array TickerMessages::normalizedItems(const boost::json::object& reply) {
    boost::json::array items;
    const auto* list = reply.if_contains("items");
    if (list == nullptr || !list->is_array()) return items;
    for (const auto& entry : list->as_array()) {
        if (!entry.is_object()) continue;
        const auto& item = entry.as_object();
        const auto id = wholeValue(item.if_contains("id"));
        // The test follows the cut toward zero, so an id of 0.9 becomes 0 and the item is dropped.
        if (!id || *id <= 0) continue;
        const std::string body = text::trimmed(json::text(item.if_contains("text")));
        if (body.empty()) continue;
        // An out-of-range revision becomes 1 here, and zero or negative ones are raised to 1
        // below.
        const auto revision = wholeValue(item.if_contains("revision")).value_or(1);
        items.emplace_back(boost::json::object{
            {"id", *id},
            {"revision", revision < 1 ? 1 : revision},
            {"category", json::text(item.if_contains("category"), "info")},
            {"text", body},
        });
    }
    return items;
}

boost::json::object TickerMessages::normalizedSettings(const boost::json::object& reply) {
    const auto* value = reply.if_contains("settings");
    // A static empty object gives the reference something lasting to bind to, and lets a reply
    // without settings run through the same defaults.
    static const boost::json::object none;
    const auto& settings = value != nullptr && value->is_object() ? value->as_object() : none;
    // Zero is tested after the cut: 0.5 becomes 0 and gives 6, while 2.9 becomes 2 and gives 3.
    // Negative values also give 3.
    std::int64_t interval = wholeValue(settings.if_contains("interval_seconds")).value_or(0);
    if (interval == 0) {
        interval = 6;
    } else if (interval < 3) {
        interval = 3;
    } else if (interval > 60) {
        interval = 60;
    }
    std::string effect = json::text(settings.if_contains("effect"), "fade");
    constexpr std::array<std::string_view, 4> effects{"fade", "slide_up", "slide_left", "none"};
    bool known = false;
    for (const auto name : effects) known = known || effect == name;
    // A number prints as digits, which is no effect's name.
    const auto* raw = settings.if_contains("effect");
    // The comparison is case-sensitive, so "Slide_Up" also ends as "fade".
    if (!known || (raw != nullptr && !raw->is_string())) effect = "fade";
    return {{"intervalSeconds", interval}, {"effect", effect}};
}

// A new revision changes the key: id 12 goes from "12:3" to "12:4", so the two count as different
// items.
std::string TickerMessages::itemKey(const boost::json::object& item) {
    const auto id = wholeValue(item.if_contains("id")).value_or(0);
    const auto revision = wholeValue(item.if_contains("revision")).value_or(0);
    return std::to_string(id) + ":" + std::to_string(revision);
}

std::string TickerMessages::requestPath(std::string_view language) {
    // The supported codes are plain letters: nothing to escape.
    const auto code = AppLanguageLocalization::supportedLanguage(language).value_or("en");
    return "/ticker-messages/active?lang=" + code;
}

std::string TickerMessages::sessionScope(bool signedIn, std::string_view token,
                                         std::string_view email) {
    if (!signedIn) return "guest";
    const std::string trimmed = text::trimmed(token);
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    // Empty parts are kept, so "a..c" counts as three parts and "a.b" as two. The views point into
    // `trimmed`, which must stay unchanged while they are used.
    while (true) {
        const auto dot = trimmed.find('.', start);
        parts.emplace_back(std::string_view(trimmed).substr(
            start, dot == std::string::npos ? std::string::npos : dot - start));
        if (dot == std::string::npos) break;
        start = dot + 1;
    }
    if (parts.size() == 3) {
        std::string payload(parts[1]);
        // Token payloads use the URL alphabet without padding, so the letters are mapped back and
        // "=" fills up to a multiple of four: 6 characters gain two.
        for (char& c : payload) {
            if (c == '-') c = '+';
            if (c == '_') c = '/';
        }
        while (payload.size() % 4 != 0) payload += '=';
        if (const auto bytes = base64::decode(payload)) {
            boost::system::error_code error;
            boost::json::parse_options options;
            // Deeper nesting ends as a parse error, and the scope then falls back to the e-mail or
            // token.
            options.max_depth = 32;
            const auto claims = boost::json::parse(*bytes, error, {}, options);
            if (!error && claims.is_object()) {
                // The order decides the scope when several claims are present; a claim with blank
                // text passes to the next.
                for (const char* name : {"logout_sid", "sid", "sub", "email"}) {
                    const auto* claim = claims.as_object().if_contains(name);
                    if (claim == nullptr) continue;
                    const std::string value = text::trimmed(json::text(claim));
                    if (!value.empty()) return "user:" + std::string(name) + ":" + value;
                }
            }
        }
    }
    const std::string account = text::lowercased(text::trimmed(email));
    return "user:token:" + crypto::sha256Hex(account.empty() ? trimmed : account);
}

}  // namespace tavrin
