#pragma once
#include "TAVRINMacRoutingCore/model/PlanItem.hpp"
#include "TAVRINMacRoutingCore/model/ProxyNode.hpp"
#include "TAVRINMacRoutingCore/payments/PendingPlanPaymentRecord.hpp"
#include "TAVRINMacRoutingCore/routing/ApplicationRoutingRule.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The fixed entries the page reads for the loosely typed objects behind the snapshot: one key
// and one value kind per field, whatever name the service sent it under.
namespace tavrin::snapshot {

// A list gives one text per element (texts unchanged, anything else in its textual form);
// anything else gives an empty list.
std::vector<std::string> listOfTexts(const boost::json::value* value);
boost::json::array textArray(const std::vector<std::string>& texts);

// The normalised subscription, from the raw subscription object at `now`.
boost::json::object subscriptionEntry(const boost::json::object& raw,
                                      std::chrono::system_clock::time_point now,
                                      std::string_view language);
boost::json::object nodeEntry(const ProxyNode& node, std::string_view selectedNodeId);
boost::json::object planEntry(const PlanItem& plan);
boost::json::object pendingPaymentEntry(const PendingPlanPaymentRecord& record);
boost::json::object applicationRuleEntry(const ApplicationRoutingRule& rule, std::string icon);
boost::json::object installedApplicationEntry(const MacApplicationInfo& application,
                                              std::string icon);

// The dismissal key of a ticker item: its "id" and "revision" as whole numbers joined by ":";
// nothing when either cannot be written as a 64-bit whole number.
std::optional<std::string> tickerItemKey(const boost::json::object& item);

}  // namespace tavrin::snapshot
