/*
 * Drives ensureHelperApproved over temporary folders, with an administrator runner that records
 * its runs and leaves unit files behind instead of asking for rights. Install lays out a signed
 * bin/ and a libexec/ and gives options that point there; what one approval leaves for the next is
 * the unit folder and the fingerprint file. The tests therefore call it repeatedly on the same
 * folders to tell a first install, a repeat and a changed build apart. An executable that changes
 * has to be signed again, unless a refusal is what the test wants. The last test does the same
 * over a sealed application tree that an update replaces and then commits or rolls back.
 */
#include "TAVRINMac/runtime/PrivilegedTunHelperService.hpp"
#include "TAVRINMac/runtime/RuntimeEnvironment.hpp"
#include "TAVRINMacRoutingCore/crypto/Crypto.hpp"
#include "TAVRINMacRoutingCore/runtime/BuildManifest.hpp"
#include "TAVRINMacRoutingCore/updates/AppUpdateInstallation.hpp"
#include "TAVRINMacRoutingCore/updates/AppUpdateSeal.hpp"
#include "TAVRINMacRoutingCore/updates/AppUpdateTreeSeal.hpp"
#include "support/TempDir.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

using namespace tavrin;
using namespace tavrin::runtime;
namespace fs = std::filesystem;
using tavrin::testing::readFile;
using tavrin::testing::TempDir;
using tavrin::testing::writeFile;

namespace {

// pkexec's stand-in: records each run and does what the install script would have done.
class FakeInstaller final : public AdministratorRunner {
public:
    // How far the pretended script gets: enable leaves the socket unit and its link, installOnly
    // the unit without the link, nothing reports success with no files, and cancel returns an
    // error.
    enum class Outcome { enable, installOnly, nothing, cancel };
    explicit FakeInstaller(fs::path units) : units_(std::move(units)) {}
    // Flattens each run into `runs`: the program's file name, then its arguments. An install with
    // the bin folder and the user name adds three entries, so the tests read 3 as one run and 6 as
    // two. `programs` keeps the full path, which tells two scripts of the same name apart.
    Status run(const fs::path& program, const std::vector<std::string>& arguments) override {
        programs.push_back(program);
        runs.push_back(program.filename().string());
        for (const auto& a : arguments) runs.push_back(a);
        // Recorded before this return, so a cancelled run counts as a run too.
        if (outcome == Outcome::cancel) return Error("Runtime", -128, "cancelled");
        if (outcome == Outcome::nothing) return {};
        fs::create_directories(units_ / "sockets.target.wants");
        writeFile(units_ / "tavrin-tun-helper.socket", "[Socket]\n");
        // A link in sockets.target.wants is how systemd marks a socket unit as enabled for that
        // target.
        const fs::path link = units_ / "sockets.target.wants" / "tavrin-tun-helper.socket";
        // A second install meets the link of the first, and create_symlink would throw on an
        // existing path.
        if (outcome == Outcome::enable && !fs::is_symlink(link))
            fs::create_symlink(units_ / "tavrin-tun-helper.socket", link);
        return {};
    }
    Outcome outcome = Outcome::enable;
    std::vector<std::string> runs;
    std::vector<fs::path> programs;

private:
    fs::path units_;
};

// A complete installation in a temporary folder, valid as soon as it is constructed. The order of
// the members matters: the paths are built from dir, and the installer takes units, so each has to
// be declared after what it uses.
struct Install {
    TempDir dir;
    fs::path bin = dir / "bin";
    fs::path libexec = dir / "libexec";
    fs::path units = dir / "units";
    std::shared_ptr<FakeInstaller> installer = std::make_shared<FakeInstaller>(units);
    // Counts the calls of the disconnect callback: none on a first install, one when a changed
    // build replaces an installed one.
    int disconnects = 0;

    Install() {
        fs::create_directories(bin);
        fs::create_directories(libexec);
        fs::create_directories(units);
        writeFile(bin / "TAVRINPrivilegedHelper", "helper build 1");
        writeFile(bin / "TAVRINMac", "app build 1");
        writeFile(libexec / "install-tun-helper", "#!/bin/sh\n");
        sign();
    }
    // Hashes both executables as they are at the time of the call, so it has to follow each change
    // that should be accepted. With `valid` false the digests are still right and just the
    // signature is filler, which leaves the signature check as the one that must refuse.
    void sign(bool valid = true) {
        BuildManifest manifest;
        for (const char* name : {"TAVRINPrivilegedHelper", "TAVRINMac"})
            manifest.addExecutable(name, crypto::sha256HexOfFile(bin / name).value());
        // The development key has to be among trustedManifestKeys(), which options() passes on;
        // otherwise no manifest signed here would be accepted.
        auto signer = crypto::Ed25519Signer::fromPEMFile(TAVRIN_TEST_SOURCE_DIR
                                                         "/cmake/keys/manifest-dev.pem");
        manifest.signature =
            valid ? signer->sign(manifest.canonicalText()).value() : std::string(64, 'x');
        writeFile(bin / "tavrin-manifest.json", manifest.toJSON());
    }
    // Builds fresh options for each call, so two approvals share nothing but the files, the
    // installer and the counter. The disconnect callback holds `this`: the options must not
    // outlive the Install.
    HelperApprovalOptions options() {
        HelperApprovalOptions o;
        o.binDirectory = bin;
        o.libexecDirectory = libexec;
        // Nothing creates this folder by default, so the script in libexec is the one that runs
        // until a test puts a copy here.
        o.installedScript = dir / "installed" / "install-tun-helper";
        o.unitDirectory = units;
        o.fingerprintFile = dir / "fingerprint";
        o.selfExecutable = bin / "TAVRINMac";
        o.userName = "someone";
        o.manifestKeys = trustedManifestKeys();
        o.administrator = installer;
        o.language = [] { return std::string("en"); };
        o.disconnect = [this] { ++disconnects; };
        return o;
    }
    // Computed anew from the helper, the script and the manifest as they are now. The manifest
    // holds the app's digest, so a new app that has been signed changes the fingerprint even when
    // the helper does not.
    std::string fingerprint() const {
        return helperFingerprint(bin / "TAVRINPrivilegedHelper", libexec / "install-tun-helper",
                                 bin / "tavrin-manifest.json")
            .value();
    }
};

// The expected texts are written out here, so a change of wording fails the tests. They are the
// English ones because the options fix the language to "en".
const std::string kApproval =
    "Allow the TAVRIN background service in System Settings, then connect again. Normal "
    "connections reuse this approval.";
const std::string kNotRegistered =
    "The TUN background service could not be registered. Install the signed TAVRIN app in "
    "Applications and retry.";
const std::string kInvalidSignature =
    "The TAVRIN app or TUN background service has an invalid signature. Reinstall the complete "
    "app from the official package and retry.";
const std::string kMissing =
    "The TUN background service is missing. Install the complete signed TAVRIN app in "
    "Applications and retry.";

// All four texts share this domain and code, so the description alone tells the refusals apart.
// The ASSERT keeps error() from being read on a success; it leaves this function, not the calling
// test.
void expectText(const Status& status, const std::string& text) {
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().domain, "TAVRIN.PrivilegedTun");
    EXPECT_EQ(status.error().code, 1);
    EXPECT_EQ(status.error().localizedDescription, text);
}

TEST(HelperApproval, AFreshInstallRunsTheInstallScriptOnceWithAnArgumentList) {
    Install install;
    ASSERT_TRUE(ensureHelperApproved(install.options()));
    EXPECT_EQ(install.installer->runs,
              (std::vector<std::string>{"install-tun-helper", install.bin.string(), "someone"}));
    EXPECT_EQ(readFile(install.dir / "fingerprint"), install.fingerprint() + "\n");
    // Installed and enabled: nothing to do any more.
    ASSERT_TRUE(ensureHelperApproved(install.options()));
    // Still the three entries of the first run: the unit, its link and a matching fingerprint
    // together leave nothing to do.
    EXPECT_EQ(install.installer->runs.size(), 3u);
    EXPECT_EQ(install.disconnects, 0);
}

TEST(HelperApproval, ANewBuildOfTheHelperIsInstalledAgainAfterDroppingTheConnection) {
    Install install;
    ASSERT_TRUE(ensureHelperApproved(install.options()));
    writeFile(install.bin / "TAVRINPrivilegedHelper", "helper build 2");
    // Without this the new helper would not match the manifest's digest, and the approval would
    // end with the signature text instead of an install.
    install.sign();
    ASSERT_TRUE(ensureHelperApproved(install.options()));
    // The unit and its link are still in place, so the changed fingerprint alone calls for the
    // install. The connection is dropped once, for the second install and not for the first.
    EXPECT_EQ(install.disconnects, 1);
    EXPECT_EQ(install.installer->runs.size(), 6u);
    EXPECT_EQ(readFile(install.dir / "fingerprint"), install.fingerprint() + "\n");
}

TEST(HelperApproval, AnotherBuildOfTheAppAloneIsInstalledAgainToo) {
    Install install;
    ASSERT_TRUE(ensureHelperApproved(install.options()));
    // Only the app changed: the installed helper's manifest no longer names it.
    writeFile(install.bin / "TAVRINMac", "app build 2");
    // The helper and the script keep their bytes; the new manifest is the one part of the
    // fingerprint that differs.
    install.sign();
    ASSERT_TRUE(ensureHelperApproved(install.options()));
    EXPECT_EQ(install.disconnects, 1);
    EXPECT_EQ(install.installer->runs.size(), 6u);
}

// pkexec runs root's installed copy of the script once there is one; a copy others may change
// is passed over for the build's.
TEST(HelperApproval, RootsInstalledScriptIsRunWhenItIsRootsAlone) {
    if (::geteuid() != 0) GTEST_SKIP() << "a root-owned copy needs root";
    Install install;
    // The modes are set explicitly below so that the umask has no say: rootOnly looks at the
    // folder as well as the file.
    const fs::path installed = install.dir / "installed" / "install-tun-helper";
    fs::create_directories(installed.parent_path());
    ::chmod(install.dir.path().c_str(), 0755);
    ::chmod(installed.parent_path().c_str(), 0755);
    writeFile(installed, "#!/bin/sh\n# root's copy\n");
    ::chmod(installed.c_str(), 0755);
    ASSERT_TRUE(rootOnly(installed));
    ASSERT_TRUE(ensureHelperApproved(install.options()));
    ASSERT_EQ(install.installer->programs, (std::vector<fs::path>{installed}));

    ::chmod(installed.parent_path().c_str(), 0775);
    // The file itself is unchanged. Its folder is now writable for the group, whose members could
    // put another file in its place.
    EXPECT_FALSE(rootOnly(installed));
    // With the units gone the helper counts as not installed. Otherwise the second approval would
    // run nothing and programs.back() would still be the first path.
    fs::remove_all(install.units);
    fs::create_directories(install.units);
    ASSERT_TRUE(ensureHelperApproved(install.options()));
    EXPECT_EQ(install.installer->programs.back(), install.libexec / "install-tun-helper");
}

// Each block has an Install of its own, so no unit or fingerprint reaches the next one. Where
// `runs` must be empty, the refusal has to come before the administrator is asked.
TEST(HelperApproval, EachRefusalHasItsOwnText) {
    {
        SCOPED_TRACE("the prompt was dismissed: the runner's error as it is");
        Install install;
        install.installer->outcome = FakeInstaller::Outcome::cancel;
        auto status = ensureHelperApproved(install.options());
        ASSERT_FALSE(status);
        EXPECT_TRUE(status.error().is("Runtime", -128));
        // No fingerprint is left behind, so a cancelled install is not taken for a finished one.
        EXPECT_FALSE(fs::exists(install.dir / "fingerprint"));
    }
    {
        SCOPED_TRACE("installed but not enabled");
        Install install;
        install.installer->outcome = FakeInstaller::Outcome::installOnly;
        expectText(ensureHelperApproved(install.options()), kApproval);
        // The fingerprint is saved although the approval failed: this build is installed, and what
        // is missing is the enabling link.
        EXPECT_EQ(readFile(install.dir / "fingerprint"), install.fingerprint() + "\n");
    }
    {
        SCOPED_TRACE("the script ran but nothing was installed");
        Install install;
        // The runner reports success here, so the refusal can come only from looking for the unit
        // afterwards.
        install.installer->outcome = FakeInstaller::Outcome::nothing;
        expectText(ensureHelperApproved(install.options()), kNotRegistered);
    }
    {
        SCOPED_TRACE("a manifest that does not verify");
        Install install;
        install.sign(false);
        expectText(ensureHelperApproved(install.options()), kInvalidSignature);
        EXPECT_TRUE(install.installer->runs.empty());
    }
    {
        SCOPED_TRACE("a helper other than the one signed");
        Install install;
        // Deliberately not signed again: the manifest still holds the digest of "helper build 1".
        writeFile(install.bin / "TAVRINPrivilegedHelper", "changed");
        expectText(ensureHelperApproved(install.options()), kInvalidSignature);
        EXPECT_TRUE(install.installer->runs.empty());
    }
    {
        SCOPED_TRACE("an app other than the one signed");
        Install install;
        writeFile(install.bin / "TAVRINMac", "another app");
        expectText(ensureHelperApproved(install.options()), kInvalidSignature);
        EXPECT_TRUE(install.installer->runs.empty());
    }
    {
        SCOPED_TRACE("no install script");
        Install install;
        fs::remove(install.libexec / "install-tun-helper");
        expectText(ensureHelperApproved(install.options()), kMissing);
        EXPECT_TRUE(install.installer->runs.empty());
    }
}

}  // namespace

namespace {

// A run-time tree of the user's with the TUN helper, its install script and the update helper,
// sealed as `version` by the development key.
void sealedTree(const fs::path& tree, const std::string& version, const std::string& appBytes) {
    fs::create_directories(tree / "bin");
    fs::create_directories(tree / "libexec" / "tavrin");
    fs::create_directories(tree / "share" / "tavrin" / "web");
    writeFile(tree / "bin" / "TAVRINPrivilegedHelper", "helper build 1");
    writeFile(tree / "bin" / "TAVRINMac", appBytes);
    writeFile(tree / "bin" / "TAVRINUpdateHelper", "#!/bin/sh\nexit 0\n");
    ::chmod((tree / "bin" / "TAVRINUpdateHelper").c_str(), 0755);
    writeFile(tree / "libexec" / "tavrin" / "install-tun-helper", "#!/bin/sh\n");
    writeFile(tree / "share" / "tavrin" / "web" / "tesk-app.html", version);
    // Sealing comes after the last file is written, because the seal has to cover the finished
    // tree.
    auto signer =
        crypto::Ed25519Signer::fromPEMFile(TAVRIN_TEST_SOURCE_DIR "/cmake/keys/manifest-dev.pem");
    // A failed ASSERT leaves this function only; the caller goes on and notices when the tree does
    // not verify or install.
    ASSERT_TRUE(signer);
    // A build that expects no particular key id gets a fixed one; the development key signs in
    // both cases.
    const std::string keyId = AppUpdateTrust::deployment().expectedKeyId;
    ASSERT_TRUE(sealRunTimeTree(tree, {"com.tavrin.macos", version, version, "TAVRINMac"},
                                keyId.empty() ? "TAVRINDEV1" : keyId, *signer));
}

}  // namespace

// The TUN helper's units run root's copies, which trust only the build that installed them: an
// update that lands a new bin/ asks for the install again, one that was undone does not.
TEST(HelperApproval, AnUpdatedTreeAsksForTheHelperAgainAndAnUndoneOneDoesNot) {
    // The expected counts: 3 entries for the first install, and 3 more with one disconnect when
    // the new tree stays. After a rollback the old files match the saved fingerprint again, so it
    // remains at 3 and 0.
    struct Case {
        const char* name;
        bool commit;
        std::size_t runsAfter;
        int disconnects;
    };
    const Case cases[] = {{"committed", true, 6, 1}, {"rolled back", false, 3, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const fs::path app = dir / "Apps" / "TAVRIN";
        sealedTree(app, "1.0", "app build 1");
        const auto verifier = appUpdateTreeSealVerifier();
        ASSERT_TRUE(verifier(app)) << "the development key seals trees this build trusts";

        auto installer = std::make_shared<FakeInstaller>(dir / "units");
        int disconnects = 0;
        // One set of options serves all the approvals below. Its paths name the app's place, so
        // they reach whichever tree stands there at the time.
        HelperApprovalOptions o;
        o.binDirectory = app / "bin";
        o.libexecDirectory = app / "libexec" / "tavrin";
        o.unitDirectory = dir / "units";
        o.fingerprintFile = dir / "fingerprint";
        o.selfExecutable = app / "bin" / "TAVRINMac";
        o.userName = "someone";
        o.manifestKeys = trustedManifestKeys();
        o.administrator = installer;
        o.language = [] { return std::string("en"); };
        o.disconnect = [&] { ++disconnects; };
        // Has to come before the update: it saves the fingerprint of 1.0, against which the tree
        // is compared afterwards.
        ASSERT_TRUE(ensureHelperApproved(o));
        ASSERT_EQ(installer->runs.size(), 3u);

        // The helper and the script have the same bytes as in 1.0, so a second install is owed to
        // the new app and version alone.
        sealedTree(dir / "new" / "TAVRIN", "1.1", "app build 2");
        auto tx = AppUpdateInstallation::installApplication(
            dir / "new" / "TAVRIN", app, app, AppUpdateTransaction::bundleIdentifier, verifier);
        ASSERT_TRUE(tx) << tx.error().localizedDescription;
        if (c.commit) {
            ASSERT_TRUE(tx->writeConfirmation());
            ASSERT_TRUE(tx->commit(verifier));
        } else {
            ASSERT_TRUE(tx->rollback(verifier));
        }
        ASSERT_TRUE(ensureHelperApproved(o));
        EXPECT_EQ(installer->runs.size(), c.runsAfter);
        EXPECT_EQ(disconnects, c.disconnects);
        // Once installed for this tree, nothing more.
        ASSERT_TRUE(ensureHelperApproved(o));
        EXPECT_EQ(installer->runs.size(), c.runsAfter);
    }
}
