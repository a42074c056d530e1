#pragma once
#include "TAVRINMacRoutingCore/common/Result.hpp"
#include "TAVRINMacRoutingCore/yaml/YAMLDocument.hpp"

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace tavrin::yaml {

enum class YAMLAliasPolicy {
    expand,  // an alias becomes a copy of its anchored node, counted against maxNodes
    refuse,  // any anchor or alias fails the parse (the helper's mode)
};

enum class YAMLDocumentPolicy {
    single,     // exactly one document; a second one fails the parse
    firstOnly,  // the first document; the rest of the stream is not read at all
};

// The bounds protect against hostile input: every one of them fails the parse when passed,
// before the work or the memory it would cost is spent.
struct YAMLParseOptions {
    // libyaml events taken, the stream start included; the stream end must come within them.
    std::size_t maxEvents = 1'000'000;
    // Open collections at any point; the root collection has depth 1, scalars add nothing.
    std::size_t maxDepth = 128;
    // Nodes in the finished tree (keys included), each expanded alias counted in full.
    std::size_t maxNodes = 1'000'000;
    // Nodes that alias expansion may add in all; configurations alias small things.
    std::size_t maxAliasNodes = 100'000;
    YAMLAliasPolicy aliases = YAMLAliasPolicy::expand;
    YAMLDocumentPolicy documents = YAMLDocumentPolicy::single;
    // Duplicate keys are kept in the tree (see YAMLNode::duplicateKey()) unless refused here.
    bool refuseDuplicateKeys = false;
    // For readers of a few top-level keys of a large text: when not empty, the value of any
    // other top-level key that is a collection is left without its children (its kind, style,
    // tag and source range stay), and duplicate keys are not looked for inside it. Every bound
    // and every syntax check applies to the whole text as before.
    std::vector<std::string> topLevelKeys;
};

// Parses UTF-8 text (a UTF-8 byte order mark is allowed; other encodings are refused) into a
// tree with libyaml's event parser. Scalars keep their text, style and tag; mappings keep their
// key order. Merge keys ("<<") are kept as ordinary keys.
Result<YAMLDocument> parseYAML(std::string_view text, const YAMLParseOptions& options = {});

}  // namespace tavrin::yaml
