#pragma once
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

// The one place that trims, lower-cases, counts and compares text. Input is UTF-8; invalid
// sequences are passed through unchanged by the trims and counted per byte by the counter.
namespace tavrin::text {

// "White space": Unicode space separators (Zs) and the tab.
bool isWhitespace(char32_t c);
// "White space and line breaks": the above plus U+000A..U+000D, U+0085, U+2028, U+2029.
bool isWhitespaceOrNewline(char32_t c);

std::string_view trimWhitespace(std::string_view s);
std::string_view trimWhitespaceAndNewlines(std::string_view s);
// Short names for the common case.
inline std::string trimmed(std::string_view s) {
    return std::string(trimWhitespaceAndNewlines(s));
}

// Simple Unicode case mapping, code point by code point, independent of the locale.
std::string lowercased(std::string_view s);
std::string uppercased(std::string_view s);
// ASCII-only mapping, for protocol tokens (schemes, header names).
std::string asciiLowercased(std::string_view s);

// Whether the bytes are well-formed UTF-8 (no overlong forms, surrogates or values past
// U+10FFFF). NUL is a character like any other.
bool isValidUTF8(std::string_view s);

// Number of Unicode scalars; an invalid byte counts as one.
std::size_t scalarCount(std::string_view s);
// The first `count` scalars of `s` (all of it when it has fewer), counted as scalarCount does.
std::string_view prefixScalars(std::string_view s, std::size_t count);
// Number of extended grapheme clusters (characters as a user sees them), by ICU's rules. An
// invalid sequence counts as one character per replacement ICU makes for it.
std::size_t graphemeCount(std::string_view s);
// The first `count` grapheme clusters of `s` (all of it when it has fewer); never splits a
// cluster.
std::string_view prefixGraphemes(std::string_view s, std::size_t count);

// General categories.
bool isLowercaseLetter(char32_t c);  // Ll
bool isUppercaseLetter(char32_t c);  // Lu
bool isDecimalDigit(char32_t c);     // Nd

// Decodes one scalar at `pos`, advancing it; an invalid byte gives U+FFFD and advances by one.
char32_t decodeNext(std::string_view s, std::size_t& pos);
void appendUTF8(std::string& out, char32_t c);

// The one collation: a "localized standard" order (case-insensitive, digits compared as
// numbers), ties broken by the exact bytes so the order is total. Negative, zero or positive.
int localizedStandardCompare(std::string_view a, std::string_view b);
// The same order for sorting many texts, each key made once: comparing two keys as byte strings,
// then the texts' own bytes on a tie, orders two valid UTF-8 texts as localizedStandardCompare
// does. Empty for text that is not UTF-8 (which that comparison orders by its bytes).
std::string localizedStandardSortKey(std::string_view s);
// The keys of many texts, as localizedStandardSortKey gives them one by one; the parts the texts
// share (separators, common words) are collated once for the whole list.
struct SortKeys {
    // The keys one after the other; key i ends at ends[i].
    std::string bytes;
    std::vector<std::size_t> ends;
    std::size_t size() const { return ends.size(); }
    std::string_view operator[](std::size_t i) const {
        const std::size_t begin = i == 0 ? 0 : ends[i - 1];
        return std::string_view(bytes).substr(begin, ends[i] - begin);
    }
};
SortKeys localizedStandardSortKeys(const std::vector<std::string_view>& texts);
// GLib's key made in one piece (the reference the keys above are checked against).
std::string glibSortKey(std::string_view s);
// Pins the collation's locale (tests pin "C.UTF-8"); returns false when the locale is unknown.
bool setCollationLocale(const char* localeName);

}  // namespace tavrin::text
