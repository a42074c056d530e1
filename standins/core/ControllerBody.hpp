#pragma once
#include <boost/json/object.hpp>

#include <optional>
#include <string_view>

namespace tavrin::standins::core {

// A request body read the way the real core decodes it into its records: member names match
// without regard to ASCII letter case, and of two names that differ only in case the later one
// counts. Every object of the body comes back with its names in lower case. Nothing when the
// body is not a JSON object.
std::optional<boost::json::object> readBodyObject(std::string_view body);

}  // namespace tavrin::standins::core
