#pragma once
#include "TAVRINMacRoutingCore/common/Result.hpp"

#include <array>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tavrin::crypto {

// Errors of this block are in the domain "Crypto"; file errors keep the "File" domain.
inline constexpr std::string_view errorDomain = "Crypto";

using Sha256Digest = std::array<std::uint8_t, 32>;

Sha256Digest sha256(std::string_view bytes);
// 64 lower-case hexadecimal digits.
std::string sha256Hex(std::string_view bytes);
// The digest of a file's whole content, read in pieces (a file of any size fits).
Result<std::string> sha256HexOfFile(const std::filesystem::path& path);
// The same for an open file, from its current offset to its end; the descriptor stays open.
// When `stop` is given and becomes true, the reading ends early with an error.
Result<std::string> sha256HexOfDescriptor(int fd, const std::atomic<bool>* stop = nullptr);

std::string hexLower(std::string_view bytes);

// HMAC-SHA256 of message under key (RFC 2104).
Sha256Digest hmacSHA256(std::string_view key, std::string_view message);

// `count` bytes of the system's cryptographically secure generator; nothing when it fails.
std::optional<std::string> randomBytes(std::size_t count);

inline constexpr std::size_t ed25519PublicKeySize = 32;
inline constexpr std::size_t ed25519SignatureSize = 64;

// True only for a well-formed 32-byte key and a 64-byte signature that verifies over message.
bool ed25519Verify(std::string_view publicKey, std::string_view message,
                   std::string_view signature);

// A private key for build and test tools: signs messages and gives its raw public half.
class Ed25519Signer {
public:
    // A PEM (PKCS#8) Ed25519 private key.
    static Result<Ed25519Signer> fromPEM(std::string_view pem);
    static Result<Ed25519Signer> fromPEMFile(const std::filesystem::path& path);
    // The key of a 32-byte seed.
    static Result<Ed25519Signer> fromSeed(std::string_view seed);
    // A fresh random key, for tests.
    static Result<Ed25519Signer> generate();

    Result<std::string> sign(std::string_view message) const;
    const std::string& publicKey() const { return publicKey_; }
    Result<std::string> privateKeyPEM() const;

private:
    Ed25519Signer(std::string seed, std::string publicKey)
        : seed_(std::move(seed)), publicKey_(std::move(publicKey)) {}
    std::string seed_;
    std::string publicKey_;
};

}  // namespace tavrin::crypto
