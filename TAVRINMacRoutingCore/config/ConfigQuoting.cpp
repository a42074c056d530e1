#include "TAVRINMacRoutingCore/config/ConfigQuoting.hpp"

#include "TAVRINMacRoutingCore/text/Text.hpp"
#include "TAVRINMacRoutingCore/yaml/YAMLNode.hpp"

#include <arpa/inet.h>

#include <array>
#include <cstdint>
#include <cstring>

namespace tavrin::config {

namespace {

constexpr std::string_view hexDigits = "0123456789ABCDEF";

void appendHexEscape(std::string& out, char32_t c) {
    if (c <= 0xFF) {
        out += "\\x";
        out += hexDigits[(c >> 4) & 0xF];
        out += hexDigits[c & 0xF];
        return;
    }
    out += "\\u";
    for (int shift = 12; shift >= 0; shift -= 4) out += hexDigits[(c >> shift) & 0xF];
}

// Appends one code point in its double-quoted form.
void appendEscaped(std::string& out, char32_t c) {
    switch (c) {
        case U'\\':
            out += "\\\\";
            return;
        case U'"':
            out += "\\\"";
            return;
        case 0x00:
            out += "\\0";
            return;
        case 0x07:
            out += "\\a";
            return;
        case 0x08:
            out += "\\b";
            return;
        case 0x09:
            out += "\\t";
            return;
        case 0x0A:
            out += "\\n";
            return;
        case 0x0B:
            out += "\\v";
            return;
        case 0x0C:
            out += "\\f";
            return;
        case 0x0D:
            out += "\\r";
            return;
        case 0x1B:
            out += "\\e";
            return;
        case 0x85:
            out += "\\N";
            return;
        case 0x2028:
            out += "\\L";
            return;
        case 0x2029:
            out += "\\P";
            return;
        default:
            break;
    }
    // Other C0 and C1 controls, DEL, the byte order mark and the two non-characters YAML
    // excludes from its printable set.
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0xFEFF || c == 0xFFFE || c == 0xFFFF) {
        appendHexEscape(out, c);
        return;
    }
    text::appendUTF8(out, c);
}

bool isControlOrBreak(char32_t c) {
    return c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0x2028 || c == 0x2029 || c == 0xFEFF ||
           c == 0xFFFE || c == 0xFFFF;
}

bool isASCIIAlphanumeric(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// The non-ASCII characters that get an escape: C1 controls (U+0085 among them), U+2028,
// U+2029, U+FEFF, U+FFFE and U+FFFF.
bool needsEscape(char32_t c) {
    return c <= 0x9F || c == 0x2028 || c == 0x2029 || c == 0xFEFF || c == 0xFFFE || c == 0xFFFF;
}

// Printable ASCII other than the quote and the backslash: written as it is.
constexpr std::array<bool, 256> ordinaryByte = [] {
    std::array<bool, 256> table{};
    for (int c = 0x20; c < 0x7F; ++c) table[static_cast<std::size_t>(c)] = c != '"' && c != '\\';
    return table;
}();

// The end of the run of ordinary bytes from `pos`, eight bytes at a time while they last.
std::size_t ordinaryRunEnd(std::string_view s, std::size_t pos) {
    constexpr std::uint64_t ones = 0x0101010101010101u;
    constexpr std::uint64_t highs = 0x8080808080808080u;
    // Whether any byte of `w` is zero, or is below `n` (n <= 128): exact for the word as a whole.
    const auto anyBelow = [](std::uint64_t w, std::uint64_t n) {
        return (w - ones * n) & ~w & highs;
    };
    const auto isOrdinaryWord = [&](std::size_t at) {
        std::uint64_t w = 0;
        std::memcpy(&w, s.data() + at, 8);
        const std::uint64_t special =
            (w & highs) | anyBelow(w, 0x20) | anyBelow(w ^ (ones * 0x7F), 1) |
            anyBelow(w ^ (ones * '"'), 1) | anyBelow(w ^ (ones * '\\'), 1);
        return special == 0;
    };
    while (pos + 8 <= s.size() && isOrdinaryWord(pos)) pos += 8;
    // Fewer than eight bytes left: the last eight, read again in part, often settle them.
    if (pos + 8 > s.size() && pos < s.size() && s.size() >= 8 && isOrdinaryWord(s.size() - 8)) {
        return s.size();
    }
    while (pos < s.size() && ordinaryByte[static_cast<unsigned char>(s[pos])]) ++pos;
    return pos;
}

// The scalar whose sequence starts at `pos`, with its length; length 0 when the bytes there are
// not well-formed UTF-8 (as text::isValidUTF8 judges: no overlong forms, surrogates or values
// past U+10FFFF).
char32_t decodeWellFormed(std::string_view s, std::size_t pos, std::size_t& length) {
    const auto lead = static_cast<unsigned char>(s[pos]);
    std::size_t n = 0;
    if (lead >= 0xC2 && lead <= 0xDF) {
        n = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        n = 3;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        n = 4;
    }
    length = 0;
    if (n == 0 || pos + n > s.size()) return 0;
    char32_t c = lead & (0xFFu >> (n + 1));
    for (std::size_t i = 1; i < n; ++i) {
        const auto b = static_cast<unsigned char>(s[pos + i]);
        if ((b & 0xC0) != 0x80) return 0;
        c = (c << 6) | (b & 0x3Fu);
    }
    static constexpr char32_t minimum[] = {0, 0, 0x80, 0x800, 0x10000};
    if (c < minimum[n] || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return 0;
    length = n;
    return c;
}

}  // namespace

bool appendQuotedInside(std::string& out, std::string_view value) {
    // Most values are ordinary text throughout.
    std::size_t pos = ordinaryRunEnd(value, 0);
    if (pos == value.size()) {
        out += value;
        return true;
    }
    const std::size_t start = out.size();
    out.reserve(start + value.size() + 8);
    out.append(value.data(), pos);
    while (pos < value.size()) {
        // Runs of ordinary printable ASCII are copied as they are.
        std::size_t end = ordinaryRunEnd(value, pos);
        if (end != pos) {
            out.append(value.data() + pos, end - pos);
            pos = end;
            if (pos == value.size()) break;
        }
        const auto byte = static_cast<unsigned char>(value[pos]);
        if (byte < 0x80) {
            appendEscaped(out, byte);
            ++pos;
            continue;
        }
        // Anything but well-formed UTF-8 cannot be written.
        std::size_t length = 0;
        const char32_t c = decodeWellFormed(value, pos, length);
        if (length == 0) {
            out.resize(start);
            return false;
        }
        if (needsEscape(c)) {
            appendEscaped(out, c);
        } else {
            out.append(value.data() + pos, length);
        }
        pos += length;
    }
    return true;
}

bool appendQuoted(std::string& out, std::string_view value) {
    const std::size_t start = out.size();
    out += '"';
    if (!appendQuotedInside(out, value)) {
        out.resize(start);
        return false;
    }
    out += '"';
    return true;
}

std::optional<std::string> quoted(std::string_view value) {
    std::string out;
    if (!appendQuoted(out, value)) return std::nullopt;
    return out;
}

bool isIPv4Literal(std::string_view host) {
    if (host.empty() || host.size() > 15) return false;
    const std::string copy(host);
    std::array<unsigned char, 4> address{};
    return ::inet_pton(AF_INET, copy.c_str(), address.data()) == 1;
}

bool isIPv6Literal(std::string_view host) {
    if (host.empty() || host.size() > 45) return false;
    const std::string copy(host);
    std::array<unsigned char, 16> address{};
    return ::inet_pton(AF_INET6, copy.c_str(), address.data()) == 1;
}

namespace {

bool isPlainHostName(std::string_view host) {
    if (host.empty() || host.size() > 253) return false;
    std::size_t labelLength = 0;
    for (char c : host) {
        if (c == '.') {
            if (labelLength == 0) return false;
            labelLength = 0;
            continue;
        }
        if (!isASCIIAlphanumeric(c) && c != '-') return false;
        if (++labelLength > 63) return false;
    }
    return labelLength > 0;
}

}  // namespace

bool isPlainHost(std::string_view host) {
    // The name check first: it is the common case and needs no copy.
    return isPlainHostName(host) || isIPv4Literal(host) || isIPv6Literal(host);
}

bool isPlainProcessName(std::string_view name) {
    if (name.empty() || !text::isValidUTF8(name)) return false;
    if (name.find(" #") != std::string_view::npos) return false;
    if (name.find(": ") != std::string_view::npos) return false;
    if (name.find(',') != std::string_view::npos) return false;
    std::size_t pos = 0;
    bool first = true;
    char32_t last = 0;
    while (pos < name.size()) {
        const char32_t c = text::decodeNext(name, pos);
        if (isControlOrBreak(c)) return false;
        if (first && text::isWhitespaceOrNewline(c)) return false;
        first = false;
        last = c;
    }
    return !text::isWhitespaceOrNewline(last);
}

bool isPlainInterfaceName(std::string_view name) {
    if (name.empty() || name.size() > 15) return false;
    for (char c : name) {
        if (!isASCIIAlphanumeric(c)) return false;
    }
    return true;
}

bool isPlainKey(std::string_view key) {
    if (key.empty() || !isASCIIAlphanumeric(key.front())) return false;
    for (char c : key) {
        if (!isASCIIAlphanumeric(c) && c != '_' && c != '-' && c != '.') return false;
    }
    // "true", "null", "123" and the like would read back as something else than a string.
    return yaml::resolvePlainScalar(key, yaml::YAMLSchema::yaml11) == yaml::YAMLScalarType::string;
}

std::string describeForLog(std::string_view value) {
    std::string out = "\"";
    std::size_t pos = 0;
    while (pos < value.size()) {
        const auto byte = static_cast<unsigned char>(value[pos]);
        if (byte < 0x80) {
            appendEscaped(out, byte);
            ++pos;
            continue;
        }
        // One scalar when its bytes are well-formed, else the lone byte.
        std::size_t length = byte >= 0xF0 ? 4 : byte >= 0xE0 ? 3 : byte >= 0xC0 ? 2 : 1;
        if (pos + length <= value.size() && text::isValidUTF8(value.substr(pos, length)) &&
            length > 1) {
            std::size_t next = pos;
            appendEscaped(out, text::decodeNext(value, next));
            pos = next;
        } else {
            appendHexEscape(out, byte);
            ++pos;
        }
    }
    out += '"';
    return out;
}

}  // namespace tavrin::config
