#include "TAVRINMacRoutingCore/config/ConfigQuoting.hpp"

#include "TAVRINMacRoutingCore/text/Text.hpp"
#include "TAVRINMacRoutingCore/yaml/YAMLNode.hpp"

#include <arpa/inet.h>

#include <array>
#include <cstdint>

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

// Whether the well-formed sequence at `pos` is one of the non-ASCII characters that get an
// escape: C1 controls (U+0085 among them), U+2028, U+2029, U+FEFF, U+FFFE and U+FFFF.
bool needsEscape(std::string_view value, std::size_t pos) {
    const auto at = [&value](std::size_t i) { return static_cast<unsigned char>(value[i]); };
    switch (at(pos)) {
        case 0xC2:
            return at(pos + 1) <= 0x9F;
        case 0xE2:
            return at(pos + 1) == 0x80 && (at(pos + 2) == 0xA8 || at(pos + 2) == 0xA9);
        case 0xEF:
            return (at(pos + 1) == 0xBB && at(pos + 2) == 0xBF) ||
                   (at(pos + 1) == 0xBF && at(pos + 2) >= 0xBE);
        default:
            return false;
    }
}

}  // namespace

bool appendQuoted(std::string& out, std::string_view value) {
    // Ordinary printable ASCII, which is copied as it is, up to the first other byte.
    const auto ordinaryEnd = [&value](std::size_t from) {
        while (from < value.size()) {
            const auto byte = static_cast<unsigned char>(value[from]);
            if (byte < 0x20 || byte >= 0x7F || byte == '"' || byte == '\\') break;
            ++from;
        }
        return from;
    };
    std::size_t pos = ordinaryEnd(0);
    if (pos == value.size()) {
        // The common case: nothing to escape or check.
        out.reserve(out.size() + value.size() + 2);
        out += '"';
        out.append(value);
        out += '"';
        return true;
    }
    for (std::size_t i = pos; i < value.size(); ++i) {
        if (static_cast<unsigned char>(value[i]) >= 0x80) {
            if (!text::isValidUTF8(value.substr(i))) return false;
            break;
        }
    }
    out.reserve(out.size() + value.size() + 2);
    out += '"';
    out.append(value.substr(0, pos));
    while (pos < value.size()) {
        const auto byte = static_cast<unsigned char>(value[pos]);
        if (byte >= 0x20 && byte < 0x7F && byte != '"' && byte != '\\') {
            const std::size_t end = ordinaryEnd(pos + 1);
            out.append(value.substr(pos, end - pos));
            pos = end;
            continue;
        }
        if (byte >= 0x80 && !needsEscape(value, pos)) {
            // Valid UTF-8 (checked above): the whole sequence as it is.
            const std::size_t length = byte >= 0xF0 ? 4 : byte >= 0xE0 ? 3 : 2;
            out.append(value.substr(pos, length));
            pos += length;
            continue;
        }
        appendEscaped(out, text::decodeNext(value, pos));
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

bool isPlainHost(std::string_view host) {
    if (isIPv4Literal(host) || isIPv6Literal(host)) return true;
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
