/*
 * Finds the link behind an inbox message, looks a message up by number, and checks and builds the
 * browser sign-in address. The link search gathers candidate texts first and then returns the
 * first that validatedOpenURL accepts. find leans on messageID, so number and text ids match
 * alike. Nothing is kept between calls, and a miss is reported as nullopt or a null pointer.
 * handoffURL joins its arguments unescaped, which suits the alphabet that validated lets through.
 */
#include "TAVRINMacRoutingCore/messages/MessageActionLink.hpp"

#include "TAVRINMacRoutingCore/net/URLHelpers.hpp"
#include "TAVRINMacRoutingCore/text/Text.hpp"

#include <boost/json/serialize.hpp>

#include <array>
#include <charconv>
#include <vector>

namespace tavrin {
namespace {

// The order is the priority: when two of these fields hold acceptable links, the earlier name
// wins.
constexpr std::array<std::string_view, 13> urlKeys{
    "actionUrl",  "action_url",  "actionLink",   "action_link", "targetUrl",
    "target_url", "downloadUrl", "download_url", "url",         "link",
    "href",       "deepLink",    "deep_link"};
constexpr std::array<std::string_view, 7> containerKeys{
    "action", "actionData", "action_data", "cta", "button", "target", "payload"};

// The collected views point into the object's own strings, so they hold only while the message
// lives unchanged.
void textsUnderURLKeys(const boost::json::object& object, std::vector<std::string_view>& out) {
    for (const auto key : urlKeys) {
        const auto* value = object.if_contains(key);
        if (value != nullptr && value->is_string()) out.emplace_back(value->as_string());
    }
}

}  // namespace

std::optional<std::string> MessageActionLink::url(const boost::json::object& message) {
    std::vector<std::string_view> candidates;
    // Direct fields go in ahead of the containers, so an acceptable top-level "href" beats "url"
    // inside "action".
    textsUnderURLKeys(message, candidates);
    for (const auto key : containerKeys) {
        const auto* value = message.if_contains(key);
        if (value == nullptr) continue;
        if (value->is_string()) {
            candidates.emplace_back(value->as_string());
        } else if (value->is_object()) {
            textsUnderURLKeys(value->as_object(), candidates);
        }
    }
    for (const auto candidate : candidates) {
        // A rejected candidate does not end the search; the next one still gets its turn.
        if (auto link = validatedOpenURL(candidate)) return link;
    }
    return std::nullopt;
}

std::optional<std::int64_t> MessageActionLink::messageID(const boost::json::value* id) {
    if (id == nullptr) return std::nullopt;
    const std::string printed =
        id->is_string() ? std::string(id->as_string()) : boost::json::serialize(*id);
    std::string_view digits = printed;
    bool negative = false;
    if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
        // The sign comes off so that the loop sees digits alone: "--5" leaves "-5" and is refused.
        // A plus is not put back, because from_chars does not accept one.
        negative = digits.front() == '-';
        digits.remove_prefix(1);
    }
    if (digits.empty()) return std::nullopt;
    for (const char c : digits) {
        if (c < '0' || c > '9') return std::nullopt;
    }
    // Read with the sign so that the most negative value fits.
    const std::string signedDigits = (negative ? "-" : "") + std::string(digits);
    std::int64_t value = 0;
    const auto [end, error] =
        std::from_chars(signedDigits.data(), signedDigits.data() + signedDigits.size(), value);
    // Overflow arrives here as an error: 9223372036854775808 is refused, while the same digits
    // after a minus fit.
    if (error != std::errc() || end != signedDigits.data() + signedDigits.size())
        return std::nullopt;
    return value;
}

const boost::json::object* MessageActionLink::find(const boost::json::object& reply,
                                                   std::int64_t id) {
    const auto* items = reply.if_contains("items");
    if (items == nullptr || !items->is_array()) return nullptr;
    for (const auto& item : items->as_array()) {
        if (!item.is_object()) continue;
        // An unreadable id yields nullopt, which never equals a number. The returned pointer
        // refers into the reply and must not outlive it.
        if (messageID(item.as_object().if_contains("id")) == id) return &item.as_object();
    }
    return nullptr;
}

std::optional<std::string> BrowserHandoffTicket::validated(std::string_view ticket) {
    const std::string trimmed = text::trimmed(ticket);
    // The length is checked after trimming, so a trailing newline does no harm but an inner space
    // fails below.
    if (trimmed.size() != length) return std::nullopt;
    for (const char c : trimmed) {
        const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                             (c >= '0' && c <= '9') || c == '-' || c == '_';
        if (!allowed) return std::nullopt;
    }
    return trimmed;
}

std::string BrowserHandoffTicket::handoffURL(std::string_view websiteRoot,
                                             std::string_view ticket) {
    return std::string(websiteRoot) + "/app/#/auth/handoff?ticket=" + std::string(ticket);
}

}  // namespace tavrin
