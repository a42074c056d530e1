/*
 * Hashes, authenticates, signs and verifies bytes in memory or in files by way of OpenSSL. A
 * file's digest runs from sha256HexOfFile(), which owns the descriptor, to
 * sha256HexOfDescriptor(), which reads it piece by piece. Every way to make an Ed25519Signer ends
 * in fromSeed(), where the public half is derived from the seed, so the two stored strings match.
 * The signer keeps no OpenSSL key: sign() and privateKeyPEM() rebuild one from the seed on each
 * call.
 */
#include "TAVRINMacRoutingCore/crypto/Crypto.hpp"

#include "TAVRINMacRoutingCore/files/AtomicFileWriter.hpp"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/pem.h>
#include <openssl/rand.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

namespace tavrin::crypto {
namespace {

// The three deleters let unique_ptr give OpenSSL's objects back through OpenSSL's own free
// functions, also on an early return.
struct PKeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct MDContextFree {
    void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};
struct BIOFree {
    void operator()(BIO* bio) const { BIO_free(bio); }
};
using PKey = std::unique_ptr<EVP_PKEY, PKeyFree>;
using MDContext = std::unique_ptr<EVP_MD_CTX, MDContextFree>;

// The code is 1 for each failure made here, so callers tell these failures apart by text, and from
// file errors by domain.
Error cryptoError(std::string_view what) {
    return Error(std::string(errorDomain), 1, std::string(what));
}

// OpenSSL takes unsigned bytes. Nothing is copied, so the pointer is good only as long as the
// viewed text.
const unsigned char* bytesOf(std::string_view s) {
    return reinterpret_cast<const unsigned char*>(s.data());
}

Result<std::string> rawPublicKey(EVP_PKEY* key) {
    std::string raw(ed25519PublicKeySize, '\0');
    // The length goes in as the room in the buffer and comes back as the bytes written, hence the
    // second check against the key size.
    std::size_t length = raw.size();
    if (EVP_PKEY_get_raw_public_key(key, reinterpret_cast<unsigned char*>(raw.data()), &length) !=
            1 ||
        length != ed25519PublicKeySize)
        return cryptoError("the public key cannot be read");
    return raw;
}

}  // namespace

Sha256Digest sha256(std::string_view bytes) {
    // The digest fetched once and a context per thread: for short texts a fetch and a new
    // context each time cost more than the hashing.
    static EVP_MD* const md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    // A context carries the running state of one hash, so threads cannot share it. The init call
    // below starts it afresh, whatever the previous digest left in it.
    thread_local const MDContext context(EVP_MD_CTX_new());
    Sha256Digest digest{};
    unsigned int length = 0;
    if (md != nullptr && context && EVP_DigestInit_ex2(context.get(), md, nullptr) == 1 &&
        EVP_DigestUpdate(context.get(), bytes.data(), bytes.size()) == 1 &&
        EVP_DigestFinal_ex(context.get(), digest.data(), &length) == 1) {
        return digest;
    }
    // SHA-256 of bytes in memory cannot fail short of an allocation failure in OpenSSL.
    EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, EVP_sha256(), nullptr);
    return digest;
}

// The high half of a byte comes first: 0xAF gives 0xAF >> 4 = 10, "a", then 0xAF & 0x0f = 15, "f".
std::string hexLower(std::string_view bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (const char c : bytes) {
        // A plain char may be signed: without the cast 0xAF would be -81, and the shift would give
        // a negative index into digits.
        const auto b = static_cast<unsigned char>(c);
        out.push_back(digits[b >> 4]);
        out.push_back(digits[b & 0x0f]);
    }
    return out;
}

Sha256Digest hmacSHA256(std::string_view key, std::string_view message) {
    Sha256Digest digest{};
    unsigned int length = 0;
    HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), bytesOf(message), message.size(),
         digest.data(), &length);
    return digest;
}

std::optional<std::string> randomBytes(std::size_t count) {
    std::string bytes(count, '\0');
    // A count of zero skips the generator and gives an empty string, which is a success and not
    // the nullopt of a failure.
    if (count > 0 &&
        RAND_bytes(reinterpret_cast<unsigned char*>(bytes.data()), static_cast<int>(count)) != 1)
        return std::nullopt;
    return bytes;
}

std::string sha256Hex(std::string_view bytes) {
    const Sha256Digest digest = sha256(bytes);
    return hexLower({reinterpret_cast<const char*>(digest.data()), digest.size()});
}

Result<std::string> sha256HexOfFile(const std::filesystem::path& path) {
    // O_CLOEXEC keeps the descriptor from leaking into a program started by another thread during
    // the read.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return files::fileError(errno, "open", path);
    auto digest = sha256HexOfDescriptor(fd);
    ::close(fd);
    // The descriptor reader knows no path, so its file errors are made again with the same code
    // and the real path. Errors of the crypto domain pass through unchanged.
    if (!digest && digest.error().domain == files::fileErrorDomain)
        return files::fileError(static_cast<int>(digest.error().code), "read", path);
    return digest;
}

Result<std::string> sha256HexOfDescriptor(int fd, const std::atomic<bool>* stop) {
    MDContext context(EVP_MD_CTX_new());
    if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1)
        return cryptoError("SHA-256 is not available");
    // One buffer of 65536 bytes serves the whole read, so memory use does not grow with the file.
    char buffer[1 << 16];
    for (;;) {
        // The flag is looked at before each read, so one piece at most is still read after it is
        // set. Relaxed order is enough because the flag guards no other data.
        if (stop && stop->load(std::memory_order_relaxed)) return cryptoError("SHA-256 stopped");
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0) {
            // A signal that interrupts the read is no failure: the same piece is asked for again.
            if (errno == EINTR) continue;
            return files::fileError(errno, "read", "/proc/self/fd/" + std::to_string(fd));
        }
        if (n == 0) break;
        EVP_DigestUpdate(context.get(), buffer, static_cast<std::size_t>(n));
    }
    Sha256Digest digest{};
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(context.get(), digest.data(), &length) != 1)
        return cryptoError("SHA-256 failed");
    return hexLower({reinterpret_cast<const char*>(digest.data()), digest.size()});
}

bool ed25519Verify(std::string_view publicKey, std::string_view message,
                   std::string_view signature) {
    if (publicKey.size() != ed25519PublicKeySize || signature.size() != ed25519SignatureSize)
        return false;
    // The sizes were checked first, so the key is built from exactly 32 bytes and a wrong length
    // never reaches OpenSSL.
    PKey key(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, bytesOf(publicKey),
                                         publicKey.size()));
    if (!key) return false;
    MDContext context(EVP_MD_CTX_new());
    // No digest is named because Ed25519 does its own hashing; naming one would make the init
    // fail.
    if (!context || EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, key.get()) != 1)
        return false;
    // The call gives 0 for a signature that does not match and may give a negative value for other
    // failures, so the result must be compared with 1 and not just tested for non-zero.
    return EVP_DigestVerify(context.get(), bytesOf(signature), signature.size(), bytesOf(message),
                            message.size()) == 1;
}

Result<Ed25519Signer> Ed25519Signer::fromSeed(std::string_view seed) {
    if (seed.size() != 32) return cryptoError("an Ed25519 seed has 32 bytes");
    PKey key(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, bytesOf(seed), seed.size()));
    if (!key) return cryptoError("the private key cannot be made");
    auto publicKey = rawPublicKey(key.get());
    if (!publicKey) return publicKey.takeError();
    return Ed25519Signer(std::string(seed), std::move(*publicKey));
}

Result<Ed25519Signer> Ed25519Signer::fromPEM(std::string_view pem) {
    // The BIO reads straight from the caller's text without a copy, which holds because it is gone
    // before this function returns.
    std::unique_ptr<BIO, BIOFree> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    if (!bio) return cryptoError("out of memory");
    PKey key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
    // The PEM reader accepts other key types too, such as RSA, so the type is checked before the
    // raw bytes are taken.
    if (!key || EVP_PKEY_get_id(key.get()) != EVP_PKEY_ED25519)
        return cryptoError("not an Ed25519 private key in PEM form");
    // For Ed25519 the raw private key is the 32-byte seed itself, which is why fromSeed() can
    // rebuild the same key from it.
    std::string seed(32, '\0');
    std::size_t length = seed.size();
    if (EVP_PKEY_get_raw_private_key(key.get(), reinterpret_cast<unsigned char*>(seed.data()),
                                     &length) != 1 ||
        length != seed.size())
        return cryptoError("the private key cannot be read");
    return fromSeed(seed);
}

Result<Ed25519Signer> Ed25519Signer::fromPEMFile(const std::filesystem::path& path) {
    auto pem = files::readFile(path);
    if (!pem) return pem.takeError();
    return fromPEM(*pem);
}

Result<Ed25519Signer> Ed25519Signer::generate() {
    EVP_PKEY* raw = nullptr;
    std::unique_ptr<EVP_PKEY_CTX, void (*)(EVP_PKEY_CTX*)> context(
        EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr), &EVP_PKEY_CTX_free);
    if (!context || EVP_PKEY_keygen_init(context.get()) != 1 ||
        EVP_PKEY_keygen(context.get(), &raw) != 1)
        return cryptoError("no key could be generated");
    // From here the generated key has an owner, and the returns below free it.
    PKey key(raw);
    std::string seed(32, '\0');
    std::size_t length = seed.size();
    if (EVP_PKEY_get_raw_private_key(key.get(), reinterpret_cast<unsigned char*>(seed.data()),
                                     &length) != 1)
        return cryptoError("the private key cannot be read");
    return fromSeed(seed);
}

Result<std::string> Ed25519Signer::sign(std::string_view message) const {
    PKey key(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, bytesOf(seed_), seed_.size()));
    MDContext context(EVP_MD_CTX_new());
    if (!key || !context ||
        EVP_DigestSignInit(context.get(), nullptr, nullptr, nullptr, key.get()) != 1)
        return cryptoError("signing is not available");
    std::string signature(ed25519SignatureSize, '\0');
    std::size_t length = signature.size();
    // Ed25519 signs in one call over the whole message; OpenSSL has no piecewise update for it, so
    // the message must be in memory.
    if (EVP_DigestSign(context.get(), reinterpret_cast<unsigned char*>(signature.data()), &length,
                       bytesOf(message), message.size()) != 1 ||
        length != ed25519SignatureSize)
        return cryptoError("signing failed");
    return signature;
}

Result<std::string> Ed25519Signer::privateKeyPEM() const {
    PKey key(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, bytesOf(seed_), seed_.size()));
    std::unique_ptr<BIO, BIOFree> bio(BIO_new(BIO_s_mem()));
    if (!key || !bio ||
        PEM_write_bio_PrivateKey(bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1)
        return cryptoError("the private key cannot be written");
    char* data = nullptr;
    // The pointer leads into the BIO's own buffer, which has no closing zero byte and dies with
    // the BIO, so the text is copied out by its size.
    const long size = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<std::size_t>(size));
}

}  // namespace tavrin::crypto
