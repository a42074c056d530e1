#pragma once
#include "TAVRINMacRoutingCore/common/Error.hpp"

#include <cstdint>
#include <string_view>

namespace tavrin::yaml {

// Errors of the YAML layer are in domain "YAML". Their user info holds "line" and "column"
// (one-based), "offset" (bytes), and for libyaml's own errors "problem" and, when libyaml gives
// one, "context".
inline constexpr std::string_view kYAMLErrorDomain = "YAML";

enum class YAMLErrorCode : std::int64_t {
    syntax = 1,             // libyaml's scanner or parser refused the text
    encoding = 2,           // not UTF-8, or a character YAML does not allow
    tooManyEvents = 3,      // the event bound was reached before the stream ended
    tooDeep = 4,            // collections nested past the depth bound
    tooManyNodes = 5,       // the tree, aliases expanded, would pass the node bound
    anchorsRefused = 6,     // an anchor or alias where they are not accepted
    undefinedAlias = 7,     // an alias to no anchor, or to the collection that holds it
    multipleDocuments = 8,  // a second document where one was expected
    duplicateKey = 9,       // a key repeated in one mapping where that is refused
    emitter = 10,           // libyaml's emitter refused the tree (for example invalid UTF-8)
    memory = 11,            // libyaml could not allocate
};

inline bool isYAMLError(const Error& error, YAMLErrorCode code) {
    return error.is(kYAMLErrorDomain, static_cast<std::int64_t>(code));
}

}  // namespace tavrin::yaml
