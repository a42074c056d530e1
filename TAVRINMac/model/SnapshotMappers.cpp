#include "TAVRINMac/model/SnapshotMappers.hpp"

#include "TAVRINMacRoutingCore/account/SubscriptionAccessPolicy.hpp"
#include "TAVRINMacRoutingCore/account/TrafficQuotaPolicy.hpp"
#include "TAVRINMacRoutingCore/json/JSONReaders.hpp"
#include "TAVRINMacRoutingCore/model/SubscriptionSummary.hpp"
#include "TAVRINMacRoutingCore/nodes/InitialNodeSelectionPolicy.hpp"

#include <boost/json/serializer.hpp>

#include <algorithm>
#include <cmath>
#include <initializer_list>

namespace tavrin::snapshot {
namespace {

using boost::json::array;
using boost::json::object;
using boost::json::value;

std::string textOf(const object& raw, std::initializer_list<std::string_view> keys,
                   std::string_view fallback = {}) {
    return json::text(json::firstPresent(raw, keys), fallback);
}

double numberOf(const object& raw, std::initializer_list<std::string_view> keys) {
    return json::number(json::firstPresent(raw, keys));
}

std::int64_t integerOf(const object& raw, std::initializer_list<std::string_view> keys) {
    return json::toInt64Trunc(numberOf(raw, keys));
}

bool flagOf(const object& raw, std::initializer_list<std::string_view> keys) {
    return json::boolValue(json::firstPresent(raw, keys));
}

value asReceived(const object& raw, std::initializer_list<std::string_view> keys) {
    const auto* found = json::firstPresent(raw, keys);
    return found != nullptr ? *found : value(nullptr);
}

value limitValue(const TrafficQuotaPolicy::Quota& quota) {
    return quota.limitBytes ? value(*quota.limitBytes) : value(nullptr);
}

// A whole number of a ticker field, when it has one in the 64-bit range.
std::optional<std::int64_t> wholeNumber(const value* field) {
    const double number = json::number(field);
    if (!std::isfinite(number)) return std::nullopt;
    const double truncated = std::trunc(number);
    if (truncated < -9223372036854775808.0 || truncated >= 9223372036854775808.0) {
        return std::nullopt;
    }
    return static_cast<std::int64_t>(truncated);
}

// Writes straight into `out`, a few kilobytes at a time, without a text of its own.
template <class JSON>
void serialiseInto(std::string& out, const JSON& value) {
    constexpr std::size_t step = 4096;
    boost::json::serializer writer;
    writer.reset(&value);
    while (!writer.done()) {
        const std::size_t used = out.size();
        out.resize(used + step);
        const auto written = writer.read(out.data() + used, step);
        out.resize(used + written.size());
    }
}

}  // namespace

std::vector<std::string> listOfTexts(const value* field) {
    std::vector<std::string> texts;
    if (field == nullptr || !field->is_array()) return texts;
    for (const auto& element : field->as_array()) texts.push_back(json::text(&element));
    return texts;
}

array textArray(const std::vector<std::string>& texts) {
    array out;
    out.reserve(texts.size());
    for (const auto& text : texts) out.emplace_back(text);
    return out;
}

object subscriptionEntry(const object& raw, std::chrono::system_clock::time_point now,
                         std::string_view language) {
    const auto summary = SubscriptionSummary::from(raw, language);
    const auto quota = TrafficQuotaPolicy::quota(raw);
    const auto access = SubscriptionAccessPolicy::resolve(
        summary.hasAuthoritativeSnapshot, summary.status, summary.accessMessage, summary.totalBytes,
        summary.usedBytes, summary.endAt, summary.trafficMode, now);

    array queued;
    for (const auto& plan :
         json::asArray(json::firstPresent(raw, {"queuedPlans", "queued_plans"}))) {
        queued.emplace_back(plan.is_object() ? plan.as_object() : object{});
    }
    double progress = 0;
    std::int64_t percentAvailable = 0;
    if (summary.totalBytes > 0) {
        progress = std::clamp(summary.usedBytes / summary.totalBytes, 0.0, 1.0);
        percentAvailable = json::toInt64Trunc(
            std::clamp(summary.remainingBytes / summary.totalBytes * 100, 0.0, 100.0));
    }
    return object{
        {"status", summary.status},
        {"planId", integerOf(raw, {"planId", "plan_id", "packageId", "package_id"})},
        {"planName", summary.planName},
        {"level", integerOf(raw, {"level"})},
        {"allowImportOwnNodes", flagOf(raw, {"allowImportOwnNodes", "allow_import_own_nodes"})},
        {"allowCreatePrivateNodes",
         flagOf(raw, {"allowCreatePrivateNodes", "allow_create_private_nodes"})},
        {"accessKind", rawValue(access.kind)},
        {"accessMessage", summary.accessMessage},
        {"startAt", textOf(raw, {"startAt", "start_at"})},
        {"endAt", summary.endAt},
        {"usedBytes", summary.usedBytes},
        {"totalBytes", limitValue(quota)},
        {"trafficMode", quota.mode},
        {"trafficLimitBytes", limitValue(quota)},
        {"remainingBytes", summary.remainingBytes},
        {"remainingDays", summary.remainingDays},
        {"deviceLimit", integerOf(raw, {"deviceLimit", "device_limit"})},
        {"queuedPlans", std::move(queued)},
        {"progress", progress},
        {"percentAvailable", percentAvailable},
        {"blocked", blocked(access.kind)},
    };
}

object nodeEntryFields(const ProxyNode& node) {
    const auto& raw = node.raw;
    const bool connectable = raw.contains("connectable")
                                 ? json::boolValue(raw.if_contains("connectable"))
                                 : InitialNodeSelectionPolicy::isSelectable(node);
    return object(
        {
            {"id", node.id},
            {"name", node.name},
            {"region", node.region},
            {"tier", node.tier},
            {"tag", node.tag},
            {"routeCategory",
             textOf(raw, {"routeCategory", "route_category", "nodeType", "node_type"})},
            {"routeCategories", asReceived(raw, {"routeCategories", "route_categories"})},
            {"nodeType", textOf(raw, {"nodeType", "node_type"}, "public_node")},
            {"dedicatedIp", textOf(raw, {"dedicatedIp", "dedicated_ip"})},
            {"status", textOf(raw, {"status"}, "available")},
            {"connectable", connectable},
            {"expiresAt", textOf(raw, {"expiresAt", "expires_at"})},
            {"createdAt", textOf(raw, {"createdAt", "created_at", "startsAt", "starts_at"})},
            {"monthlyTrafficUsedBytes",
             numberOf(raw, {"monthlyTrafficUsedBytes", "monthly_traffic_used_bytes"})},
            {"monthlyTrafficLimitBytes",
             asReceived(raw, {"monthlyTrafficLimitBytes", "monthly_traffic_limit_bytes"})},
            {"tags", textArray(listOfTexts(raw.if_contains("tags")))},
            {"label", textOf(raw, {"label", "level", "tier"})},
            {"country", textOf(raw, {"country", "countryName", "country_name"})},
            {"countryCode", textOf(raw, {"countryCode", "country_code", "cc"})},
            {"city", textOf(raw, {"city", "cityName", "city_name"})},
            {"cityName", textOf(raw, {"cityName", "city_name", "city"})},
            {"cityCode", textOf(raw, {"cityCode", "city_code"})},
            {"flag", textOf(raw, {"flag", "countryFlag", "country_flag"})},
            {"protocol", textOf(raw, {"type"})},
            {"isImported", flagOf(raw, {"isImported"})},
            {"latencyMs", node.latencyMs},
            {"load", node.load},
        },
        nodeEntryKeyCount);
}

bool nodeLocked(const ProxyNode& node) {
    return flagOf(node.raw, {"locked"});
}

object nodeEntry(const ProxyNode& node, std::string_view selectedNodeId) {
    object entry = nodeEntryFields(node);
    entry.emplace("selected", node.id == selectedNodeId);
    entry.emplace("locked", nodeLocked(node));
    return entry;
}

void NodeListText::append(std::string& out, const std::vector<ProxyNode>& nodes,
                          std::uint64_t revision, std::string_view selectedNodeId) {
    if (!built_ || revision != revision_) rebuild(nodes, revision);
    // Only the selected entries differ from the text as built.
    std::size_t from = 0;
    for (const auto& entry : entries_) {
        if (entry.id != selectedNodeId) continue;
        out.append(text_, from, entry.selectedFlagAt - from);
        out.append("true");
        from = entry.selectedFlagAt + std::string_view("false").size();
    }
    out.append(text_, from);
}

void NodeListText::rebuild(const std::vector<ProxyNode>& nodes, std::uint64_t revision) {
    text_.clear();
    entries_.clear();
    entries_.reserve(nodes.size());
    text_.push_back('[');
    for (const auto& node : nodes) {
        if (entries_.size() > 0) text_.push_back(',');
        appendJSON(text_, nodeEntryFields(node));
        text_.pop_back();  // the entry goes on with its last two keys
        text_.append(",\"selected\":");
        entries_.push_back({node.id, text_.size()});
        text_.append(nodeLocked(node) ? "false,\"locked\":true}" : "false,\"locked\":false}");
    }
    text_.push_back(']');
    revision_ = revision;
    built_ = true;
}

void appendJSON(std::string& out, const object& value) {
    serialiseInto(out, value);
}

void appendJSON(std::string& out, const array& value) {
    serialiseInto(out, value);
}

object planEntry(const PlanItem& plan) {
    const auto& raw = plan.raw;
    const auto quota = TrafficQuotaPolicy::quota(raw);
    return object{
        {"id", plan.id},
        {"name", plan.name},
        {"level", integerOf(raw, {"level"})},
        {"priceCents", plan.priceCents},
        {"currency", plan.currency},
        {"trafficBytes", limitValue(quota)},
        {"trafficMode", quota.mode},
        {"trafficLimitBytes", limitValue(quota)},
        {"unlimitedData", asReceived(raw, {"unlimitedData", "unlimited_data"})},
        {"durationDays", plan.durationDays},
        {"deviceLimit", integerOf(raw, {"deviceLimit", "device_limit"})},
        {"description", textArray(listOfTexts(raw.if_contains("description")))},
    };
}

object pendingPaymentEntry(const PendingPlanPaymentRecord& record) {
    return object{
        {"orderId", record.orderID},
        {"planId", record.planID},
        {"planCode", record.planCode},
        {"planName", record.planName},
        {"months", record.months},
        {"durationDays", record.durationDays},
        {"amountCents", record.amountCents},
        {"createdAt", record.createdAt},
        {"paymentExpiresAt", record.paymentExpiresAt},
        {"currency", record.currency},
        {"walletAppliedCents", record.walletAppliedCents},
        {"externalAmountCents", record.externalAmountCents},
        {"status", "pending"},
    };
}

object applicationRuleEntry(const ApplicationRoutingRule& rule, std::string icon) {
    return object{
        {"displayName", rule.displayName}, {"bundleIdentifier", rule.bundleIdentifier},
        {"icon", std::move(icon)},         {"processName", rule.processName},
        {"action", rawValue(rule.action)},
    };
}

object installedApplicationEntry(const MacApplicationInfo& application, std::string icon) {
    return object{
        {"displayName", application.displayName},
        {"bundleIdentifier", application.bundleIdentifier},
        {"icon", std::move(icon)},
        {"processName", application.processName},
        {"running", application.running},
    };
}

std::optional<std::string> tickerItemKey(const object& item) {
    const auto id = wholeNumber(item.if_contains("id"));
    const auto revision = wholeNumber(item.if_contains("revision"));
    if (!id || !revision) return std::nullopt;
    return std::to_string(*id) + ":" + std::to_string(*revision);
}

}  // namespace tavrin::snapshot
