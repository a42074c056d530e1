#include "TAVRINMacRoutingCore/api/Ed25519PublicKey.hpp"

#include "TAVRINMacRoutingCore/crypto/Crypto.hpp"

#include <openssl/bn.h>

#include <algorithm>
#include <memory>

namespace tavrin {

namespace {

struct BNDeleter {
    void operator()(BIGNUM* value) const { BN_free(value); }
};
struct BNContextDeleter {
    void operator()(BN_CTX* value) const { BN_CTX_free(value); }
};
using BN = std::unique_ptr<BIGNUM, BNDeleter>;

BN newBN() {
    return BN(BN_new());
}

// OpenSSL takes any 32 bytes as a key, so decodability is checked here: y must be below
// p = 2^255 - 19 and x^2 = (y^2 - 1) / (d y^2 + 1) must have a root (x = 0 needs sign 0).
bool isPointEncoding(const std::array<std::uint8_t, Ed25519PublicKey::size>& raw) {
    std::array<std::uint8_t, Ed25519PublicKey::size> bigEndian{};
    std::reverse_copy(raw.begin(), raw.end(), bigEndian.begin());
    const bool sign = (bigEndian[0] & 0x80U) != 0;
    bigEndian[0] &= 0x7FU;

    std::unique_ptr<BN_CTX, BNContextDeleter> ctx(BN_CTX_new());
    BN p = newBN(), d = newBN(), y = newBN(), y2 = newBN(), u = newBN(), v = newBN(), x2 = newBN(),
       exponent = newBN(), euler = newBN(), one = newBN(), tmp = newBN();
    if (!ctx || !p || !d || !y || !y2 || !u || !v || !x2 || !exponent || !euler || !one || !tmp) {
        return false;
    }
    BIGNUM* pp = p.get();
    bool ok = BN_one(one.get()) == 1 && BN_set_bit(pp, 255) == 1 && BN_sub_word(pp, 19) == 1 &&
              // d = -121665 / 121666 mod p
              BN_set_word(tmp.get(), 121666) == 1 &&
              BN_mod_inverse(d.get(), tmp.get(), pp, ctx.get()) != nullptr &&
              BN_mul_word(d.get(), 121665) == 1 && BN_sub(d.get(), pp, d.get()) == 1 &&
              BN_mod(d.get(), d.get(), pp, ctx.get()) == 1 &&
              BN_bin2bn(bigEndian.data(), static_cast<int>(bigEndian.size()), y.get()) != nullptr;
    if (!ok || BN_cmp(y.get(), pp) >= 0) return false;

    ok = BN_mod_sqr(y2.get(), y.get(), pp, ctx.get()) == 1 &&
         BN_mod_sub(u.get(), y2.get(), one.get(), pp, ctx.get()) == 1 &&
         BN_mod_mul(v.get(), d.get(), y2.get(), pp, ctx.get()) == 1 &&
         BN_mod_add(v.get(), v.get(), one.get(), pp, ctx.get()) == 1 &&
         BN_mod_inverse(tmp.get(), v.get(), pp, ctx.get()) != nullptr &&
         BN_mod_mul(x2.get(), u.get(), tmp.get(), pp, ctx.get()) == 1;
    if (!ok) return false;
    if (BN_is_zero(x2.get())) return !sign;

    // Euler's criterion: x2^((p-1)/2) is 1 for a square.
    ok = BN_sub(exponent.get(), pp, one.get()) == 1 &&
         BN_rshift1(exponent.get(), exponent.get()) == 1 &&
         BN_mod_exp(euler.get(), x2.get(), exponent.get(), pp, ctx.get()) == 1;
    return ok && BN_is_one(euler.get());
}

}  // namespace

std::optional<Ed25519PublicKey> Ed25519PublicKey::fromRaw(std::string_view raw) {
    if (raw.size() != size) return std::nullopt;
    std::array<std::uint8_t, size> bytes{};
    std::transform(raw.begin(), raw.end(), bytes.begin(),
                   [](char c) { return static_cast<std::uint8_t>(c); });
    if (!isPointEncoding(bytes)) return std::nullopt;
    return Ed25519PublicKey(bytes);
}

bool Ed25519PublicKey::isValidSignature(std::string_view signature,
                                        std::string_view message) const {
    const std::string_view key(reinterpret_cast<const char*>(raw_.data()), raw_.size());
    return crypto::ed25519Verify(key, message, signature);
}

}  // namespace tavrin
