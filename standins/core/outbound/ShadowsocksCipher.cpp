/*
 * Encrypts and decrypts Shadowsocks AEAD streams over OpenSSL. A password is stretched into a
 * master key, and each direction derives its own subkey from that key and a salt sent at the head
 * of the stream. The encoder cuts payload into chunks, each sealed as a length followed by the
 * data; the decoder buffers arriving bytes and undoes this. Both sides must make the same sequence
 * of seal and open calls, because the nonce is a counter that is never transmitted.
 */
#include "standins/core/outbound/ShadowsocksCipher.hpp"

#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/rand.h>

#include <algorithm>
#include <array>

namespace tavrin::standins::core {

namespace {

constexpr std::size_t kNonceSize = 12;
constexpr std::string_view kSubkeyInfo = "ss-subkey";

// These names have to match the table in shadowsocksMethod. A method found there but not here
// would give a null cipher, and the AEAD built from it would report itself invalid.
const EVP_CIPHER* evpCipher(const ShadowsocksMethod& method) {
    if (method.name == "chacha20-ietf-poly1305") return EVP_chacha20_poly1305();
    if (method.name == "aes-256-gcm") return EVP_aes_256_gcm();
    if (method.name == "aes-192-gcm") return EVP_aes_192_gcm();
    if (method.name == "aes-128-gcm") return EVP_aes_128_gcm();
    return nullptr;
}

const unsigned char* bytes(std::string_view text) {
    return reinterpret_cast<const unsigned char*>(text.data());
}

// Derives a subkey of exactly the requested length. Any failed step gives an empty string, which
// the AEAD constructor takes as a reason to stay invalid.
std::string hkdfSHA1(std::string_view key, std::string_view salt, std::size_t length) {
    std::string out(length, '\0');
    EVP_PKEY_CTX* context = EVP_PKEY_CTX_new_id(EVP_PKEY_HKDF, nullptr);
    std::size_t outLength = length;
    const bool ok =
        context && EVP_PKEY_derive_init(context) > 0 &&
        EVP_PKEY_CTX_set_hkdf_md(context, EVP_sha1()) > 0 &&
        EVP_PKEY_CTX_set1_hkdf_salt(context, bytes(salt), static_cast<int>(salt.size())) > 0 &&
        EVP_PKEY_CTX_set1_hkdf_key(context, bytes(key), static_cast<int>(key.size())) > 0 &&
        EVP_PKEY_CTX_add1_hkdf_info(context, bytes(kSubkeyInfo),
                                    static_cast<int>(kSubkeyInfo.size())) > 0 &&
        EVP_PKEY_derive(context, reinterpret_cast<unsigned char*>(out.data()), &outLength) > 0 &&
        outLength == length;
    // Freeing a null context is allowed, so a failed allocation needs no branch of its own.
    EVP_PKEY_CTX_free(context);
    return ok ? out : std::string();
}

}  // namespace

std::optional<ShadowsocksMethod> shadowsocksMethod(std::string_view cipher) {
    static const std::array<ShadowsocksMethod, 4> methods{{{"chacha20-ietf-poly1305", 32},
                                                           {"aes-256-gcm", 32},
                                                           {"aes-192-gcm", 24},
                                                           {"aes-128-gcm", 16}}};
    for (const auto& method : methods) {
        if (method.name == cipher) return method;
    }
    return std::nullopt;
}

// Each round hashes the previous digest followed by the password and adds 16 bytes. A 32-byte key
// takes two rounds, MD5(password) and then MD5(first digest + password); a 24-byte key also takes
// two, and the last 8 bytes are cut off.
std::string shadowsocksMasterKey(std::string_view password, std::size_t keySize) {
    std::string key;
    std::string previous;
    while (key.size() < keySize) {
        const std::string input = previous + std::string(password);
        std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
        unsigned int length = 0;
        if (EVP_Digest(input.data(), input.size(), digest.data(), &length, EVP_md5(), nullptr) !=
            1) {
            return {};
        }
        previous.assign(reinterpret_cast<const char*>(digest.data()), length);
        key += previous;
    }
    key.resize(keySize);
    return key;
}

// Both contexts share one nonce, so an object has to serve a single direction: mixing seal and
// open on it would move the counter out of step with the peer.
struct ShadowsocksAEAD::State {
    EVP_CIPHER_CTX* encrypt = nullptr;
    EVP_CIPHER_CTX* decrypt = nullptr;
    std::array<unsigned char, kNonceSize> nonce{};

    ~State() {
        EVP_CIPHER_CTX_free(encrypt);
        EVP_CIPHER_CTX_free(decrypt);
    }
    // Adds one with carry from the first byte upwards: FF 00 becomes 00 01. The loop stops at the
    // first byte that does not wrap to zero.
    void advance() {
        for (auto& byte : nonce) {
            if (++byte != 0) break;
        }
    }
};

// Cannot report failure itself: any failed step leaves state_ null, which valid() shows and which
// makes seal and open return false.
ShadowsocksAEAD::ShadowsocksAEAD(const ShadowsocksMethod& method, std::string_view masterKey,
                                 std::string_view salt) {
    const EVP_CIPHER* cipher = evpCipher(method);
    const std::string subkey = hkdfSHA1(masterKey, salt, method.keySize);
    if (!cipher || subkey.empty()) return;
    auto state = std::make_unique<State>();
    state->encrypt = EVP_CIPHER_CTX_new();
    state->decrypt = EVP_CIPHER_CTX_new();
    const auto* key = bytes(subkey);
    // The order matters: the cipher is chosen first, then the nonce length, then the key. No nonce
    // is given here, since seal and open set a fresh one for each message while the key stays.
    const bool ok =
        state->encrypt && state->decrypt &&
        EVP_EncryptInit_ex(state->encrypt, cipher, nullptr, nullptr, nullptr) == 1 &&
        EVP_CIPHER_CTX_ctrl(state->encrypt, EVP_CTRL_AEAD_SET_IVLEN, kNonceSize, nullptr) == 1 &&
        EVP_EncryptInit_ex(state->encrypt, nullptr, nullptr, key, nullptr) == 1 &&
        EVP_DecryptInit_ex(state->decrypt, cipher, nullptr, nullptr, nullptr) == 1 &&
        EVP_CIPHER_CTX_ctrl(state->decrypt, EVP_CTRL_AEAD_SET_IVLEN, kNonceSize, nullptr) == 1 &&
        EVP_DecryptInit_ex(state->decrypt, nullptr, nullptr, key, nullptr) == 1;
    if (ok) state_ = std::move(state);
}

ShadowsocksAEAD::~ShadowsocksAEAD() = default;

bool ShadowsocksAEAD::valid() const {
    return state_ != nullptr;
}

bool ShadowsocksAEAD::seal(std::string_view plain, std::string& out) {
    if (!state_) return false;
    const std::size_t start = out.size();
    // Grown before the pointer is taken, because resizing may move the buffer. For the same reason
    // `plain` must not be a view into `out`.
    out.resize(start + plain.size() + kShadowsocksTagSize);
    auto* target = reinterpret_cast<unsigned char*>(out.data() + start);
    int length = 0;
    int finalLength = 0;
    // Null cipher and key keep those set by the constructor; only the nonce changes. The tag can
    // be read only after the final step, and it goes right behind the ciphertext.
    const bool ok =
        EVP_EncryptInit_ex(state_->encrypt, nullptr, nullptr, nullptr, state_->nonce.data()) == 1 &&
        EVP_EncryptUpdate(state_->encrypt, target, &length, bytes(plain),
                          static_cast<int>(plain.size())) == 1 &&
        EVP_EncryptFinal_ex(state_->encrypt, target + length, &finalLength) == 1 &&
        EVP_CIPHER_CTX_ctrl(state_->encrypt, EVP_CTRL_AEAD_GET_TAG, kShadowsocksTagSize,
                            target + plain.size()) == 1;
    // Advances on failure as well, so no nonce is used twice with the same key. `out` then shrinks
    // back to what the caller passed in.
    state_->advance();
    if (!ok) out.resize(start);
    return ok;
}

// Input shorter than a tag is refused before the nonce moves; any later failure has already used
// up a nonce.
bool ShadowsocksAEAD::open(std::string_view sealed, std::string& out) {
    if (!state_ || sealed.size() < kShadowsocksTagSize) return false;
    const std::size_t plainSize = sealed.size() - kShadowsocksTagSize;
    const std::size_t start = out.size();
    out.resize(start + plainSize);
    auto* target = reinterpret_cast<unsigned char*>(out.data() + start);
    std::array<unsigned char, kShadowsocksTagSize> tag{};
    std::copy_n(bytes(sealed) + plainSize, kShadowsocksTagSize, tag.begin());
    int length = 0;
    int finalLength = 0;
    // The expected tag has to be set before the final step, which is where it is compared.
    const bool ok =
        EVP_DecryptInit_ex(state_->decrypt, nullptr, nullptr, nullptr, state_->nonce.data()) == 1 &&
        EVP_DecryptUpdate(state_->decrypt, target, &length, bytes(sealed),
                          static_cast<int>(plainSize)) == 1 &&
        EVP_CIPHER_CTX_ctrl(state_->decrypt, EVP_CTRL_AEAD_SET_TAG, kShadowsocksTagSize,
                            tag.data()) == 1 &&
        EVP_DecryptFinal_ex(state_->decrypt, target + length, &finalLength) == 1;
    state_->advance();
    // Decryption writes plaintext before the tag has been checked, so on a mismatch those bytes
    // are removed again.
    if (!ok) out.resize(start);
    return ok;
}

namespace {

std::string randomSalt(std::size_t size) {
    std::string salt(size, '\0');
    if (RAND_bytes(reinterpret_cast<unsigned char*>(salt.data()), static_cast<int>(size)) != 1) {
        return {};
    }
    return salt;
}

}  // namespace

// The AEAD is keyed from salt_, so salt_ must stay declared ahead of aead_ in the class: members
// are initialised in declaration order, not in the order written here.
ShadowsocksEncoder::ShadowsocksEncoder(const ShadowsocksMethod& method, std::string_view masterKey)
    : salt_(randomSalt(method.keySize)), aead_(method, masterKey, salt_) {}

std::string ShadowsocksEncoder::encode(std::string_view plain) {
    std::string out;
    if (!saltSent_) {
        out = salt_;
        saltSent_ = true;
    }
    // A chunk costs two nonces, one for the length and one for the data. With a 16-byte key, a
    // first call with 20000 bytes makes chunks of 16383 and 3617 and returns 20084 bytes: the
    // salt, two 2-byte lengths, four tags and the data.
    while (!plain.empty()) {
        const std::size_t size = std::min(plain.size(), kShadowsocksMaxChunk);
        const std::array<char, 2> length{static_cast<char>(size >> 8),
                                         static_cast<char>(size & 0xFF)};
        if (!aead_.seal(std::string_view(length.data(), length.size()), out) ||
            !aead_.seal(plain.substr(0, size), out)) {
            return {};
        }
        plain.remove_prefix(size);
    }
    return out;
}

ShadowsocksDecoder::ShadowsocksDecoder(const ShadowsocksMethod& method, std::string masterKey)
    : method_(method), masterKey_(std::move(masterKey)) {}

// Accepts any split of the stream, down to single bytes, and keeps incomplete pieces for the next
// call. Payload is appended chunk by chunk, so `plain` may already hold earlier chunks when a
// later one makes the call return false.
bool ShadowsocksDecoder::feed(std::string_view bytes, std::string& plain) {
    if (broken_) return false;
    pending_.append(bytes);
    // A view into pending_, so the buffer must not change while the loop runs; consumed bytes are
    // dropped once at the end.
    std::string_view rest = pending_;
    auto fail = [this] {
        broken_ = true;
        pending_.clear();
        return false;
    };
    if (!aead_) {
        // Nothing is consumed until the whole salt is there, as the subkey cannot be derived from
        // part of it.
        if (rest.size() < method_.keySize) return true;
        aead_ =
            std::make_unique<ShadowsocksAEAD>(method_, masterKey_, rest.substr(0, method_.keySize));
        if (!aead_->valid()) return fail();
        rest.remove_prefix(method_.keySize);
    }
    for (;;) {
        // The length is remembered across calls. Opening it has advanced the nonce, so opening the
        // same bytes again while waiting for the payload would fail.
        if (!payloadLength_) {
            if (rest.size() < 2 + kShadowsocksTagSize) break;
            std::string length;
            if (!aead_->open(rest.substr(0, 2 + kShadowsocksTagSize), length)) return fail();
            const std::size_t size = (static_cast<unsigned char>(length[0]) << 8) |
                                     static_cast<unsigned char>(length[1]);
            if (size == 0 || size > kShadowsocksMaxChunk) return fail();
            payloadLength_ = size;
            rest.remove_prefix(2 + kShadowsocksTagSize);
        }
        // A length of 100 waits for 116 bytes, the data and its tag.
        const std::size_t sealedSize = *payloadLength_ + kShadowsocksTagSize;
        if (rest.size() < sealedSize) break;
        if (!aead_->open(rest.substr(0, sealedSize), plain)) return fail();
        payloadLength_.reset();
        rest.remove_prefix(sealedSize);
    }
    // What remains in the view is the tail of the buffer, so the difference in size is what was
    // consumed: of 150 bytes with 32 left, the first 118 go.
    pending_.erase(0, pending_.size() - rest.size());
    return true;
}

}  // namespace tavrin::standins::core
