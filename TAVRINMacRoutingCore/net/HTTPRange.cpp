/*
 * Writes the range text for a request and checks the answer that comes back. resumedRange takes
 * the Content-Range header of a 206 response, has parseContentRange read it and compares the
 * result with the requested range. Malformed or mismatched parts end in nullopt, so a caller gets
 * a fully checked range or nothing.
 */
#include "TAVRINMacRoutingCore/net/HTTPRange.hpp"

#include "TAVRINMacRoutingCore/net/HTTPMessage.hpp"
#include "TAVRINMacRoutingCore/text/Text.hpp"

#include <charconv>

namespace tavrin {

std::string ByteRange::curlRange() const {
    std::string out = std::to_string(first) + "-";
    if (last) out += std::to_string(*last);
    return out;
}

namespace {

// Reads all-digit text as a number; no sign, no spaces, no overflow.
std::optional<std::uint64_t> readNumber(std::string_view s) {
    if (s.empty()) return std::nullopt;
    std::uint64_t value = 0;
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
    // Overflow shows in ec, while trailing text shows in end: "12a" stops at the "a" and is
    // refused.
    if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
    return value;
}

}  // namespace

std::optional<ContentRange> parseContentRange(std::string_view value) {
    value = text::trimWhitespace(value);
    constexpr std::string_view unit = "bytes ";
    if (value.size() < unit.size() || text::asciiLowercased(value.substr(0, unit.size())) != unit)
        return std::nullopt;
    value.remove_prefix(unit.size());
    const auto dash = value.find('-');
    const auto slash = value.find('/');
    // The slash must follow the dash, or the length slash - dash - 1 below would wrap around.
    if (dash == std::string_view::npos || slash == std::string_view::npos || slash < dash)
        return std::nullopt;
    const auto first = readNumber(value.substr(0, dash));
    const auto last = readNumber(value.substr(dash + 1, slash - dash - 1));
    if (!first || !last || *last < *first) return std::nullopt;
    ContentRange range{*first, *last, std::nullopt};
    const auto totalText = value.substr(slash + 1);
    if (totalText != "*") {
        range.total = readNumber(totalText);
        // Positions count from 0, so a total of 200 allows a last of at most 199.
        if (!range.total || *range.total <= *last) return std::nullopt;
    }
    return range;
}

std::optional<ContentRange> resumedRange(const HTTPResponse& response, const ByteRange& requested) {
    if (response.status != 206) return std::nullopt;
    const auto header = response.headers.value("Content-Range");
    if (!header) return std::nullopt;
    const auto range = parseContentRange(*header);
    if (!range || range->first != requested.first) return std::nullopt;
    // A shorter delivery passes: for a requested 100-199, an answer of 100-149 is accepted and
    // 100-250 is not.
    if (requested.last && range->last > *requested.last) return std::nullopt;
    return range;
}

}  // namespace tavrin
