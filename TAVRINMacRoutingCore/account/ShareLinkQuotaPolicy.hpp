#pragma once
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <cstdint>
#include <optional>

namespace tavrin {

// Counting the links of a share-link list reply, whose list stands under "items", else "links".
class ShareLinkQuotaPolicy {
public:
    ShareLinkQuotaPolicy() = delete;

    // Every entry of the list, whatever it holds; nothing when neither key holds a list.
    static std::optional<std::int64_t> totalCount(const boost::json::object& payload);
    static std::int64_t totalCount(const boost::json::array& links);
    // The object entries that consume quota; nothing when neither key holds a list.
    static std::optional<std::int64_t> activeCount(const boost::json::object& payload);
    static std::int64_t activeCount(const boost::json::array& links);
    // A Boolean or numeric "active" decides; otherwise the status (trimmed, lower-cased):
    // empty, "revoked", "disabled", "inactive" and "invalid" do not consume quota.
    static bool consumesQuota(const boost::json::object& link);
};

}  // namespace tavrin
