/*
 * Looks through a list of network services for the first one that is connected and returns its
 * quoted name, but only in tun mode. Lines that do not have the expected shape are passed over, so
 * unfamiliar text leads to no conflict rather than an error.
 */
#include "TAVRINMacRoutingCore/runtime/ExternalTunConflictPolicy.hpp"

#include "TAVRINMacRoutingCore/runtime/RuntimeTextLines.hpp"
#include "TAVRINMacRoutingCore/text/Text.hpp"

#include <vector>

namespace tavrin {
namespace {

// The first two white-space separated words of the line.
std::vector<std::string_view> firstWords(std::string_view line) {
    std::vector<std::string_view> words;
    std::size_t pos = 0;
    while (pos < line.size() && words.size() < 2) {
        std::size_t at = pos;
        while (at < line.size()) {
            std::size_t next = at;
            // decodeNext moves only the trial position; the real one follows once the character is
            // known to be white space, so a word starts on a character boundary.
            if (!text::isWhitespaceOrNewline(text::decodeNext(line, next))) break;
            at = next;
        }
        std::size_t end = at;
        while (end < line.size()) {
            std::size_t next = end;
            if (text::isWhitespaceOrNewline(text::decodeNext(line, next))) break;
            end = next;
        }
        if (end > at) words.push_back(line.substr(at, end - at));
        pos = end;
        if (end == at) break;
    }
    return words;
}

}  // namespace

std::optional<std::string> ExternalTunConflictPolicy::conflictingServiceName(
    bool tunMode, std::string_view list) {
    if (!tunMode) return std::nullopt;
    for (const std::string_view line : splitAtLineBreaks(list)) {
        if (line.empty()) continue;
        const auto words = firstWords(line);
        // The state must be exactly the second word: a line such as * (Connected) "Work" gives
        // Work, while (Disconnected) is skipped.
        if (words.size() < 2 || words[1] != "(Connected)") continue;
        const std::size_t first = line.find('"');
        if (first == std::string_view::npos) continue;
        const std::size_t second = line.find('"', first + 1);
        if (second == std::string_view::npos) continue;
        const std::string name = text::trimmed(line.substr(first + 1, second - first - 1));
        // A name that is blank after trimming does not end the search; the next line is tried.
        if (!name.empty()) return name;
    }
    return std::nullopt;
}

}  // namespace tavrin
