/*
 * Draws random bytes from OpenSSL and spells them as hexadecimal text, or returns an empty string
 * when the draw fails.
 */
#include "TAVRINMac/runtime/RuntimeControllerSecret.hpp"

#include <openssl/rand.h>

#include <array>
#include <cstdint>

namespace tavrin {

std::string secureRuntimeControllerSecret() {
    std::array<std::uint8_t, 32> bytes{};
    if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) return {};
    static constexpr char hex[] = "0123456789abcdef";
    std::string secret;
    secret.reserve(bytes.size() * 2);
    for (std::uint8_t byte : bytes) {
        // High half first: 0x3f gives '3', then 'f'.
        secret += hex[byte >> 4];
        secret += hex[byte & 0xF];
    }
    return secret;
}

}  // namespace tavrin
