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

}  // namespace
}  // namespace tavrin::crypto
