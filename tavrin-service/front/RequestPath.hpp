#pragma once
#include <optional>
#include <string>
#include <string_view>

namespace tavrin::service {

// The clean form of a request path as the routing layer wants it: doubled slashes and "." and
// ".." segments (also written %2E) removed, a trailing slash kept, "" becoming "/". Segments keep
// their escapes.
std::string cleanRequestPath(std::string_view rawPath);

// The path with %XX escapes decoded; nothing for a malformed escape.
std::optional<std::string> percentDecodePath(std::string_view rawPath);

// The HTML of a redirect answer to a GET or HEAD request.
std::string redirectBody(std::string_view location, std::string_view statusText);

// Splits a request target into path and query (without '?'); an absolute-form target is reduced
// to its path. Nothing when the target is neither.
struct RequestTarget {
    std::string path;
    std::string query;
    bool hasQuery = false;
};
std::optional<RequestTarget> splitRequestTarget(std::string_view target);

}  // namespace tavrin::service
