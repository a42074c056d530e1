#include "TAVRINMacRoutingCore/common/Base64.hpp"

#include "TAVRINMacRoutingCore/text/Text.hpp"

#include <array>

namespace tavrin::base64 {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::uint8_t kInvalid = 0xFF;

constexpr std::array<std::uint8_t, 256> makeReverseTable() {
    std::array<std::uint8_t, 256> table{};
    for (auto& entry : table) entry = kInvalid;
    for (std::uint8_t i = 0; i < 64; ++i) {
        table[static_cast<unsigned char>(kAlphabet[i])] = i;
    }
    return table;
}
constexpr auto kReverse = makeReverseTable();

template <class Bytes>
std::string encodeRange(const Bytes& bytes) {
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    const auto at = [&](std::size_t index) {
        return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[index]));
    };
    for (; i + 3 <= bytes.size(); i += 3) {
        const std::uint32_t group = (at(i) << 16) | (at(i + 1) << 8) | at(i + 2);
        out.push_back(kAlphabet[(group >> 18) & 0x3F]);
        out.push_back(kAlphabet[(group >> 12) & 0x3F]);
        out.push_back(kAlphabet[(group >> 6) & 0x3F]);
        out.push_back(kAlphabet[group & 0x3F]);
    }
    const std::size_t rest = bytes.size() - i;
    if (rest == 1) {
        const std::uint32_t group = at(i) << 16;
        out.push_back(kAlphabet[(group >> 18) & 0x3F]);
        out.push_back(kAlphabet[(group >> 12) & 0x3F]);
        out.append("==");
    } else if (rest == 2) {
        const std::uint32_t group = (at(i) << 16) | (at(i + 1) << 8);
        out.push_back(kAlphabet[(group >> 18) & 0x3F]);
        out.push_back(kAlphabet[(group >> 12) & 0x3F]);
        out.push_back(kAlphabet[(group >> 6) & 0x3F]);
        out.push_back('=');
    }
    return out;
}

template <class Out>
bool decodeInto(std::string_view text, Out& out) {
    if (text.size() % 4 != 0) return false;
    using Value = typename Out::value_type;
    // Written through a pointer: texts of megabytes are decoded here.
    out.resize(text.size() / 4 * 3);
    Value* write = out.data();
    const auto* in = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t groups = text.size() / 4;
    for (std::size_t g = 0; g < groups; ++g, in += 4) {
        std::size_t padding = 0;
        if (g + 1 == groups && in[3] == '=') padding = in[2] == '=' ? 2 : 1;
        std::uint32_t group = 0;
        if (padding == 0) {
            const std::uint32_t a = kReverse[in[0]], b = kReverse[in[1]], c = kReverse[in[2]],
                                d = kReverse[in[3]];
            // Every valid sextet is below 64; kInvalid has the two high bits set.
            if (((a | b | c | d) & 0xC0) != 0) return false;
            group = (a << 18) | (b << 12) | (c << 6) | d;
        } else {
            for (std::size_t k = 0; k < 4; ++k) {
                std::uint32_t sextet = 0;
                if (k < 4 - padding) {
                    const auto v = kReverse[in[k]];
                    if (v == kInvalid) return false;
                    sextet = v;
                }
                group = (group << 6) | sextet;
            }
        }
        // Non-canonical encodings (stray bits under the padding) are refused.
        if (padding == 2 && (group & 0xFFFF) != 0) return false;
        if (padding == 1 && (group & 0xFF) != 0) return false;
        *write++ = static_cast<Value>((group >> 16) & 0xFF);
        if (padding < 2) *write++ = static_cast<Value>((group >> 8) & 0xFF);
        if (padding < 1) *write++ = static_cast<Value>(group & 0xFF);
    }
    out.resize(static_cast<std::size_t>(write - out.data()));
    return true;
}

}  // namespace

std::string encode(std::string_view bytes) {
    return encodeRange(bytes);
}
std::string encode(const std::vector<std::uint8_t>& bytes) {
    return encodeRange(bytes);
}

std::optional<std::string> decode(std::string_view text) {
    std::string out;
    if (!decodeInto(text, out)) return std::nullopt;
    return out;
}

std::optional<std::vector<std::uint8_t>> decodeBytes(std::string_view text) {
    std::vector<std::uint8_t> out;
    if (!decodeInto(text, out)) return std::nullopt;
    return out;
}

std::string encodeURL(std::string_view bytes) {
    std::string out = encodeRange(bytes);
    while (!out.empty() && out.back() == '=') out.pop_back();
    for (char& c : out) {
        if (c == '+') c = '-';
        if (c == '/') c = '_';
    }
    return out;
}

std::optional<std::string> decodeURL(std::string_view text) {
    std::string standard(text::trimWhitespaceAndNewlines(text));
    for (char& c : standard) {
        if (c == '-') c = '+';
        if (c == '_') c = '/';
    }
    while (standard.size() % 4 != 0) standard.push_back('=');
    return decode(standard);
}

}  // namespace tavrin::base64
