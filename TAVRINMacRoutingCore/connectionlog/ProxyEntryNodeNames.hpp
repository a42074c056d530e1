#pragma once
#include "TAVRINMacRoutingCore/model/ProxyNode.hpp"

#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace tavrin {

// The core names a node's entries "<node> · <slot label>", and the label of a service node's
// first slot is "VLESS" whatever protocol it carries: the connection log shows the node itself.
class ProxyEntryNodeNames {
public:
    void add(const ProxyNode& node);
    // The node whose entry this is; the entry itself when it is no node's.
    std::string_view nodeOf(std::string_view entry) const;
    std::size_t size() const { return nodes_.size(); }

private:
    // Looked up by the log's view of a line, without a copy.
    struct Hash {
        using is_transparent = void;
        std::size_t operator()(std::string_view text) const {
            return std::hash<std::string_view>{}(text);
        }
    };
    std::unordered_map<std::string, std::string, Hash, std::equal_to<>> nodes_;
};

}  // namespace tavrin
