/*
 * Splits text into views of its lines by decoding one character at a time, copying nothing, so the
 * text must outlive the result.
 */
#include "TAVRINMacRoutingCore/runtime/RuntimeTextLines.hpp"

#include "TAVRINMacRoutingCore/text/Text.hpp"

namespace tavrin {

std::vector<std::string_view> splitAtLineBreaks(std::string_view text) {
    const auto isLineBreak = [](char32_t c) {
        return c == U'\n' || c == U'\r' || c == U'\v' || c == U'\f' || c == U'\u0085' ||
               c == U'\u2028' || c == U'\u2029';
    };
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    std::size_t pos = 0;
    while (pos < text.size()) {
        const std::size_t at = pos;
        if (isLineBreak(text::decodeNext(text, pos))) {
            // Each break ends a line by itself: "a\r\nb" gives "a", an empty line and "b".
            lines.push_back(text.substr(start, at - start));
            start = pos;
        }
    }
    // Added unconditionally, so empty text gives one empty line.
    lines.push_back(text.substr(start));
    return lines;
}

}  // namespace tavrin
