#pragma once
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

// How values reach the core's configuration text. Quoted values use YAML's double-quoted form,
// escaping only what needs it, so a value without such characters stays exactly as it is.
// Values written unquoted must match a strict grammar, checked before they are written.
namespace tavrin::config {

// Appends `value` in double quotes: backslash and double quote escaped, control characters,
// U+0085, U+2028, U+2029 and the non-characters YAML does not allow as their escapes. False
// (and `out` unchanged) when the value is not valid UTF-8, which YAML cannot carry.
bool appendQuoted(std::string& out, std::string_view value);
// The same without the enclosing quotes. Values are quoted scalar by scalar, so the inside of
// joined values is the join of their insides.
bool appendQuotedInside(std::string& out, std::string_view value);
std::optional<std::string> quoted(std::string_view value);

// The most bytes the inside of a quoted value of `size` bytes takes: an escape is at most four
// times as long as the bytes it stands for.
constexpr std::size_t quotedInsideRoom(std::size_t size) {
    return 4 * size;
}
// Writes the inside of `value` quoted at `out`, which has room for quotedInsideRoom(value.size())
// bytes (all of which it may overwrite). The end of what it wrote; nullptr when the value is not
// valid UTF-8.
char* writeQuotedInside(char* out, std::string_view value);

// A host name of ASCII letters, digits and hyphens in dot-separated labels (1-63 characters
// each, 253 in all), or an IPv4 or IPv6 address literal.
bool isPlainHost(std::string_view host);
bool isIPv4Literal(std::string_view host);
bool isIPv6Literal(std::string_view host);

// A process name that can stand unquoted inside a rule line: valid UTF-8, not empty, no
// leading or trailing blank, no control or line-break character, no ",", no " #" (a comment)
// and no ": " (a mapping).
bool isPlainProcessName(std::string_view name);

// An interface name of ASCII letters and digits, at most 15 characters.
bool isPlainInterfaceName(std::string_view name);

// A mapping key that reads back as this very string when written unquoted.
bool isPlainKey(std::string_view key);

// A one-line form of any value for log lines: the quoted form, with bytes that are not UTF-8
// written as \xNN.
std::string describeForLog(std::string_view value);

}  // namespace tavrin::config
