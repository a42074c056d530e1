#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tavrin {

struct HTTPResponse;

// The bytes a request asks for: from `first` to `last` inclusive, or to the end.
struct ByteRange {
    std::uint64_t first = 0;
    std::optional<std::uint64_t> last;

    // The value of a Range header without its unit ("100-" or "100-199").
    std::string curlRange() const;
};

// A Content-Range answer: "bytes first-last/total", the total unknown when written "*".
struct ContentRange {
    std::uint64_t first = 0;
    std::uint64_t last = 0;
    std::optional<std::uint64_t> total;
};

std::optional<ContentRange> parseContentRange(std::string_view value);

// The range the response delivers when it really continues the requested one: status 206 with
// a Content-Range that starts where asked and stays inside the request. A 200 carrying the
// whole body is no resume, and neither is a 206 for other bytes.
std::optional<ContentRange> resumedRange(const HTTPResponse& response, const ByteRange& requested);

}  // namespace tavrin
