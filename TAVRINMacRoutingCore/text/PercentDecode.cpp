/*
 * Turns %XX escapes into bytes in one pass and copies the rest unchanged, so %41+ gives A+.
 */
#include "TAVRINMacRoutingCore/text/PercentDecode.hpp"

namespace tavrin::text {

namespace {

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

std::optional<std::string> percentDecode(std::string_view piece) {
    std::string out;
    out.reserve(piece.size());
    for (std::size_t i = 0; i < piece.size(); ++i) {
        if (piece[i] != '%') {
            out.push_back(piece[i]);
            continue;
        }
        // Both digits must lie inside the piece: in a%4 the % is at 1, and 1 + 2 >= 3 rejects it.
        if (i + 2 >= piece.size()) return std::nullopt;
        const int high = hexValue(piece[i + 1]);
        const int low = hexValue(piece[i + 2]);
        if (high < 0 || low < 0) return std::nullopt;
        out.push_back(static_cast<char>(high * 16 + low));
        i += 2;
    }
    return out;
}

}  // namespace tavrin::text
