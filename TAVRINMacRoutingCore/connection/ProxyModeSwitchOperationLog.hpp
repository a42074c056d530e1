#pragma once
#include "TAVRINMacRoutingCore/model/ProxyMode.hpp"

#include <optional>
#include <string>

namespace tavrin {

// The record of one connected mode switch, filled in by the steps of the switch as they go and
// written once when it ends. Shared by reference between those steps.
struct ProxyModeSwitchOperationLog {
    ProxyModeSwitchOperationLog(ProxyMode from, ProxyMode target)
        : fromMode(from), targetMode(target), finalMode(from) {}

    ProxyMode fromMode;
    ProxyMode targetMode;
    std::string systemProxyResult = "not_attempted";
    std::string tunResult = "not_attempted";
    std::string mihomoResult = "not_attempted";
    ProxyMode finalMode;
    std::string failureReason;
    bool rolledBack = false;
};

// The record as its persistent-log line: one compact JSON object with the keys sorted and
// every "/" written "\/". Nothing when a text is not UTF-8.
std::optional<std::string> modeSwitchRecordLine(const ProxyModeSwitchOperationLog& operation);

}  // namespace tavrin
