#pragma once
#include <optional>
#include <string_view>
#include <vector>

namespace tavrin::platform {

// The round-trip figure of the first echo reply line of ping's output, that is the first match
// of the expression
//   (?m)^\d+ bytes from [^\r\n]*\bicmp_seq=\d+\s+[^\r\n]*\btime[=<]\s*(\d+(?:\.\d+)?)\s*ms(?:\s|$)
// (RE2 classes: \d is [0-9], \s is [\t\n\f\r ], \b an ASCII word boundary), with the choices
// a backtracking engine would make (the greedy parts take the last "time" of a line). Matched
// by hand: ping's output is outside input.
std::optional<std::string_view> matchEchoReplyRTT(std::string_view output);
// The figures of every match, in order (a duplicate reply gives two).
std::vector<std::string_view> matchEchoReplyRTTs(std::string_view output);

}  // namespace tavrin::platform
