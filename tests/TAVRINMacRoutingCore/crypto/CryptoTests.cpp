#include "TAVRINMacRoutingCore/crypto/Crypto.hpp"
#include "support/TempDir.hpp"

#include <gtest/gtest.h>

namespace tavrin::crypto {
namespace {

TEST(Sha256, KnownDigestsOfBytesAndOfFiles) {
    EXPECT_EQ(sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    testing::TempDir dir;
    // Larger than one read, so the pieces are chained.
    const std::string big(200000, 'q');
    testing::writeFile(dir / "big", big);
    auto fromFile = sha256HexOfFile(dir / "big");
    ASSERT_TRUE(fromFile);
    EXPECT_EQ(*fromFile, sha256Hex(big));
    auto missing = sha256HexOfFile(dir / "absent");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().domain, "File");
}

TEST(Ed25519, SignaturesVerifyOnlyForTheirMessageAndKey) {
    auto signer = Ed25519Signer::generate();
    ASSERT_TRUE(signer);
    auto other = Ed25519Signer::generate();
    ASSERT_TRUE(other);
    auto signature = signer->sign("the manifest");
    ASSERT_TRUE(signature);
    EXPECT_TRUE(ed25519Verify(signer->publicKey(), "the manifest", *signature));
    EXPECT_FALSE(ed25519Verify(signer->publicKey(), "the manifesT", *signature));
    EXPECT_FALSE(ed25519Verify(other->publicKey(), "the manifest", *signature));
    EXPECT_FALSE(ed25519Verify(signer->publicKey().substr(1), "the manifest", *signature));
    EXPECT_FALSE(ed25519Verify(signer->publicKey(), "the manifest", signature->substr(1)));

    // A key written out and read back signs the same.
    auto pem = signer->privateKeyPEM();
    ASSERT_TRUE(pem);
    auto reread = Ed25519Signer::fromPEM(*pem);
    ASSERT_TRUE(reread);
    EXPECT_EQ(reread->publicKey(), signer->publicKey());
    EXPECT_FALSE(Ed25519Signer::fromPEM("not a key"));
}

std::string unhex(std::string_view hex) {
    std::string out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
        out.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
    }
    return out;
}

// RFC 8032 section 7.1, tests 1 and 2: the seed gives the public key, the signature is the
// deterministic one, and it verifies.
TEST(Ed25519, SignerReproducesTheRFC8032Vectors) {
    struct Vector {
        const char* seed;
        const char* publicKey;
        const char* message;
        const char* signature;
    };
    const Vector vectors[] = {
        {"9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
         "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
         "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e3970"
         "1cf9b46bd25bf5f0595bbe24655141438e7a100b"},
        {"4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
         "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
         "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f36"
         "13d0f11d8c387b2eaeb4302aeeb00d291612bb0c00"},
    };
    for (const auto& v : vectors) {
        auto signer = Ed25519Signer::fromSeed(unhex(v.seed));
        ASSERT_TRUE(signer);
        EXPECT_EQ(hexLower(signer->publicKey()), v.publicKey);
        auto signature = signer->sign(unhex(v.message));
        ASSERT_TRUE(signature);
        EXPECT_EQ(hexLower(*signature), v.signature);
        EXPECT_TRUE(ed25519Verify(signer->publicKey(), unhex(v.message), *signature));
    }
}

// RFC 4231 test cases 1 and 2.
TEST(HmacSHA256, MatchesTheRFC4231Vectors) {
    const auto hex = [](const Sha256Digest& d) {
        return hexLower({reinterpret_cast<const char*>(d.data()), d.size()});
    };
    EXPECT_EQ(hex(hmacSHA256(std::string(20, '\x0b'), "Hi There")),
              "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7");
    EXPECT_EQ(hex(hmacSHA256("Jefe", "what do ya want for nothing?")),
              "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
}

}  // namespace
}  // namespace tavrin::crypto
