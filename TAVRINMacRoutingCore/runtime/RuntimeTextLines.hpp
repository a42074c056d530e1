#pragma once
#include <string_view>
#include <vector>

namespace tavrin {

// The lines of a tool's output split at every Unicode line break (line feed, vertical tab, form
// feed, carriage return, U+0085, U+2028, U+2029); empty lines are kept.
std::vector<std::string_view> splitAtLineBreaks(std::string_view text);

}  // namespace tavrin
