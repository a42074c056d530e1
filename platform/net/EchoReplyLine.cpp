/*
 * Finds the round-trip figure in the text output of ping by matching a regular expression by hand,
 * trying choices in the order a greedy, backtracking engine would. matchEchoReplyRTT tries the
 * start of each line and returns the first match; matchEchoReplyRTTs repeats that on the text
 * after each match. Matcher walks from the byte count over "icmp_seq=" to the last complete "time"
 * figure. The results are views into the caller's text, which must outlive them.
 */
#include "platform/net/EchoReplyLine.hpp"

#include <cstddef>
#include <optional>
#include <unordered_map>

namespace tavrin::platform {

namespace {

bool isDigit(char c) {
    return c >= '0' && c <= '9';
}
bool isSpace(char c) {
    return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' ';
}
bool isWordChar(char c) {
    return isDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}

class Matcher {
public:
    explicit Matcher(std::string_view s) : s_(s) {}

    // In "64 bytes from host: icmp_seq=1 ttl=57 time=12.5 ms" the digits end at 2 and the literal
    // at 14; the result is "12.5".
    std::optional<std::string_view> at(std::size_t start) const {
        std::size_t p = digitsEnd(start);
        if (p == start) return std::nullopt;
        constexpr std::string_view bytesFrom = " bytes from ";
        if (!hasAt(p, bytesFrom)) return std::nullopt;
        p += bytesFrom.size();
        // [^\r\n]* then \bicmp_seq=: the longest run first.
        for (std::size_t a = lineEnd(p) + 1; a-- > p;) {
            if (auto group = afterSequenceRun(a)) return group;
        }
        return std::nullopt;
    }

private:
    std::optional<std::string_view> afterSequenceRun(std::size_t a) const {
        constexpr std::string_view seq = "icmp_seq=";
        if (!boundary(a) || !hasAt(a, seq)) return std::nullopt;
        const std::size_t q = a + seq.size();
        const std::size_t digits = digitsEnd(q);
        if (digits == q) return std::nullopt;
        // \s+ then [^\r\n]* then \btime. Only the longest \s+ run can lead anywhere: a
        // shorter one leaves the [^\r\n]* run starting on white space, which covers no "time"
        // the longest one does not.
        const std::size_t spaces = spacesEnd(digits);
        if (spaces == digits) return std::nullopt;
        // The white space just skipped may include line breaks, so the "time" looked for can be on
        // a later line than the sequence number.
        return lastTimeMatchFrom(spaces);
    }

    // The match of [^\r\n]*\btime... from `w`: the last "time" of the line that completes
    // the expression, provided it lies at or after `w`. Memoised per line, which keeps the
    // search linear however many "icmp_seq=" a line holds.
    std::optional<std::string_view> lastTimeMatchFrom(std::size_t w) const {
        if (!line_ || w < line_->begin || w > line_->end) {
            std::size_t begin = w;
            while (begin > 0 && s_[begin - 1] != '\r' && s_[begin - 1] != '\n') --begin;
            line_ = Line{begin, lineEnd(w)};
        }
        const std::size_t begin = line_->begin;
        const std::size_t end = line_->end;
        auto found = lastTimeByLineEnd_.find(end);
        // The search starts at the beginning of the line and not at w, so its result holds for any
        // w on that line and can be reused.
        if (found == lastTimeByLineEnd_.end()) {
            std::optional<TimeMatch> last;
            for (std::size_t b = end + 1; b-- > begin;) {
                if (auto group = afterTimeRun(b)) {
                    last = TimeMatch{b, *group};
                    break;
                }
            }
            found = lastTimeByLineEnd_.emplace(end, last).first;
        }
        // The stored match may lie before w, as when "time" precedes "icmp_seq=". Being the last
        // on its line, it then rules out any match from w on.
        if (!found->second || found->second->position < w) return std::nullopt;
        return found->second->group;
    }

    std::optional<std::string_view> afterTimeRun(std::size_t b) const {
        if (!boundary(b) || !hasAt(b, "time")) return std::nullopt;
        std::size_t c = b + 4;
        if (c >= s_.size() || (s_[c] != '=' && s_[c] != '<')) return std::nullopt;
        ++c;
        // The test precedes the decrement, so x runs from the end of the white space down to c and
        // the unsigned counter does not wrap.
        for (std::size_t x = spacesEnd(c) + 1; x-- > c;) {
            const std::size_t whole = digitsEnd(x);
            if (whole == x) continue;
            // (?:\.\d+)? prefers taking the fraction.
            std::size_t ends[2] = {whole, whole};
            std::size_t count = 0;
            if (whole < s_.size() && s_[whole] == '.') {
                const std::size_t fraction = digitsEnd(whole + 1);
                if (fraction > whole + 1) ends[count++] = fraction;
            }
            ends[count++] = whole;
            // For "12.5 ms" the end after the fraction comes first and gives "12.5"; the end after
            // "12" would fail, as ".5" is no unit.
            for (std::size_t i = 0; i < count; ++i) {
                if (unitFollows(ends[i])) return s_.substr(x, ends[i] - x);
            }
        }
        return std::nullopt;
    }

    // \s*ms(?:\s|$) from `p`.
    bool unitFollows(std::size_t p) const {
        // White space before the unit is optional, but the unit must end there: "12ms" and "12 ms"
        // pass, "12 msec" and "12 ms," do not.
        for (std::size_t y = spacesEnd(p) + 1; y-- > p;) {
            if (!hasAt(y, "ms")) continue;
            const std::size_t z = y + 2;
            if (z == s_.size() || isSpace(s_[z])) return true;
        }
        return false;
    }

    bool hasAt(std::size_t p, std::string_view literal) const {
        return p <= s_.size() && s_.substr(p, literal.size()) == literal;
    }
    // Both edges of the text count as non-word characters. In "xicmp_seq=" there is no boundary
    // before the 'i', so that text does not match.
    bool boundary(std::size_t p) const {
        const bool before = p > 0 && isWordChar(s_[p - 1]);
        const bool after = p < s_.size() && isWordChar(s_[p]);
        return before != after;
    }
    std::size_t digitsEnd(std::size_t p) const {
        while (p < s_.size() && isDigit(s_[p])) ++p;
        return p;
    }
    std::size_t spacesEnd(std::size_t p) const {
        while (p < s_.size() && isSpace(s_[p])) ++p;
        return p;
    }
    std::size_t lineEnd(std::size_t p) const {
        while (p < s_.size() && s_[p] != '\r' && s_[p] != '\n') ++p;
        return p;
    }

    struct TimeMatch {
        std::size_t position;
        std::string_view group;
    };

    struct Line {
        std::size_t begin;
        std::size_t end;
    };

    std::string_view s_;
    // The memo is filled from const methods, so threads must not share a Matcher.
    mutable std::optional<Line> line_;
    // An empty value records a line searched without success, which spares a second search.
    mutable std::unordered_map<std::size_t, std::optional<TimeMatch>> lastTimeByLineEnd_;
};

}  // namespace

std::optional<std::string_view> matchEchoReplyRTT(std::string_view output) {
    const Matcher matcher(output);
    for (std::size_t start = 0; start <= output.size();) {
        if (auto group = matcher.at(start)) return group;
        const std::size_t next = output.find('\n', start);
        if (next == std::string_view::npos) break;
        start = next + 1;
    }
    return std::nullopt;
}

std::vector<std::string_view> matchEchoReplyRTTs(std::string_view output) {
    std::vector<std::string_view> figures;
    std::size_t offset = 0;
    while (offset <= output.size()) {
        // substr on a view copies nothing, so a figure found in rest still points into output, and
        // the pointer difference below is an offset in output.
        const auto rest = output.substr(offset);
        const auto figure = matchEchoReplyRTT(rest);
        if (!figure) break;
        figures.push_back(*figure);
        // Matches do not overlap: the next one starts on a later line.
        const std::size_t end =
            static_cast<std::size_t>(figure->data() - output.data()) + figure->size();
        const std::size_t newline = output.find('\n', end);
        if (newline == std::string_view::npos) break;
        offset = newline + 1;
    }
    return figures;
}

}  // namespace tavrin::platform
