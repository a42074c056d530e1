#pragma once
#include "TAVRINMacRoutingCore/yaml/YAMLNode.hpp"

#include <optional>
#include <string>
#include <vector>

namespace tavrin::yaml {

struct YAMLVersionDirective {
    int major = 1;
    int minor = 1;
    bool operator==(const YAMLVersionDirective&) const = default;
};

struct YAMLTagDirective {
    std::string handle;  // "!e!"
    std::string prefix;  // "tag:example.com,2024:"
    bool operator==(const YAMLTagDirective&) const = default;
};

// What the document said about itself besides its content.
struct YAMLDocumentInfo {
    std::optional<YAMLVersionDirective> version;
    std::vector<YAMLTagDirective> tagDirectives;
    bool explicitStart = false;  // written with "---"
    bool explicitEnd = false;    // written with "..."
    bool operator==(const YAMLDocumentInfo&) const = default;
};

struct YAMLDocument {
    YAMLNode root;
    YAMLDocumentInfo info;
    // False for a stream without any document (empty text, or only comments); root is then an
    // empty plain scalar.
    bool hasDocument = true;
};

}  // namespace tavrin::yaml
