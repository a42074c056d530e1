#include "TAVRINMacRoutingCore/common/UUID.hpp"

#include <openssl/rand.h>

#include <array>
#include <cstdint>
#include <random>

namespace tavrin {

std::string makeUUIDString() {
    std::array<unsigned char, 16> bytes{};
    if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
        // The generator only fails when it cannot be seeded; an identifier is still needed.
        std::random_device device;
        for (auto& byte : bytes) byte = static_cast<unsigned char>(device() & 0xFFu);
    }
    bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0Fu) | 0x40u);  // version 4
    bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3Fu) | 0x80u);  // RFC 4122 variant

    static constexpr char digits[] = "0123456789ABCDEF";
    std::string result;
    result.reserve(36);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) result.push_back('-');
        result.push_back(digits[bytes[i] >> 4]);
        result.push_back(digits[bytes[i] & 0x0Fu]);
    }
    return result;
}

}  // namespace tavrin
