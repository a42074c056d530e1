#pragma once
#include "TAVRINMacRoutingCore/model/PlanItem.hpp"
#include "TAVRINMacRoutingCore/model/ProxyNode.hpp"
#include "TAVRINMacRoutingCore/payments/PendingPlanPaymentRecord.hpp"
#include "TAVRINMacRoutingCore/routing/ApplicationRoutingRule.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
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
// One entry per node; `nodeEntryKeyCount` keys each.
inline constexpr std::size_t nodeEntryKeyCount = 29;
boost::json::object nodeEntry(const ProxyNode& node, std::string_view selectedNodeId);
// The text of the node's entry, byte for byte what serialising `nodeEntry` gives, written at
// the end of `out` straight from the node; returns where the value of "selected" starts.
std::size_t appendNodeEntry(std::string& out, const ProxyNode& node, bool selected);
boost::json::object planEntry(const PlanItem& plan);
boost::json::object pendingPaymentEntry(const PendingPlanPaymentRecord& record);
boost::json::object applicationRuleEntry(const ApplicationRoutingRule& rule, std::string icon);
boost::json::object installedApplicationEntry(const MacApplicationInfo& application,
                                              std::string icon);

// Serialises `value` at the end of `out`, exactly as boost::json::serialize writes it.
void appendJSON(std::string& out, const boost::json::object& value);
void appendJSON(std::string& out, const boost::json::array& value);

// The JSON text of the node entries of one node list, kept from push to push: it is told of
// every change of the list, writes again only the entries of the nodes that changed, and every
// push in between only fills in which entries are selected. The text is the one that serialising
// the list of node entries gives.
class NodeListText {
public:
    // The list may have changed in any way: the next append writes every entry again.
    void listChanged();
    // Only the node at `index` changed; the list kept its length and order. The next append
    // writes that entry again.
    void nodeChanged(std::size_t index);
    // Appends the text of `nodes`, the list as it is after the changes told, to `out`.
    void append(std::string& out, const std::vector<ProxyNode>& nodes,
                std::string_view selectedNodeId);
    std::size_t size() const { return text_.size(); }

private:
    void rebuild(const std::vector<ProxyNode>& nodes);
    void rewriteChanged(const std::vector<ProxyNode>& nodes);

    struct Entry {
        std::string id;
        std::size_t begin;         // where the entry's text starts in `text_`
        std::size_t length;        // of the entry's text
        std::size_t selectedFlag;  // where its "false" of "selected" starts, from `begin`
    };
    std::string text_;
    std::vector<Entry> entries_;
    // False: `text_` is no list's text, or the list changed as a whole since.
    bool current_ = false;
    // The entries to write again, in the order told, maybe repeated; never more than the
    // entries (the whole text is written again past that).
    std::vector<std::size_t> changed_;
    // Reused between rewrites: the changed entries' new texts, and the text being put together.
    std::string written_;
    std::string spare_;
};

// The dismissal key of a ticker item: its "id" and "revision" as whole numbers joined by ":";
// nothing when either cannot be written as a 64-bit whole number.
std::optional<std::string> tickerItemKey(const boost::json::object& item);

}  // namespace tavrin::snapshot
