#pragma once
// A small text and the options that refuse it, one reason each, for tests of the readers that
// must refuse (or decline) exactly what the tree refuses.
#include "TAVRINMacRoutingCore/yaml/YAMLParser.hpp"

#include <string>

namespace tavrin::yaml {

// "b" twice, ten events, depth two, six nodes.
inline const std::string kRefusableText = "a: 1\nb:\n  c: [1, 2]\n  d: 3\nb: 4\n";

struct RefusingOptions {
    YAMLParseOptions duplicates;
    YAMLParseOptions fewEvents;
    YAMLParseOptions shallow;
    YAMLParseOptions fewNodes;
};

inline RefusingOptions refusingOptions() {
    RefusingOptions all;
    all.duplicates.refuseDuplicateKeys = true;
    all.fewEvents.maxEvents = 9;
    all.shallow.maxDepth = 2;
    all.fewNodes.maxNodes = 5;
    return all;
}

}  // namespace tavrin::yaml
