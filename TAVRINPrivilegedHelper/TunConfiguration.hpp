#pragma once
#include "TAVRINMacRoutingCore/common/Result.hpp"
#include "TAVRINMacRoutingCore/yaml/YAMLNode.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tavrin::helper {

// Decides whether a configuration the app sent may be run as root: one bounded mapping of the
// keys a full-traffic session needs, with no key that names a file or a script for the core.
struct TunConfiguration {
    static constexpr std::size_t maxBytes = 4u * 1024u * 1024u;
    static constexpr std::size_t maxEvents = 400'000;
    static constexpr int maxDepth = 40;
    static constexpr std::int64_t maxNodes = 100'000;

    // Fails with invalidConfiguration, whatever the rule.
    static Status validate(std::string_view configuration);
    // The port of "127.0.0.1:<port>", 1024 to 65535; nothing otherwise.
    static std::optional<std::uint16_t> loopbackControllerPort(std::string_view address);
    // The walk over every node below the root: depth, node budget and the key rules.
    static Status validateTree(const yaml::YAMLNode& node, std::vector<std::string>& path,
                               int depth, std::int64_t& budget);
};

}  // namespace tavrin::helper
