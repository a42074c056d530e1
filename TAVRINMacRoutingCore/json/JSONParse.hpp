#pragma once
#include "TAVRINMacRoutingCore/common/Result.hpp"

#include <boost/json/value.hpp>

#include <cstddef>
#include <string_view>

namespace tavrin::json {

// Parses outside input. Nesting deeper than `maxDepth` fails rather than exhausting the stack.
// Failures are errors of the domain "JSON" with the parser's message.
Result<boost::json::value> parseJSON(std::string_view text, std::size_t maxDepth = 64);

}  // namespace tavrin::json
