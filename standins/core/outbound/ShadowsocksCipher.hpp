#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tavrin::standins::core {

// One of the AEAD methods: its key (and salt) size; nonces are 12 bytes, tags 16.
struct ShadowsocksMethod {
    std::string name;
    std::size_t keySize = 0;
};

inline constexpr std::size_t kShadowsocksTagSize = 16;
// The most payload one chunk may carry; servers treat a larger length as a bad key.
inline constexpr std::size_t kShadowsocksMaxChunk = 0x3FFF;

// The method of a cipher name as the configuration writes it, lower-cased; nothing for the
// stream ciphers, the 2022 methods and unknown names.
std::optional<ShadowsocksMethod> shadowsocksMethod(std::string_view cipher);

// EVP_BytesToKey with MD5, no salt, one round, cut to the key size.
std::string shadowsocksMasterKey(std::string_view password, std::size_t keySize);

// One direction of an AEAD stream: the subkey from the master key and that direction's salt,
// and the little-endian nonce counter that every seal or open advances.
class ShadowsocksAEAD {
public:
    ShadowsocksAEAD(const ShadowsocksMethod& method, std::string_view masterKey,
                    std::string_view salt);
    ~ShadowsocksAEAD();
    ShadowsocksAEAD(const ShadowsocksAEAD&) = delete;
    ShadowsocksAEAD& operator=(const ShadowsocksAEAD&) = delete;

    bool valid() const;
    // Appends the ciphertext and its tag to `out`.
    bool seal(std::string_view plain, std::string& out);
    // Opens ciphertext followed by its tag; false when the tag does not match.
    bool open(std::string_view sealed, std::string& out);

private:
    struct State;
    std::unique_ptr<State> state_;
};

// The client's half of a TCP stream: the salt first, then length and payload chunks.
class ShadowsocksEncoder {
public:
    ShadowsocksEncoder(const ShadowsocksMethod& method, std::string_view masterKey);
    bool valid() const { return aead_.valid(); }
    // The bytes to send for `plain`, the salt before the first of them.
    std::string encode(std::string_view plain);

private:
    std::string salt_;
    ShadowsocksAEAD aead_;
    bool saltSent_ = false;
};

// The server's half: takes bytes as they arrive and gives back the payload of every complete
// chunk. Once a tag fails, the stream is broken for good.
class ShadowsocksDecoder {
public:
    ShadowsocksDecoder(const ShadowsocksMethod& method, std::string masterKey);
    // False once the stream is broken.
    bool feed(std::string_view bytes, std::string& plain);
    bool broken() const { return broken_; }

private:
    ShadowsocksMethod method_;
    std::string masterKey_;
    std::unique_ptr<ShadowsocksAEAD> aead_;
    std::string pending_;
    std::optional<std::size_t> payloadLength_;
    bool broken_ = false;
};

}  // namespace tavrin::standins::core
