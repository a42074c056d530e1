#pragma once
#include <string_view>

namespace tavrin {

// Which per-application rules may exist. Normalising and ordering the rule list come with the
// routing work.
class ApplicationRoutingPolicy {
public:
    ApplicationRoutingPolicy() = delete;

    // Trimmed of white space and line breaks: not empty, at most 255 characters, no ",", line
    // feed or carriage return, and not one of the system's own processes ("tavrin",
    // "tavrinmac", "tavrinservice", compared lower-cased).
    static bool isValidProcessName(std::string_view name);
};

}  // namespace tavrin
