#pragma once
// Parser events as the tree builder takes them, whichever scanner made them (internal to the
// YAML layer).
#include "TAVRINMacRoutingCore/yaml/YAMLDocument.hpp"
#include "TAVRINMacRoutingCore/yaml/YAMLNode.hpp"

#include <string_view>

namespace tavrin::yaml::detail {

enum class YAMLEventType {
    streamStart,
    streamEnd,
    documentStart,
    documentEnd,
    alias,
    scalar,
    sequenceStart,
    sequenceEnd,
    mappingStart,
    mappingEnd,
};

struct YAMLEvent {
    YAMLEventType type = YAMLEventType::streamStart;
    YAMLMark start;
    YAMLMark end;
    std::string_view value;   // a scalar's text
    std::string_view tag;     // in full form; empty when none
    std::string_view anchor;  // an anchor, or the name an alias refers to
    YAMLScalarStyle style = YAMLScalarStyle::plain;
    bool flow = false;  // collection starts
    // Document starts: what the document says about itself; documentEnd: whether it was "...".
    const YAMLDocumentInfo* info = nullptr;
    bool explicitEnd = false;
};

}  // namespace tavrin::yaml::detail
