#include "TAVRINMacRoutingCore/json/JSONEscape.hpp"

namespace tavrin {

namespace {

bool needsEscape(unsigned char c, bool escapeSlash) {
    return c < 0x20 || c == '"' || c == '\\' || (c == '/' && escapeSlash);
}

// Writes the escape of a byte that needs one at `out`; returns its length.
std::size_t writeEscape(unsigned char c, char* out) {
    static constexpr char hex[] = "0123456789abcdef";
    const auto pair = [out](char second) {
        out[0] = '\\';
        out[1] = second;
        return std::size_t{2};
    };
    switch (c) {
        case '"':
            return pair('"');
        case '\\':
            return pair('\\');
        case '/':
            return pair('/');
        case '\b':
            return pair('b');
        case '\f':
            return pair('f');
        case '\n':
            return pair('n');
        case '\r':
            return pair('r');
        case '\t':
            return pair('t');
        default:
            out[0] = '\\';
            out[1] = 'u';
            out[2] = '0';
            out[3] = '0';
            out[4] = hex[c >> 4];
            out[5] = hex[c & 15];
            return 6;
    }
}

}  // namespace

void appendJSONEscaped(std::string& out, std::string_view text, JSONSlash slash) {
    const bool escapeSlash = slash == JSONSlash::escaped;
    // Bytes that stay as they are go out in runs: nearly every byte of a text.
    std::size_t run = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (!needsEscape(c, escapeSlash)) continue;
        out.append(text.data() + run, i - run);
        run = i + 1;
        char escape[6];
        out.append(escape, writeEscape(c, escape));
    }
    out.append(text.data() + run, text.size() - run);
}

std::size_t jsonEscapedSize(std::string_view text, JSONSlash slash) {
    const bool escapeSlash = slash == JSONSlash::escaped;
    std::size_t size = text.size();
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if (!needsEscape(c, escapeSlash)) continue;
        const bool shortForm = c == '"' || c == '\\' || c == '/' || c == '\b' || c == '\f' ||
                               c == '\n' || c == '\r' || c == '\t';
        size += shortForm ? 1 : 5;
    }
    return size;
}

char* writeJSONEscaped(char* out, std::string_view text, JSONSlash slash) {
    const bool escapeSlash = slash == JSONSlash::escaped;
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if (needsEscape(c, escapeSlash)) {
            out += writeEscape(c, out);
        } else {
            *out++ = ch;
        }
    }
    return out;
}

}  // namespace tavrin
