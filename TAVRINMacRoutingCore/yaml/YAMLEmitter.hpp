#pragma once
#include "TAVRINMacRoutingCore/common/Result.hpp"
#include "TAVRINMacRoutingCore/yaml/YAMLDocument.hpp"

#include <string>

namespace tavrin::yaml {

struct YAMLEmitOptions {
    // Non-ASCII characters written as they are; false escapes them in double-quoted scalars.
    bool unicode = true;
    int indent = 2;
    // Long scalars are folded past this column; negative never folds.
    int lineWidth = -1;
    // Flow collections ([a, b], {k: v}) stay flow; by default every collection is block.
    bool keepFlowCollections = false;
};

// Writes the tree back as UTF-8 YAML with LF line breaks. Each scalar keeps its style where that
// style can still hold its text (a plain scalar that cannot be plain becomes single-quoted, a
// block scalar in a key becomes double-quoted) and its tag; keys keep their order. The same tree
// always gives the same text.
Result<std::string> emitYAML(const YAMLDocument& document, const YAMLEmitOptions& options = {});
Result<std::string> emitYAML(const YAMLNode& root, const YAMLEmitOptions& options = {});

}  // namespace tavrin::yaml
