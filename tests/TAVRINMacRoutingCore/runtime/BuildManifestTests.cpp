/*
 * Builds a signed manifest in memory, sends it through JSON and checks that its content and
 * signature survive while changed or malformed versions are refused. Parsing and verifying are
 * separate steps: parse() judges the form of the document, verify() judges the signature against
 * the keys it is given. The tests keep them apart, editing already parsed manifests to exercise
 * the signature and hand-written JSON to exercise the form. A last test covers the reading of
 * "id=key" texts into a key list.
 */
#include "TAVRINMacRoutingCore/runtime/BuildManifest.hpp"

#include "TAVRINMacRoutingCore/common/Base64.hpp"
#include "TAVRINMacRoutingCore/crypto/Crypto.hpp"

#include <gtest/gtest.h>

namespace tavrin {
namespace {

const std::string kDigest(64, 'a');

BuildManifest signedManifest(const crypto::Ed25519Signer& signer) {
    BuildManifest manifest;
    manifest.identity = {"com.tavrin.macos", "1.4.0", "140", "TAVRINMac"};
    manifest.keyId = "TAVRINTEST";
    manifest.addExecutable("TAVRINService", crypto::sha256Hex("service"), 7);
    manifest.addExecutable("TAVRINCore", crypto::sha256Hex("core"), 4);
    manifest.entries["bin"] = BuildManifest::Entry::directory(0755);
    manifest.entries["share/tavrin/web/current"] = BuildManifest::Entry::link("../web");
    // Has to stay the last assignment: the signature covers the canonical text of the fields as
    // they are now, so anything signed that is set afterwards would make verify() fail.
    manifest.signature = *signer.sign(manifest.canonicalText());
    return manifest;
}

TEST(BuildManifest, ReadsBackWhatWasSignedAndRefusesChanges) {
    auto signer = crypto::Ed25519Signer::generate();
    ASSERT_TRUE(signer);
    const BuildManifest manifest = signedManifest(*signer);
    auto parsed = BuildManifest::parse(manifest.toJSON());
    ASSERT_TRUE(parsed) << parsed.error().localizedDescription;
    EXPECT_EQ(parsed->entries, manifest.entries);
    EXPECT_EQ(parsed->identity, manifest.identity);
    EXPECT_TRUE(parsed->verify(std::vector<std::string>{signer->publicKey()}));
    EXPECT_EQ(parsed->executableDigest("TAVRINService"), crypto::sha256Hex("service"));
    EXPECT_EQ(parsed->digestOf("bin/TAVRINService"), crypto::sha256Hex("service"));
    // The identity names this executable, but no entry was added for it, so there is no digest to
    // return. The "bin" entry below exists but is a directory, which has none either.
    EXPECT_EQ(parsed->executableDigest("TAVRINMac"), std::nullopt);
    EXPECT_EQ(parsed->digestOf("bin"), std::nullopt);

    // Any signed field changed: the signature no longer holds.
    const std::vector<std::pair<const char*, std::function<void(BuildManifest&)>>> edits = {
        {"digest", [](BuildManifest& m) { m.addExecutable("TAVRINCore", kDigest, 4); }},
        {"extra file", [](BuildManifest& m) { m.addExecutable("extra", kDigest); }},
        {"mode", [](BuildManifest& m) { m.entries["bin"].mode = 0777; }},
        {"size", [](BuildManifest& m) { m.entries["bin/TAVRINCore"].size = 5; }},
        {"link target",
         [](BuildManifest& m) { m.entries["share/tavrin/web/current"].target = "x"; }},
        {"version", [](BuildManifest& m) { m.identity.version = "9.9.9"; }},
        {"build", [](BuildManifest& m) { m.identity.build = "141"; }},
        {"key id", [](BuildManifest& m) { m.keyId = "OTHERKEY01"; }},
    };
    for (const auto& [what, edit] : edits) {
        // Each edit gets a fresh copy, so a refusal can only come from that one change. Working on
        // the struct also bypasses parse(), which might reject the edit for its form.
        BuildManifest changed = *parsed;
        edit(changed);
        EXPECT_FALSE(changed.verify(std::vector<std::string>{signer->publicKey()})) << what;
    }
    auto other = crypto::Ed25519Signer::generate();
    EXPECT_FALSE(parsed->verify(std::vector<std::string>{other->publicKey()}));
    EXPECT_FALSE(parsed->verify(std::vector<std::string>{}));

    // With ids, only a key of the manifest's own id counts.
    EXPECT_TRUE(
        parsed->verify(std::vector<ManifestTrustedKey>{{"TAVRINTEST", signer->publicKey()}}));
    EXPECT_FALSE(
        parsed->verify(std::vector<ManifestTrustedKey>{{"OTHERKEY01", signer->publicKey()}}));
    // Two keys may share an id: the first one does not fit, and verify() must go on to the second
    // instead of stopping at the first match by id.
    EXPECT_TRUE(parsed->verify(std::vector<ManifestTrustedKey>{
        {"TAVRINTEST", other->publicKey()}, {"TAVRINTEST", signer->publicKey()}}));
}

TEST(BuildManifest, RefusesDocumentsOfAnotherShape) {
    // 86 characters and two padding signs are the Base64 length of 64 bytes, the size of an
    // Ed25519 signature, so it has the right form without having been made by a key.
    const std::string signature =
        "\"signature\":{\"algorithm\":\"Ed25519\",\"value\":\"" + std::string(86, 'A') + "==\"}";
    const std::string head =
        "{\"formatVersion\":2,\"identity\":{\"bundleIdentifier\":\"com.tavrin.macos\","
        "\"version\":\"1\",\"build\":\"1\",\"executable\":\"TAVRINMac\"},\"keyId\":\"TAVRINTEST\",";
    // The defaults give a valid entry, so a case overrides just the part it wants to break.
    const auto file = [](const std::string& path, const std::string& digest = kDigest,
                         const std::string& mode = "0755") {
        return "{\"path\":\"" + path + "\",\"type\":\"file\",\"mode\":\"" + mode +
               "\",\"size\":3,\"sha256\":\"" + digest + "\"}";
    };
    const auto with = [&](const std::string& entries) {
        return head + "\"entries\":[" + entries + "]," + signature + "}";
    };
    // The doubled backslashes leave JSON escapes in the text, so the parser sees a real line break
    // or tab in the path. 493 is 0755 in decimal: the right value, refused because the mode must
    // be an octal string. In "0855" the 8 is no octal digit.
    const std::pair<const char*, std::string> cases[] = {
        {"not JSON", "{"},
        {"a list", "[]"},
        {"the old format",
         "{\"formatVersion\":1,\"files\":[{\"path\":\"TAVRINCore\",\"sha256\":\"" + kDigest +
             "\"}]," + signature + "}"},
        {"no identity",
         "{\"formatVersion\":2,\"keyId\":\"TAVRINTEST\",\"entries\":[]," + signature + "}"},
        {"no entries", head + signature + "}"},
        {"absolute path", with(file("/bin/sh"))},
        {"climbing path", with(file("bin/../etc/passwd"))},
        {"empty piece", with(file("bin//TAVRINCore"))},
        {"outside the tree's folders", with(file("lib/libx.so"))},
        {"the manifest itself", with(file("bin/tavrin-manifest.json"))},
        {"a line break in a path", with(file("bin/a\\nb"))},
        {"a tab in a path", with(file("bin/a\\tb"))},
        {"upper-case digest", with(file("bin/x", std::string(64, 'A')))},
        {"short digest", with(file("bin/x", std::string(63, 'a')))},
        {"mode not octal", with(file("bin/x", kDigest, "0855"))},
        {"mode as a number", with("{\"path\":\"bin/x\",\"type\":\"directory\",\"mode\":493}")},
        {"unknown type", with("{\"path\":\"bin/x\",\"type\":\"fifo\",\"mode\":\"0644\"}")},
        {"link without target", with("{\"path\":\"bin/x\",\"type\":\"link\"}")},
        {"negative size",
         with("{\"path\":\"bin/x\",\"type\":\"file\",\"mode\":\"0644\",\"size\":-1,"
              "\"sha256\":\"" +
              kDigest + "\"}")},
        {"twice", with(file("bin/x") + "," + file("bin/x"))},
        {"unsigned", head + "\"entries\":[" + file("bin/x") + "]}"},
    };
    for (const auto& [name, text] : cases) {
        EXPECT_FALSE(BuildManifest::parse(text)) << name;
    }
    // The counterpart to the refusals: the same template with two different paths, one with a
    // space, is accepted, which shows that the shared head and signature are not what fails above.
    EXPECT_TRUE(BuildManifest::parse(with(file("bin/x") + "," + file("share/tavrin/web/a b"))));
}

TEST(ManifestKeyList, KeepsOnlyWellFormedIdsAndKeys) {
    // 32 bytes encode to 44 characters ending in "=", so an item holds a second "=" and must be
    // split at the first.
    const std::string key = base64::encode(std::string(32, '\x01'));
    // Dropped are the lower-case id, the short id, the key that decodes to 3 bytes and the item
    // without "=". Bad items do not spoil the rest, and the order is kept.
    const auto keys =
        parseManifestKeyList({"TAVRINDEV1=" + key, "tavrindev1=" + key, "SHORT=" + key,
                              "TAVRINDEV2=AAAA", "TAVRINDEV3", "TAVRINDEV4=" + key});
    ASSERT_EQ(keys.size(), 2u);
    EXPECT_EQ(keys[0].keyId, "TAVRINDEV1");
    EXPECT_EQ(keys[0].publicKey, std::string(32, '\x01'));
    EXPECT_EQ(keys[1].keyId, "TAVRINDEV4");
}

}  // namespace
}  // namespace tavrin
