#include "TAVRINMacRoutingCore/runtime/BuildManifest.hpp"

#include "TAVRINMacRoutingCore/crypto/Crypto.hpp"

#include <gtest/gtest.h>

namespace tavrin {
namespace {

const std::string kDigest(64, 'a');

BuildManifest signedManifest(const crypto::Ed25519Signer& signer) {
    BuildManifest manifest;
    manifest.files["TAVRINService"] = crypto::sha256Hex("service");
    manifest.files["TAVRINCore"] = crypto::sha256Hex("core");
    manifest.signature = *signer.sign(manifest.canonicalText());
    return manifest;
}

TEST(BuildManifest, ReadsBackWhatWasSignedAndRefusesChanges) {
    auto signer = crypto::Ed25519Signer::generate();
    ASSERT_TRUE(signer);
    const BuildManifest manifest = signedManifest(*signer);
    auto parsed = BuildManifest::parse(manifest.toJSON());
    ASSERT_TRUE(parsed) << parsed.error().localizedDescription;
    EXPECT_TRUE(parsed->verify({signer->publicKey()}));
    EXPECT_EQ(parsed->digestOf("TAVRINService"), crypto::sha256Hex("service"));
    EXPECT_EQ(parsed->digestOf("TAVRINMac"), std::nullopt);

    // Another digest, another file or another key: the signature no longer holds.
    BuildManifest changed = *parsed;
    changed.files["TAVRINCore"] = kDigest;
    EXPECT_FALSE(changed.verify({signer->publicKey()}));
    changed = *parsed;
    changed.files["extra"] = kDigest;
    EXPECT_FALSE(changed.verify({signer->publicKey()}));
    auto other = crypto::Ed25519Signer::generate();
    EXPECT_FALSE(parsed->verify({other->publicKey()}));
    EXPECT_FALSE(parsed->verify({}));
}

TEST(BuildManifest, RefusesDocumentsOfAnotherShape) {
    const std::string signature =
        "\"signature\":{\"algorithm\":\"Ed25519\",\"value\":\"" + std::string(86, 'A') + "==\"}";
    const std::string entry = "{\"path\":\"TAVRINService\",\"sha256\":\"" + kDigest + "\"}";
    const std::pair<const char*, std::string> cases[] = {
        {"not JSON", "{"},
        {"a list", "[]"},
        {"another version", "{\"formatVersion\":2,\"files\":[" + entry + "]," + signature + "}"},
        {"no files", "{\"formatVersion\":1," + signature + "}"},
        {"absolute path", "{\"formatVersion\":1,\"files\":[{\"path\":\"/bin/sh\",\"sha256\":\"" +
                              kDigest + "\"}]," + signature + "}"},
        {"climbing path", "{\"formatVersion\":1,\"files\":[{\"path\":\"../x\",\"sha256\":\"" +
                              kDigest + "\"}]," + signature + "}"},
        {"upper-case digest", "{\"formatVersion\":1,\"files\":[{\"path\":\"x\",\"sha256\":\"" +
                                  std::string(64, 'A') + "\"}]," + signature + "}"},
        {"short digest", "{\"formatVersion\":1,\"files\":[{\"path\":\"x\",\"sha256\":\"" +
                             std::string(63, 'a') + "\"}]," + signature + "}"},
        {"twice",
         "{\"formatVersion\":1,\"files\":[" + entry + "," + entry + "]," + signature + "}"},
        {"unsigned", "{\"formatVersion\":1,\"files\":[" + entry + "]}"},
    };
    for (const auto& [name, text] : cases) {
        EXPECT_FALSE(BuildManifest::parse(text)) << name;
    }
    EXPECT_TRUE(
        BuildManifest::parse("{\"formatVersion\":1,\"files\":[" + entry + "]," + signature + "}"));
}

}  // namespace
}  // namespace tavrin
