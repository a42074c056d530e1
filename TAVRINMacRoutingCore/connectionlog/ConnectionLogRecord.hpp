#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace tavrin {

// One entry of the connection log.
struct ConnectionLogRecord {
    std::string id;
    std::int64_t timestamp = 0;  // milliseconds since 1970
    std::string time;            // "HH:mm:ss"
    std::string host;
    std::string outbound;  // "block", "direct", "proxy" or "unknown"
    std::string status;    // "recorded", "blocked", "failed" or "timeout"
    std::string nodeName;
    std::string ruleText;
    std::string mode;  // "rule", "global" or "tun"
    std::string rule;
    std::string rulePayload;
    std::string routingReasonKind;
    std::string routingReasonDomain;
    std::string routingReasonAction;  // "PROXY" or "DIRECT"
    std::int64_t durationMs = 0;
    std::string raw;
    std::int64_t repeatCount = 1;
    std::string routingDomain;
    std::int64_t customRuleID = 0;

    bool operator==(const ConnectionLogRecord&) const = default;

    // What makes two entries the same kind of connection decided the same way: every field but
    // the id, the times, the duration, the detail and the count, lower-cased.
    std::string mergeKey() const;
};

struct ConnectionLogHistoryPolicy {
    // "block" when the route names a block word, else "direct" when it names DIRECT, else
    // "proxy" when it names anything; entries are trimmed and lower-cased, and empty or
    // "unknown" ones are ignored. The mode does not matter.
    static std::string outbound(const std::string& mode, const std::vector<std::string>& chains);

    // The history, newest first, with the incoming record in front, or folded into the newest
    // one when it is the same kind and at most 3 s newer; at most `limit` long.
    static std::vector<ConnectionLogRecord> merging(std::vector<ConnectionLogRecord> history,
                                                    ConnectionLogRecord incoming,
                                                    std::int64_t limit);
};

}  // namespace tavrin
