#pragma once
#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace tavrin {

// A raw 32-byte Ed25519 public key that decodes to a curve point (RFC 8032, 5.1.3).
class Ed25519PublicKey {
public:
    static constexpr std::size_t size = 32;
    static constexpr std::size_t signatureSize = 64;

    // Nothing unless `raw` is 32 bytes and a valid point encoding.
    static std::optional<Ed25519PublicKey> fromRaw(std::string_view raw);

    const std::array<std::uint8_t, size>& rawRepresentation() const { return raw_; }

    // Pure Ed25519 (no pre-hashing) over `message`.
    bool isValidSignature(std::string_view signature, std::string_view message) const;

    friend bool operator==(const Ed25519PublicKey&, const Ed25519PublicKey&) = default;

private:
    explicit Ed25519PublicKey(const std::array<std::uint8_t, size>& raw) : raw_(raw) {}
    std::array<std::uint8_t, size> raw_{};
};

}  // namespace tavrin
