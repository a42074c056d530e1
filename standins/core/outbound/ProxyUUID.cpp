/*
 * Maps id text to 16 bytes in two attempts: first as a hexadecimal UUID, then, for short text that
 * is not one, by hashing it into a name-based UUID. Failure in either step is an empty optional,
 * never a partly filled array.
 */
#include "standins/core/outbound/ProxyUUID.hpp"

#include <openssl/evp.h>

namespace tavrin::standins::core {

namespace {

constexpr std::size_t kLongestMappedId = 30;

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::optional<ProxyUUID> parsedUUID(std::string_view text) {
    // The 8-4-4-4-12 form, or its 32 hex digits without the dashes.
    const bool dashed = text.size() == 36 && text[8] == '-' && text[13] == '-' && text[18] == '-' &&
                        text[23] == '-';
    // A 36-byte text with a dash out of place ends here too, because only the undashed form may
    // have another length, and that is 32.
    if (!dashed && text.size() != 32) return std::nullopt;
    ProxyUUID out{};
    std::size_t byte = 0;
    for (std::size_t i = 0; i < text.size();) {
        if (dashed && (i == 8 || i == 13 || i == 18 || i == 23)) {
            ++i;
            continue;
        }
        const int high = hexValue(text[i]);
        // A digit without a partner counts as invalid. Each group between dashes has an even
        // number of digits, so a pair never straddles a dash in well-formed text.
        const int low = i + 1 < text.size() ? hexValue(text[i + 1]) : -1;
        if (high < 0 || low < 0 || byte >= out.size()) return std::nullopt;
        out[byte++] = static_cast<std::uint8_t>(high << 4 | low);
        i += 2;
    }
    if (byte != out.size()) return std::nullopt;
    return out;
}

// SHA-1 over the nil namespace and the name, cut to 16 bytes, version and variant set.
std::optional<ProxyUUID> nameBasedUUID(std::string_view name) {
    const ProxyUUID nilNamespace{};
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int length = 0;
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    if (context == nullptr) return std::nullopt;
    const bool ok = EVP_DigestInit_ex(context, EVP_sha1(), nullptr) == 1 &&
                    EVP_DigestUpdate(context, nilNamespace.data(), nilNamespace.size()) == 1 &&
                    EVP_DigestUpdate(context, name.data(), name.size()) == 1 &&
                    EVP_DigestFinal_ex(context, digest.data(), &length) == 1;
    // Freed before the result is looked at, so success and failure both release the context.
    EVP_MD_CTX_free(context);
    if (!ok || length < 16) return std::nullopt;
    ProxyUUID out{};
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = digest[i];
    // The top four bits become the version and the top two bits of byte 8 the variant; the rest of
    // the digest stays. For example, 0x3C in byte 6 becomes 0x5C, and 0xFF in byte 8 becomes 0xBF.
    out[6] = static_cast<std::uint8_t>((out[6] & 0x0f) | 0x50);
    out[8] = static_cast<std::uint8_t>((out[8] & 0x3f) | 0x80);
    return out;
}

}  // namespace

std::optional<ProxyUUID> proxyUUIDFromText(std::string_view text) {
    if (auto uuid = parsedUUID(text)) return uuid;
    // The limit lies below 32, so a mistyped UUID of 32 or 36 characters is refused instead of
    // being hashed into a different, valid-looking id.
    if (text.empty() || text.size() > kLongestMappedId) return std::nullopt;
    return nameBasedUUID(text);
}

}  // namespace tavrin::standins::core
