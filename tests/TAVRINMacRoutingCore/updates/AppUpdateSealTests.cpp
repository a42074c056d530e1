/*
 * Tests the signed manifest that seals an installed tree, and the rules by which an unpacked
 * release may replace the running one. makeTree writes a small installation, seal signs it into
 * bin/tavrin-manifest.json, and verifyRunTimeTree compares the tree with that file; most seal
 * tests change one thing around these calls and expect a certain failure. The validation tests
 * place two sealed trees side by side and judge them together with a descriptor. The three signing
 * keys are shared by the tests, and two of them are in trust().
 */
#include "TAVRINMacRoutingCore/updates/AppUpdateSeal.hpp"

#include "TAVRINMacRoutingCore/crypto/Crypto.hpp"
#include "TAVRINMacRoutingCore/updates/AppUpdateInstaller.hpp"
#include "TAVRINMacRoutingCore/updates/AppUpdateTreeSeal.hpp"
#include "support/TempDir.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace tavrin {
namespace {

namespace fs = std::filesystem;
using testing::readFile;
using testing::writeFile;
using Kind = AppUpdateInstallerError::Kind;
using Failure = AppUpdateSealFailure;

// The key is generated at the first call and kept for the life of the process. A fresh one per
// call would make seal and trust() disagree.
const crypto::Ed25519Signer& releaseKey() {
    static const auto key = crypto::Ed25519Signer::generate().value();
    return key;
}
const crypto::Ed25519Signer& otherTeamKey() {
    static const auto key = crypto::Ed25519Signer::generate().value();
    return key;
}
// Left out of trust(), so a seal made with it must be refused whatever id it claims.
const crypto::Ed25519Signer& strangerKey() {
    static const auto key = crypto::Ed25519Signer::generate().value();
    return key;
}

// The release's key and a second trusted signer of another id.
AppUpdateTrust trust() {
    // Both keys can verify a seal, but the id named last is the one a release must carry. A seal
    // by OTHERTEAM1 is therefore intact and still fails validation with signingIdentityMismatch.
    return {{{"TAVRINTEST", releaseKey().publicKey()}, {"OTHERTEAM1", otherTeamKey().publicKey()}},
            "TAVRINTEST"};
}

// A small installation: executables, a script, the page, a folder and a link inside the tree.
void makeTree(const fs::path& root, const std::string& tag = "a") {
    // The tag goes into the programs and the page, so trees made with different tags differ in
    // content while their paths stay the same.
    fs::create_directories(root / "bin");
    fs::create_directories(root / "libexec/tavrin");
    fs::create_directories(root / "share/tavrin/web/scripts");
    // The modes are set explicitly because those of new files depend on the umask, and the seal
    // records the exact mode.
    for (const char* name : {"TAVRINMac", "TAVRINService", "TAVRINCore"}) {
        writeFile(root / "bin" / name, std::string("#!") + name + " " + tag + "\n");
        ::chmod((root / "bin" / name).c_str(), 0755);
    }
    writeFile(root / "libexec/tavrin/install-tun-helper", "#!/bin/sh\n");
    ::chmod((root / "libexec/tavrin/install-tun-helper").c_str(), 0755);
    writeFile(root / "share/tavrin/web/tesk-app.html", "<html>" + tag + "</html>");
    writeFile(root / "share/tavrin/web/scripts/app.js", "run();");
    // The target is relative to the link's own folder, so it resolves to
    // share/tavrin/web/scripts/app.js and stays inside the tree.
    fs::create_symlink("scripts/app.js", root / "share/tavrin/web/app.js");
    // Outside the tree's folders: not part of the seal.
    writeFile(root / "notes.txt", "unsealed");
}

// The defaults give a trusted 2.0.0 (200). Calling it on a tree that is already sealed replaces
// the seal, which the tests use to change identity or signer. A failure marks the test and returns
// an empty manifest.
BuildManifest seal(const fs::path& root, const std::string& version = "2.0.0",
                   const std::string& build = "200",
                   const crypto::Ed25519Signer& key = releaseKey(),
                   const std::string& keyId = "TAVRINTEST",
                   const std::string& bundle = "com.tavrin.macos") {
    auto sealed = sealRunTimeTree(root, {bundle, version, build, "TAVRINMac"}, keyId, key);
    EXPECT_TRUE(sealed) << (sealed ? "" : sealed.error().localizedDescription);
    return sealed ? *sealed : BuildManifest{};
}

// Signs an edited manifest again with the release key, as a forger holding it would.
void resign(const fs::path& root, const std::function<void(BuildManifest&)>& edit) {
    // Changes the manifest alone. A caller that adds an entry has to make the matching file or
    // link itself.
    const fs::path file = root / "bin/tavrin-manifest.json";
    auto manifest = BuildManifest::parse(readFile(file)).value();
    edit(manifest);
    // Signed after the edit, since the text is built from the manifest's fields; a signature taken
    // earlier would not cover the change.
    manifest.signature = releaseKey().sign(manifest.canonicalText()).value();
    writeFile(file, manifest.toJSON());
}

// Empty for a verified tree. The domain is checked because a code has its meaning within its own
// domain, and a number from another one would be read as the wrong failure.
std::optional<Failure> failureOf(const Result<BuildManifest>& result) {
    if (result) return std::nullopt;
    EXPECT_EQ(result.error().domain, appUpdateSealErrorDomain);
    return static_cast<Failure>(result.error().code);
}

TEST(AppUpdateSeal, ASealedTreeVerifiesAndListsEveryEntry) {
    testing::TempDir dir;
    makeTree(dir.path());
    const BuildManifest sealed = seal(dir.path());
    // The manifest can't list itself: writing the entry would change the very content the entry
    // describes.
    EXPECT_EQ(sealed.entries.count("bin/tavrin-manifest.json"), 0u);
    EXPECT_EQ(sealed.entries.count("notes.txt"), 0u);
    // Has to be an ASSERT, because at() below throws when the entry is missing.
    ASSERT_EQ(sealed.entries.count("share/tavrin/web/app.js"), 1u);
    // A link is sealed by the text of its target, not by the content it leads to.
    EXPECT_EQ(sealed.entries.at("share/tavrin/web/app.js"),
              BuildManifest::Entry::link("scripts/app.js"));
    EXPECT_EQ(sealed.entries.at("bin/TAVRINMac").mode, 0755u);
    // Folders are entries of their own, which is why an added empty folder is noticed in the next
    // test.
    EXPECT_EQ(sealed.entries.at("libexec/tavrin").type, BuildManifest::Entry::Type::directory);
    EXPECT_EQ(testing::modeOf(dir / "bin/tavrin-manifest.json"), 0644u);

    auto verified = verifyRunTimeTree(dir.path(), trust().keys);
    ASSERT_TRUE(verified) << verified.error().localizedDescription;
    // Verification hands back the manifest it read, so callers can rely on its entries and
    // identity without parsing the file again.
    EXPECT_EQ(verified->entries, sealed.entries);
    EXPECT_EQ(verified->identity.version, "2.0.0");

    // Sealing an unchanged tree again leaves the file as it was.
    struct stat before {};
    ::stat((dir / "bin/tavrin-manifest.json").c_str(), &before);
    seal(dir.path());
    struct stat after {};
    ::stat((dir / "bin/tavrin-manifest.json").c_str(), &after);
    // The same inode means that the file was not replaced; a new manifest renamed over the old one
    // would have another.
    EXPECT_EQ(before.st_ino, after.st_ino);
}

TEST(AppUpdateSeal, EveryChangeToASealedTreeFailsItsCheck) {
    struct Case {
        const char* what;
        // Applied after sealing, so the tree and its manifest disagree or the manifest itself is
        // damaged.
        std::function<void(const fs::path&)> spoil;
        Failure expected;
    };
    // The changed file keeps its length: "#!TAVRINCore b" replaces "#!TAVRINCore a", so the size
    // gives nothing away and the content has to be compared. The extra folder is empty, and the
    // changed mode differs in the group's write bit alone.
    const std::vector<Case> cases = {
        {"a changed file of the same size",
         [](const fs::path& r) { writeFile(r / "bin/TAVRINCore", "#!TAVRINCore b\n"); },
         Failure::treeMismatch},
        {"an extra file",
         [](const fs::path& r) { writeFile(r / "share/tavrin/web/extra.js", "x"); },
         Failure::treeMismatch},
        {"an extra folder of the tree",
         [](const fs::path& r) { fs::create_directories(r / "libexec/tavrin/more"); },
         Failure::treeMismatch},
        {"a missing file", [](const fs::path& r) { fs::remove(r / "bin/TAVRINService"); },
         Failure::treeMismatch},
        {"a missing tree folder", [](const fs::path& r) { fs::remove_all(r / "libexec/tavrin"); },
         Failure::treeMismatch},
        {"a changed mode", [](const fs::path& r) { ::chmod((r / "bin/TAVRINMac").c_str(), 0775); },
         Failure::treeMismatch},
        {"a file put in place of a link",
         [](const fs::path& r) {
             // The new file has the same content as the link's target. A check that followed links
             // would see no difference.
             fs::remove(r / "share/tavrin/web/app.js");
             writeFile(r / "share/tavrin/web/app.js", "run();");
         },
         Failure::treeMismatch},
        {"a link retargeted",
         [](const fs::path& r) {
             // The new target exists inside the tree, so the link is refused for not being the
             // sealed one, not for where it leads.
             fs::remove(r / "share/tavrin/web/app.js");
             fs::create_symlink("tesk-app.html", r / "share/tavrin/web/app.js");
         },
         Failure::treeMismatch},
        {"a sealed link that climbs out of the tree",
         [](const fs::path& r) {
             // Signs the entry too, so the signature is valid and the link matches its entry. What
             // remains to refuse is the target: from bin, the first ".." reaches the root of the
             // tree and the second leaves it.
             resign(r, [](BuildManifest& m) {
                 m.entries["bin/escape"] = BuildManifest::Entry::link("../../etc/passwd");
             });
             fs::create_symlink("../../etc/passwd", r / "bin/escape");
         },
         Failure::treeMismatch},
        {"a sealed link to an absolute path",
         [](const fs::path& r) {
             // The same with an absolute target: signed and matching, but refused because it
             // points outside the tree.
             resign(r, [](BuildManifest& m) {
                 m.entries["bin/sh"] = BuildManifest::Entry::link("/bin/sh");
             });
             fs::create_symlink("/bin/sh", r / "bin/sh");
         },
         Failure::treeMismatch},
        {"a setuid bit", [](const fs::path& r) { ::chmod((r / "bin/TAVRINCore").c_str(), 04755); },
         Failure::unsupportedEntry},
        {"a special file",
         [](const fs::path& r) { ::mkfifo((r / "share/tavrin/web/pipe").c_str(), 0644); },
         Failure::unsupportedEntry},
        {"a tree folder that is a link",
         [](const fs::path& r) {
             // The link leads to the moved folder, so each sealed path below it still opens with
             // the right content. The failure comes from the folder itself being a link.
             fs::rename(r / "share/tavrin", r / "elsewhere");
             fs::create_symlink("../elsewhere", r / "share/tavrin");
         },
         Failure::unsupportedEntry},
        {"an edited manifest",
         [](const fs::path& r) {
             auto m = BuildManifest::parse(readFile(r / "bin/tavrin-manifest.json")).value();
             // The tree still matches its entries; it is the identity, which the signature also
             // covers, that no longer fits.
             m.identity.version = "9.0.0";
             writeFile(r / "bin/tavrin-manifest.json", m.toJSON());
         },
         Failure::untrustedSeal},
        {"a bad signature",
         [](const fs::path& r) {
             auto m = BuildManifest::parse(readFile(r / "bin/tavrin-manifest.json")).value();
             // Flips one bit, which is certain to change the byte while the signature keeps its
             // length.
             m.signature[0] = static_cast<char>(m.signature[0] ^ 1);
             writeFile(r / "bin/tavrin-manifest.json", m.toJSON());
         },
         Failure::untrustedSeal},
        {"an untrusted key",
         [](const fs::path& r) { seal(r, "2.0.0", "200", strangerKey(), "TAVRINTEST"); },
         Failure::untrustedSeal},
        {"a trusted key under another id",
         [](const fs::path& r) { seal(r, "2.0.0", "200", releaseKey(), "OTHERTEAM1"); },
         Failure::untrustedSeal},
        {"no manifest", [](const fs::path& r) { fs::remove(r / "bin/tavrin-manifest.json"); },
         Failure::missingSeal},
        {"a manifest that is a link",
         [](const fs::path& r) {
             // The link still leads to the intact, signed manifest. It counts as missing because
             // the manifest itself must not be a link.
             fs::rename(r / "bin/tavrin-manifest.json", r / "manifest.json");
             fs::create_symlink("../manifest.json", r / "bin/tavrin-manifest.json");
         },
         Failure::missingSeal},
        {"a manifest with a climbing path",
         [](const fs::path& r) {
             std::string text = readFile(r / "bin/tavrin-manifest.json");
             const auto at = text.find("bin/TAVRINCore");
             // Both strings have 14 characters, so the JSON around the path stays valid. The edit
             // breaks the signature as well, but the expected failure is missingSeal: a path that
             // climbs makes the manifest unreadable before its signature matters.
             text.replace(at, 14, "bin/../../evil");
             writeFile(r / "bin/tavrin-manifest.json", text);
         },
         Failure::missingSeal},
        {"a manifest of the old format",
         [](const fs::path& r) {
             // Well-formed JSON of another format version. It is treated like no seal at all, not
             // like a bad one.
             writeFile(r / "bin/tavrin-manifest.json",
                       "{\"formatVersion\":1,\"files\":[],\"signature\":{}}");
         },
         Failure::missingSeal},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A new tree for each case, since the damage is not undone.
        testing::TempDir dir;
        makeTree(dir.path());
        seal(dir.path());
        c.spoil(dir.path());
        // For the two signer cases, the key is looked up by the id in the manifest. The release
        // key under the id OTHERTEAM1 fails because that id stands for a different key, although
        // both are trusted.
        EXPECT_EQ(failureOf(verifyRunTimeTree(dir.path(), trust().keys)), c.expected);
    }
}

TEST(AppUpdateSeal, RefusesToSealWhatItCouldNeverVerify) {
    // These trees would be refused by verification, so signing them would produce a release that
    // can't be installed. The link starts in bin and climbs three levels, past the root of the
    // tree.
    const std::vector<std::pair<const char*, std::function<void(const fs::path&)>>> cases = {
        {"a link out of the tree",
         [](const fs::path& r) { fs::create_symlink("../../..", r / "bin/up"); }},
        {"a setgid folder",
         [](const fs::path& r) { ::chmod((r / "share/tavrin/web").c_str(), 02755); }},
        {"a name with a line break", [](const fs::path& r) { writeFile(r / "bin/a\nb", "x"); }},
    };
    for (const auto& [what, spoil] : cases) {
        SCOPED_TRACE(what);
        testing::TempDir dir;
        makeTree(dir.path());
        // Comes before sealing here, unlike in the test above: the refusal under test is that of
        // the sealing step.
        spoil(dir.path());
        EXPECT_FALSE(sealRunTimeTree(dir.path(), {"com.tavrin.macos", "1", "1", "TAVRINMac"},
                                     "TAVRINTEST", releaseKey()));
        // A refused tree must not be left with a manifest that makes it look sealed.
        EXPECT_FALSE(fs::exists(dir / "bin/tavrin-manifest.json"));
    }
}

TEST(AppUpdateSeal, TheBuildsOwnTreeIsSealedWithATrustedKey) {
    // No keys are passed, so the default trust applies and not the keys generated in this file.
    auto verified = verifyRunTimeTree(TAVRIN_TEST_STAGE_DIR);
    ASSERT_TRUE(verified) << verified.error().localizedDescription;
    EXPECT_EQ(verified->identity.bundleIdentifier, "com.tavrin.macos");
    EXPECT_EQ(verified->identity.executable, "TAVRINMac");
    // Ties the signer of the staged tree to the id the installer expects. If the two drifted
    // apart, the build's own releases would fail validation.
    EXPECT_EQ(verified->keyId, AppUpdateInstaller::expectedTeamIdentifier());
    EXPECT_TRUE(verified->executableDigest("TAVRINService"));
    EXPECT_TRUE(verified->entries.contains("share/tavrin/web/tesk-app.html"));
}

// The install and the helper prove a tree a version only by the deployment's own seal.
TEST(AppUpdateSeal, TheProgramsVerifierNamesOnlyTreesTheDeploymentSealed) {
    // Takes a folder and returns its identity, or nothing if the tree isn't sealed by a key it
    // trusts.
    const auto verifier = appUpdateTreeSealVerifier();
    const auto own = verifier(TAVRIN_TEST_STAGE_DIR);
    ASSERT_TRUE(own);
    const auto manifest = verifyRunTimeTree(TAVRIN_TEST_STAGE_DIR);
    ASSERT_TRUE(manifest);
    // The parentheses around the identity are needed: the preprocessor would take the commas
    // inside the braces as separators of the macro's arguments.
    EXPECT_EQ(*own,
              (AppUpdateBundleIdentity{manifest->identity.bundleIdentifier,
                                       manifest->identity.version, manifest->identity.build}));

    testing::TempDir dir;
    const fs::path tree = dir / "TAVRIN";
    makeTree(tree, "other");
    seal(tree, "9.0.0", "900");  // a key of the tests' own, which no build trusts
    // The tree is complete and its seal is consistent, so the signer is the sole reason to refuse
    // it. A version of 9.0.0 gains it nothing.
    EXPECT_FALSE(verifier(tree));
    // A missing folder gives an empty result like a refused tree, so callers have one case to
    // handle.
    EXPECT_FALSE(verifier(dir / "missing"));
}

// Two installations side by side: the running one (1.0.0, build 100) and the unpacked release.
struct Installations {
    // Both paths are ready when this body runs, as the member initialisers come first. The
    // different tags make the two trees differ in content as well as in version.
    Installations() {
        makeTree(running, "old");
        seal(running, "1.0.0", "100");
        makeTree(candidate, "new");
        seal(candidate, "2.0.0", "200");
    }
    // Static, so the case tables can build descriptors before an installation exists. The digest
    // is a well-formed filler: no package file is read in these tests.
    static AppUpdateDescriptor descriptor(const std::string& version = "2.0.0",
                                          const std::string& build = "200") {
        AppUpdateDescriptor d;
        d.downloadURL = "https://releases.tavrin.test/TAVRIN-2.0.0.zip";
        d.expectedSHA256 = std::string(64, 'a');
        d.targetVersion = version;
        d.targetBuild = build;
        d.currentVersion = "1.0.0";
        d.currentBuild = "100";
        d.bundleIdentifier = "com.tavrin.macos";
        return d;
    }
    // Empty means that the candidate was accepted. An error that is not an installer error fails
    // the expectation instead of passing as acceptance.
    std::optional<Kind> validate(const AppUpdateDescriptor& d) const {
        const auto status = AppUpdateInstaller::validateApplication(candidate, running, d, trust());
        if (status) return std::nullopt;
        const auto error = AppUpdateInstallerError::from(status.error());
        EXPECT_TRUE(error) << status.error().localizedDescription;
        return error ? std::optional<Kind>(error->kind) : std::nullopt;
    }
    // Must be declared before the two paths, which are built from it.
    testing::TempDir dir;
    fs::path running = dir / "running/TAVRIN";
    fs::path candidate = dir / "candidate/TAVRIN";
};

TEST(AppUpdateValidation, AcceptsOnlyTheAnnouncedNewerReleaseOfTheSameSigner) {
    {
        Installations t;
        EXPECT_EQ(t.validate(Installations::descriptor()), std::nullopt);
        // An empty build in the descriptor leaves the build unannounced, so it isn't compared with
        // the candidate's 200.
        EXPECT_EQ(t.validate(Installations::descriptor("2.0.0", "")), std::nullopt);
    }
    struct Case {
        const char* what;
        std::function<void(Installations&)> arrange;
        AppUpdateDescriptor d;
        Kind expected;
    };
    const auto another = [](const std::string& version, const std::string& build,
                            const crypto::Ed25519Signer& key, const std::string& id,
                            const std::string& bundle = "com.tavrin.macos") {
        // Seals the candidate again over the constructor's seal. The strings are copied because
        // the temporaries passed in are gone when the lambda runs; the key can stay a reference,
        // as it refers to a static object.
        return [=, &key](Installations& t) { seal(t.candidate, version, build, key, id, bundle); };
    };
    const auto d = [](const std::string& version = "2.0.0", const std::string& build = "200") {
        return Installations::descriptor(version, build);
    };
    // In the downgrade cases the descriptor agrees with the candidate, so the order of versions is
    // what decides. Version outranks build: 0.9.0 with build 300 is older than 1.0.0 with build
    // 100. Version 1.0 equals 1.0.0, so its build 99 is compared with 100 and loses. The running
    // tree is checked as well: a broken seal or another signer there also stops the update.
    const std::vector<Case> cases = {
        {"another bundle", another("2.0.0", "200", releaseKey(), "TAVRINTEST", "com.other.app"),
         d(), Kind::invalidBundleIdentifier},
        {"another version than announced", [](Installations&) {}, d("2.0.1"),
         Kind::versionMismatch},
        {"another build than announced", [](Installations&) {}, d("2.0.0", "201"),
         Kind::buildMismatch},
        {"an older version", another("0.9.0", "300", releaseKey(), "TAVRINTEST"), d("0.9.0", "300"),
         Kind::downgradeRejected},
        {"the running version and build", another("1.0.0", "100", releaseKey(), "TAVRINTEST"),
         d("1.0.0", ""), Kind::downgradeRejected},
        {"the running version and an older build", another("1.0", "99", releaseKey(), "TAVRINTEST"),
         d("1.0", "99"), Kind::downgradeRejected},
        {"a broken seal",
         [](Installations& t) { writeFile(t.candidate / "bin/TAVRINCore", "patched"); }, d(),
         Kind::invalidCodeSignature},
        {"an untrusted signer", another("2.0.0", "200", strangerKey(), "TAVRINTEST"), d(),
         Kind::invalidCodeSignature},
        {"a trusted signer of another id", another("2.0.0", "200", otherTeamKey(), "OTHERTEAM1"),
         d(), Kind::signingIdentityMismatch},
        {"the running installation's seal broken",
         [](Installations& t) { writeFile(t.running / "share/tavrin/web/x.js", "x"); }, d(),
         Kind::invalidCodeSignature},
        {"the running installation sealed by another id",
         [](Installations& t) { seal(t.running, "1.0.0", "100", otherTeamKey(), "OTHERTEAM1"); },
         d(), Kind::signingIdentityMismatch},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // New trees for each case, because arrange reseals or damages them.
        Installations t;
        c.arrange(t);
        EXPECT_EQ(t.validate(c.d), c.expected);
    }
}

TEST(AppUpdateValidation, SameVersionNeedsANewerBuildAndAStopEndsTheCheck) {
    Installations t;
    // With equal versions the build decides: 101 is above the running 100, so this is an update.
    seal(t.candidate, "1.0.0", "101");
    EXPECT_EQ(t.validate(Installations::descriptor("1.0.0", "")), std::nullopt);
    // A missing third part counts as zero, so 1.0 is the running version again and the build
    // decides as before.
    seal(t.candidate, "1.0", "101");
    EXPECT_EQ(t.validate(Installations::descriptor("1.0", "101")), std::nullopt);

    // Set before the call, on a pair that was accepted just above, so the failure can come from
    // nothing but the stop.
    std::atomic<bool> stop{true};
    const auto status = AppUpdateInstaller::validateApplication(
        t.candidate, t.running, Installations::descriptor("1.0", "101"), trust(), &stop);
    ASSERT_FALSE(status);
    // Stopping is reported as a cancel, not as a fault of the candidate.
    EXPECT_TRUE(isAppUpdateCancelled(status.error()));
}

TEST(AppUpdateBundleMetadata, ReadsTheIdentityWithoutCheckingTheSeal) {
    testing::TempDir dir;
    // Nothing but the manifest is written, with no signature and no sealed files, which shows that
    // reading the metadata depends on neither.
    fs::create_directories(dir / "bin");
    // A field that is absent or of the wrong type is read as empty and the others keep their
    // values: in the third case the build "1" survives beside a numeric identifier. An object
    // without an identity gives three empty fields, while JSON that isn't an object is an error.
    const std::pair<std::string, std::optional<BundleMetadata>> cases[] = {
        {R"({"identity":{"bundleIdentifier":"com.tavrin.macos","version":"2.0.0","build":"200"}})",
         BundleMetadata{"com.tavrin.macos", "2.0.0", "200"}},
        {R"({"identity":{"bundleIdentifier":"com.tavrin.macos","version":"2.0.0"}})",
         BundleMetadata{"com.tavrin.macos", "2.0.0", ""}},
        {R"({"identity":{"bundleIdentifier":7,"version":["2"],"build":"1"}})",
         BundleMetadata{"", "", "1"}},
        {R"({"formatVersion":2})", BundleMetadata{}},
        {R"(["com.tavrin.macos"])", std::nullopt},
    };
    for (const auto& [text, expected] : cases) {
        SCOPED_TRACE(text);
        writeFile(dir / "bin/tavrin-manifest.json", text);
        auto metadata = AppUpdateInstaller::bundleMetadata(dir.path());
        if (expected) {
            ASSERT_TRUE(metadata);
            EXPECT_EQ(*metadata, *expected);
        } else {
            ASSERT_FALSE(metadata);
            EXPECT_EQ(AppUpdateInstallerError::from(metadata.error())->kind,
                      Kind::invalidBundleIdentifier);
        }
    }
    writeFile(dir / "bin/tavrin-manifest.json", "{");
    auto broken = AppUpdateInstaller::bundleMetadata(dir.path());
    ASSERT_FALSE(broken);
    // Text that can't be parsed fails too, but with an error that isn't one of the installer's
    // kinds, so callers must not expect a kind for each failure.
    EXPECT_FALSE(AppUpdateInstallerError::from(broken.error()));
    EXPECT_FALSE(AppUpdateInstaller::bundleMetadata(dir / "missing"));
}

TEST(AppUpdateRequirement, RefusesMalformedIdentifiersAndTeams) {
    EXPECT_TRUE(AppUpdateInstaller::candidateRequirement("com.tavrin.macos", "TAVRINTEST"));
    // The identifier is refused for a blank, for being empty and for a quotation mark. The team id
    // must have exactly ten characters, so 9 and 11 fail, and a lower-case letter is refused as
    // well.
    const std::pair<const char*, const char*> refused[] = {
        {"com.tavrin macos", "TAVRINTEST"},  {"", "TAVRINTEST"},
        {"com.tavrin.macos", "TAVRINTES"},   {"com.tavrin.macos", "TAVRINTESt"},
        {"com.tavrin.macos", "TAVRINTEST1"}, {"com.tavrin.\"macos", "TAVRINTEST"},
    };
    for (const auto& [bundle, team] : refused) {
        auto requirement = AppUpdateInstaller::candidateRequirement(bundle, team);
        ASSERT_FALSE(requirement) << bundle << " " << team;
        // The kind is the same whether the identifier or the team id is at fault.
        EXPECT_EQ(AppUpdateInstallerError::from(requirement.error())->kind,
                  Kind::signingIdentityMismatch);
    }
}

}  // namespace
}  // namespace tavrin
