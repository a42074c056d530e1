#include "TAVRINMacRoutingCore/connectionlog/ConnectionLogRecord.hpp"

#include "TAVRINMacRoutingCore/text/Text.hpp"

#include <algorithm>
#include <array>
#include <string_view>

namespace tavrin {

std::string ConnectionLogRecord::mergeKey() const {
    std::string key;
    for (const std::string* part :
         {&host, &outbound, &status, &nodeName, &ruleText, &mode, &rule, &rulePayload,
          &routingReasonKind, &routingReasonDomain, &routingReasonAction, &routingDomain}) {
        key += *part;
        key += '|';
    }
    key += std::to_string(customRuleID);
    return text::lowercased(key);
}

std::string ConnectionLogHistoryPolicy::outbound(const std::string& /*mode*/,
                                                 const std::vector<std::string>& chains) {
    static constexpr std::array<std::string_view, 4> blockWords{"block", "blocked", "reject",
                                                                "reject-drop"};
    bool any = false;
    bool direct = false;
    for (const auto& entry : chains) {
        const std::string word = text::lowercased(text::trimWhitespaceAndNewlines(entry));
        if (word.empty() || word == "unknown") continue;
        if (std::find(blockWords.begin(), blockWords.end(), word) != blockWords.end()) {
            return "block";
        }
        any = true;
        if (word == "direct") direct = true;
    }
    if (direct) return "direct";
    return any ? "proxy" : "unknown";
}

std::vector<ConnectionLogRecord> ConnectionLogHistoryPolicy::merging(
    std::vector<ConnectionLogRecord> history, ConnectionLogRecord incoming, std::int64_t limit) {
    if (limit < 1) return {};
    const auto cap = static_cast<std::size_t>(limit);
    if (!history.empty()) {
        ConnectionLogRecord& newest = history.front();
        const std::int64_t difference = incoming.timestamp - newest.timestamp;
        if (difference >= 0 && difference <= 3000 && incoming.mergeKey() == newest.mergeKey()) {
            incoming.repeatCount =
                std::max<std::int64_t>(incoming.repeatCount, 1) + newest.repeatCount;
            newest = std::move(incoming);
            if (history.size() > cap) history.resize(cap);
            return history;
        }
    }
    history.insert(history.begin(), std::move(incoming));
    if (history.size() > cap) history.resize(cap);
    return history;
}

}  // namespace tavrin
