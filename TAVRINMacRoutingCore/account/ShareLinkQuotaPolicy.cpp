/*
 * Counts the share links in a service reply, both in total and those that use up quota. The
 * payload overloads find the list and hand it to the array overloads, returning nothing when there
 * is no list, which differs from a count of 0 for an empty one.
 */
#include "TAVRINMacRoutingCore/account/ShareLinkQuotaPolicy.hpp"

#include "TAVRINMacRoutingCore/json/JSONReaders.hpp"
#include "TAVRINMacRoutingCore/text/Text.hpp"

namespace tavrin {
namespace {

const boost::json::array* linkList(const boost::json::object& payload) {
    // "items" is preferred, but if it is present without being an array, "links" is still tried.
    for (const char* key : {"items", "links"}) {
        const auto* value = payload.if_contains(key);
        if (value != nullptr && value->is_array()) return &value->get_array();
    }
    return nullptr;
}

}  // namespace

std::optional<std::int64_t> ShareLinkQuotaPolicy::totalCount(const boost::json::object& payload) {
    const auto* links = linkList(payload);
    if (links == nullptr) return std::nullopt;
    return totalCount(*links);
}

std::int64_t ShareLinkQuotaPolicy::totalCount(const boost::json::array& links) {
    return static_cast<std::int64_t>(links.size());
}

std::optional<std::int64_t> ShareLinkQuotaPolicy::activeCount(const boost::json::object& payload) {
    const auto* links = linkList(payload);
    if (links == nullptr) return std::nullopt;
    return activeCount(*links);
}

std::int64_t ShareLinkQuotaPolicy::activeCount(const boost::json::array& links) {
    std::int64_t count = 0;
    for (const auto& link : links) {
        // Elements that are not objects are skipped here, though totalCount includes them.
        if (const auto* object = link.if_object(); object != nullptr && consumesQuota(*object)) {
            ++count;
        }
    }
    return count;
}

bool ShareLinkQuotaPolicy::consumesQuota(const boost::json::object& link) {
    // A boolean or numeric "active" settles the answer and "status" is not read. With any other
    // type, such as null or a string, the status decides.
    if (const auto* active = link.if_contains("active")) {
        if (active->is_bool()) return active->get_bool();
        if (active->is_int64()) return active->get_int64() != 0;
        if (active->is_uint64()) return active->get_uint64() != 0;
        if (active->is_double()) return active->get_double() != 0;
    }
    const auto status =
        text::lowercased(text::trimWhitespaceAndNewlines(json::text(link.if_contains("status"))));
    if (status.empty()) return false;
    // Words not listed here count against the quota: "paused" does, " Revoked " does not.
    return status != "revoked" && status != "disabled" && status != "inactive" &&
           status != "invalid";
}

}  // namespace tavrin
