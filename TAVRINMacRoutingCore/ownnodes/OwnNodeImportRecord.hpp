#pragma once
#include "TAVRINMacRoutingCore/model/ProxyNode.hpp"

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavrin {

// Where the user's own nodes come from: a subscription address or a pasted configuration.
enum class OwnNodeSourceType { subscription, configuration };

std::string_view rawValue(OwnNodeSourceType type);
std::optional<OwnNodeSourceType> ownNodeSourceTypeFromRawValue(std::string_view raw);

// The imported own-node source with its nodes.
struct OwnNodeImportRecord {
    OwnNodeSourceType sourceType = OwnNodeSourceType::configuration;
    std::string source;
    std::string name;
    std::chrono::system_clock::time_point updatedAt{};  // the distant past until an import
    std::vector<ProxyNode> nodes;

    // The record before any import.
    static OwnNodeImportRecord empty() { return {}; }
    // A subscription whose source is an http or https address can be fetched again.
    bool canRefresh() const;
};

}  // namespace tavrin
