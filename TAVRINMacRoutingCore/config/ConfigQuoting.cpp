#include "TAVRINMacRoutingCore/config/ConfigQuoting.hpp"

#include "TAVRINMacRoutingCore/text/Text.hpp"
#include "TAVRINMacRoutingCore/yaml/YAMLNode.hpp"

#include <arpa/inet.h>

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>

namespace tavrin::config {

namespace {

constexpr std::string_view hexDigits = "0123456789ABCDEF";

char* writeHexEscape(char* out, char32_t c) {
    *out++ = '\\';
    if (c <= 0xFF) {
        *out++ = 'x';
        *out++ = hexDigits[(c >> 4) & 0xF];
        *out++ = hexDigits[c & 0xF];
        return out;
    }
    *out++ = 'u';
    for (int shift = 12; shift >= 0; shift -= 4) *out++ = hexDigits[(c >> shift) & 0xF];
    return out;
}

// The escape of one code point that has one in the double-quoted form; nothing for the others.
char shortEscape(char32_t c) {
    switch (c) {
        case U'\\':
            return '\\';
        case U'"':
            return '"';
        case 0x00:
            return '0';
        case 0x07:
            return 'a';
        case 0x08:
            return 'b';
        case 0x09:
            return 't';
        case 0x0A:
            return 'n';
        case 0x0B:
            return 'v';
        case 0x0C:
            return 'f';
        case 0x0D:
            return 'r';
        case 0x1B:
            return 'e';
        case 0x85:
            return 'N';
        case 0x2028:
            return 'L';
        case 0x2029:
            return 'P';
        default:
            return 0;
    }
}

// Writes one code point in its double-quoted form (at most six bytes, four times its own UTF-8
// length at most).
char* writeEscaped(char* out, char32_t c) {
    if (const char escape = shortEscape(c); escape != 0) {
        *out++ = '\\';
        *out++ = escape;
        return out;
    }
    // Other C0 and C1 controls, DEL, the byte order mark and the two non-characters YAML
    // excludes from its printable set.
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0xFEFF || c == 0xFFFE || c == 0xFFFF) {
        return writeHexEscape(out, c);
    }
    if (c < 0x80) {
        *out++ = static_cast<char>(c);
    } else if (c < 0x800) {
        *out++ = static_cast<char>(0xC0 | (c >> 6));
        *out++ = static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        *out++ = static_cast<char>(0xE0 | (c >> 12));
        *out++ = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        *out++ = static_cast<char>(0x80 | (c & 0x3F));
    } else {
        *out++ = static_cast<char>(0xF0 | (c >> 18));
        *out++ = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        *out++ = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        *out++ = static_cast<char>(0x80 | (c & 0x3F));
    }
    return out;
}

void appendEscaped(std::string& out, char32_t c) {
    std::array<char, 8> escaped{};
    out.append(escaped.data(), writeEscaped(escaped.data(), c));
}

void appendHexEscape(std::string& out, char32_t c) {
    std::array<char, 8> escaped{};
    out.append(escaped.data(), writeHexEscape(escaped.data(), c));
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

constexpr std::uint64_t byteOnes = 0x0101010101010101u;
constexpr std::uint64_t byteHighs = 0x8080808080808080u;

// Whether every byte of `w` is ordinary.
bool isOrdinaryWord(std::uint64_t w) {
    // Whether any byte of `w` is zero, or is below `n` (n <= 128): exact for the word as a whole.
    const auto anyBelow = [](std::uint64_t word, std::uint64_t n) {
        return (word - byteOnes * n) & ~word & byteHighs;
    };
    const std::uint64_t special =
        (w & byteHighs) | anyBelow(w, 0x20) | anyBelow(w ^ (byteOnes * 0x7F), 1) |
        anyBelow(w ^ (byteOnes * '"'), 1) | anyBelow(w ^ (byteOnes * '\\'), 1);
    return special == 0;
}

template <typename Word>
Word load(const char* at) {
    Word word;
    std::memcpy(&word, at, sizeof word);
    return word;
}

template <typename Word>
void store(char* at, Word word) {
    std::memcpy(at, &word, sizeof word);
}

using Block = unsigned char __attribute__((vector_size(16)));

// Copies the run of ordinary bytes from `in` (up to `end`) to `out`, advancing both: sixteen
// bytes at a time, each block stored before it is checked (the room allows it) and kept when it
// holds only ordinary bytes; then the last bytes in two overlapping words, or one by one.
void copyOrdinaryRun(const char*& in, const char* end, char*& out) {
    while (end - in >= 16) {
        const Block block = load<Block>(in);
        store(out, block);
        const auto special = (block < 0x20) | (block >= 0x7F) | (block == '"') | (block == '\\');
        const auto low = load<std::uint64_t>(reinterpret_cast<const char*>(&special));
        const auto high = load<std::uint64_t>(reinterpret_cast<const char*>(&special) + 8);
        if ((low | high) == 0) {
            in += 16;
            out += 16;
            continue;
        }
        // Lanes are all ones where special; the first one (the lowest address) ends the run.
        const auto firstLane = [](std::uint64_t lanes) {
            const int bits = std::endian::native == std::endian::little ? std::countr_zero(lanes)
                                                                        : std::countl_zero(lanes);
            return static_cast<std::size_t>(bits) / 8;
        };
        const std::size_t ordinary = low != 0 ? firstLane(low) : 8 + firstLane(high);
        in += ordinary;
        out += ordinary;
        return;
    }
    const auto left = static_cast<std::size_t>(end - in);
    if (left >= 8) {
        const auto first = load<std::uint64_t>(in);
        const auto last = load<std::uint64_t>(end - 8);
        if (isOrdinaryWord(first) && isOrdinaryWord(last)) {
            store(out, first);
            store(out + left - 8, last);
            in = end;
            out += left;
            return;
        }
    }
    while (in != end && ordinaryByte[static_cast<unsigned char>(*in)]) *out++ = *in++;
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

char* writeQuotedInside(char* out, std::string_view value) {
    const char* in = value.data();
    const char* const end = in + value.size();
    while (true) {
        // Runs of ordinary printable ASCII are copied as they are.
        copyOrdinaryRun(in, end, out);
        if (in == end) return out;
        const auto byte = static_cast<unsigned char>(*in);
        if (byte < 0x80) {
            out = writeEscaped(out, byte);
            ++in;
            continue;
        }
        // Anything but well-formed UTF-8 cannot be written.
        std::size_t length = 0;
        const auto pos = static_cast<std::size_t>(in - value.data());
        const char32_t c = decodeWellFormed(value, pos, length);
        if (length == 0) return nullptr;
        if (needsEscape(c)) {
            out = writeEscaped(out, c);
        } else {
            std::memcpy(out, in, length);
            out += length;
        }
        in += length;
    }
}

bool appendQuotedInside(std::string& out, std::string_view value) {
    const std::size_t start = out.size();
    out.resize(start + quotedInsideRoom(value.size()));
    char* const end = writeQuotedInside(out.data() + start, value);
    if (end == nullptr) {
        out.resize(start);
        return false;
    }
    out.resize(static_cast<std::size_t>(end - out.data()));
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
