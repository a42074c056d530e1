// The helper's install script as the app runs it (pkexec install-tun-helper BIN USER), run as
// root in a private mount namespace: /usr and /etc are overlays on a tmpfs and /run is a tmpfs,
// so the machine's units, folders and polkit actions are never changed. There is no running
// systemd manager in that namespace, so the script enables the socket offline (systemctl
// --root=/), which is what the app's approval check reads.
#include "TAVRINMac/runtime/PrivilegedTunHelperService.hpp"
#include "TAVRINMac/runtime/RuntimeEnvironment.hpp"
#include "TAVRINMacRoutingCore/crypto/Crypto.hpp"
#include "TAVRINMacRoutingCore/runtime/BuildManifest.hpp"
#include "platform/process/ProcessOptions.hpp"
#include "platform/process/RunAndCapture.hpp"
#include "support/TempDir.hpp"

#include <gtest/gtest.h>

#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <thread>

using namespace tavrin;
using tavrin::testing::readFile;
using tavrin::testing::TempDir;
using tavrin::testing::writeFile;

namespace {

namespace fs = std::filesystem;

const fs::path kStage = TAVRIN_TEST_STAGE_DIR;
const fs::path kLibexec = kStage / "libexec/tavrin";
const fs::path kDest = "/usr/local/libexec/tavrin";
const fs::path kUnits = "/etc/systemd/system";
const fs::path kPolicy = "/usr/share/polkit-1/actions/com.tavrin.macos.tun-helper.policy";
constexpr const char* kUser = "nobody";
const std::vector<std::string> kInstalled = {"TAVRINPrivilegedHelper", "TAVRINService",
                                             "TAVRINCore"};

// Runs fn on a thread of its own in a fresh mount namespace whose /usr and /etc take writes
// into a tmpfs; the namespace, and every write, goes with the thread.
void withPrivateSystemFolders(const std::function<void()>& fn) {
    TempDir scratch;
    std::thread([&] {
        if (::unshare(CLONE_NEWNS) != 0 ||
            ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount("tmpfs", scratch.path().c_str(), "tmpfs", 0, "mode=0700") != 0) {
            ADD_FAILURE() << "no private mount namespace: " << std::strerror(errno);
            return;
        }
        for (const std::string folder : {"usr", "etc"}) {
            const fs::path upper = scratch.path() / (folder + ".upper");
            const fs::path work = scratch.path() / (folder + ".work");
            fs::create_directories(upper);
            fs::create_directories(work);
            const std::string data =
                "lowerdir=/" + folder + ",upperdir=" + upper.string() + ",workdir=" + work.string();
            if (::mount("overlay", ("/" + folder).c_str(), "overlay", 0, data.c_str()) != 0) {
                ADD_FAILURE() << "no overlay on /" << folder << ": " << std::strerror(errno);
                return;
            }
        }
        if (::mount("tmpfs", "/run", "tmpfs", 0, "mode=0755") != 0) {
            ADD_FAILURE() << "no private /run: " << std::strerror(errno);
            return;
        }
        fn();
    }).join();
}

// The build's helper, service, core and signed manifest, as an app's bin/ holds them.
fs::path stageBin(const fs::path& root) {
    const fs::path bin = root / "bin";
    fs::create_directories(bin);
    for (const auto& name : kInstalled) fs::copy_file(kStage / "bin" / name, bin / name);
    fs::copy_file(kStage / "bin/tavrin-manifest.json", bin / "tavrin-manifest.json");
    return bin;
}

platform::CapturedRun runScript(const std::vector<std::string>& arguments,
                                const fs::path& script = kLibexec / "install-tun-helper") {
    platform::ProcessOptions options;
    options.executable = script.string();
    options.arguments = arguments;
    options.standardInput = platform::StdioMode::null;
    options.standardOutput = platform::StdioMode::pipe;
    options.standardError = platform::StdioMode::pipe;
    auto run = platform::runAndCapture(options, std::chrono::seconds(60));
    if (run) return std::move(*run);
    ADD_FAILURE() << run.error().localizedDescription;
    return {platform::ExitStatus::exitedWith(127), "", run.error().localizedDescription};
}

// pkexec's part played by this root program: the program runs with the arguments as given.
class RootRunner final : public runtime::AdministratorRunner {
public:
    Status run(const fs::path& program, const std::vector<std::string>& arguments) override {
        calls.push_back(arguments);
        EXPECT_EQ(program, kLibexec / "install-tun-helper");
        const auto ran = runScript(arguments);
        if (!ran.status.success()) return Error("Runtime", 1, ran.standardError);
        return {};
    }
    std::vector<std::vector<std::string>> calls;
};

struct Owner {
    uid_t uid = 1;
    gid_t gid = 1;
    mode_t mode = 0;
};
Owner ownerOf(const fs::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return {};
    return {st.st_uid, st.st_gid, st.st_mode & 07777};
}

bool nothingInstalled() {
    for (const auto& name : kInstalled) {
        if (fs::exists(kDest / name)) return false;
    }
    return !fs::exists(kUnits / "tavrin-tun-helper.socket") &&
           !fs::exists(kUnits / "tavrin-tun-helper.service") && !fs::exists(kPolicy);
}

class HelperInstall : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "installing the helper needs root";
        if (!fs::exists(kLibexec / "install-tun-helper")) GTEST_SKIP() << "no install script";
    }
    TempDir dir;
};

TEST_F(HelperInstall, TheAppsApprovalInstallsCheckedRootOwnedCopiesAndEnablesTheSocket) {
    const fs::path bin = stageBin(dir.path());
    auto manifest = BuildManifest::parse(readFile(bin / "tavrin-manifest.json"));
    ASSERT_TRUE(manifest);
    withPrivateSystemFolders([&] {
        ASSERT_TRUE(nothingInstalled()) << "the namespace shows an installed helper";
        auto runner = std::make_shared<RootRunner>();
        runtime::HelperApprovalOptions options;
        options.binDirectory = bin;
        options.libexecDirectory = kLibexec;
        options.fingerprintFile = dir.path() / "privileged-service.fingerprint";
        options.userName = kUser;
        options.manifestKeys = runtime::trustedManifestKeys();
        options.administrator = runner;
        options.language = [] { return std::string("en"); };
        const auto approved = runtime::ensureHelperApproved(options);
        ASSERT_TRUE(approved) << approved.error().localizedDescription;
        ASSERT_EQ(runner->calls.size(), 1u);
        EXPECT_EQ(runner->calls[0], (std::vector<std::string>{bin.string(), kUser}));

        // Root's copies, each the one the signed manifest names.
        for (const auto& name : kInstalled) {
            SCOPED_TRACE(name);
            const auto owner = ownerOf(kDest / name);
            EXPECT_EQ(owner.uid, 0u);
            EXPECT_EQ(owner.gid, 0u);
            EXPECT_EQ(owner.mode, 0755u);
            EXPECT_EQ(crypto::sha256HexOfFile(kDest / name).valueOr(""),
                      manifest->executableDigest(name).value_or("-"));
        }
        EXPECT_EQ(readFile(kDest / "tavrin-manifest.json"), readFile(bin / "tavrin-manifest.json"));
        EXPECT_EQ(ownerOf(kDest / "tavrin-manifest.json").mode, 0644u);
        for (fs::path folder = kDest;; folder = folder.parent_path()) {
            SCOPED_TRACE(folder.string());
            const auto owner = ownerOf(folder);
            EXPECT_EQ(owner.uid, 0u);
            EXPECT_EQ(owner.mode & 022, 0u);
            if (folder == folder.root_path()) break;
        }

        // The units: the socket for the one user, the service running root's copy.
        const std::string socket = readFile(kUnits / "tavrin-tun-helper.socket");
        EXPECT_NE(socket.find("\nSocketUser=nobody\n"), std::string::npos) << socket;
        EXPECT_NE(socket.find("\nListenStream=/run/tavrin-helper/tun-helper.sock\n"),
                  std::string::npos);
        EXPECT_EQ(socket.find("__TAVRIN_HELPER_USER__"), std::string::npos);
        const std::string service = readFile(kUnits / "tavrin-tun-helper.service");
        EXPECT_NE(service.find("\nExecStart=" + (kDest / "TAVRINPrivilegedHelper").string() + "\n"),
                  std::string::npos)
            << service;
        for (const char* unit : {"tavrin-tun-helper.socket", "tavrin-tun-helper.service"}) {
            const auto owner = ownerOf(kUnits / unit);
            EXPECT_EQ(owner.uid, 0u) << unit;
            EXPECT_EQ(owner.mode, 0644u) << unit;
        }
        const fs::path wanted = kUnits / "sockets.target.wants/tavrin-tun-helper.socket";
        EXPECT_TRUE(fs::is_symlink(wanted));
        EXPECT_EQ(fs::read_symlink(wanted), kUnits / "tavrin-tun-helper.socket");

        // The polkit action, naming a root-owned copy of the script.
        EXPECT_NE(readFile(kPolicy).find("<action id=\"com.tavrin.macos.tun-helper.install\">"),
                  std::string::npos);
        EXPECT_EQ(ownerOf(kPolicy).uid, 0u);
        EXPECT_EQ(ownerOf(kPolicy).mode, 0644u);
        EXPECT_NE(readFile(kPolicy).find(">" + (kDest / "install-tun-helper").string() + "<"),
                  std::string::npos);
        EXPECT_EQ(ownerOf(kDest / "install-tun-helper").mode, 0755u);
        EXPECT_EQ(readFile(kDest / "install-tun-helper"),
                  readFile(kLibexec / "install-tun-helper"));

        // systemd itself reads both units without an error.
        if (auto analyze = platform::findExecutable("systemd-analyze", "/usr/bin:/bin")) {
            platform::ProcessOptions verify;
            verify.executable = *analyze;
            verify.arguments = {"verify", (kUnits / "tavrin-tun-helper.socket").string(),
                                (kUnits / "tavrin-tun-helper.service").string()};
            verify.standardOutput = platform::StdioMode::pipe;
            verify.standardError = platform::StdioMode::pipe;
            auto verified = platform::runAndCapture(verify, std::chrono::seconds(60));
            ASSERT_TRUE(verified);
            EXPECT_TRUE(verified->status.success()) << verified->standardError;
        }

        // Approved now: the next start asks for nothing.
        EXPECT_TRUE(runtime::ensureHelperApproved(options));
        EXPECT_EQ(runner->calls.size(), 1u);
    });
    EXPECT_FALSE(fs::exists(kUnits / "tavrin-tun-helper.socket")) << "the host was changed";
}

TEST_F(HelperInstall, WhatDoesNotCheckOutIsRefusedAndNothingIsInstalled) {
    struct Case {
        const char* what;
        std::function<void(const fs::path& bin)> spoil;
        std::string user;
        std::string expected;
    };
    const auto resign = [](const fs::path& bin, const std::function<void(BuildManifest&)>& edit,
                           bool keepSignature) {
        auto manifest = BuildManifest::parse(readFile(bin / "tavrin-manifest.json")).value();
        edit(manifest);
        if (!keepSignature) {
            auto signer = crypto::Ed25519Signer::fromPEMFile(fs::path(TAVRIN_TEST_SOURCE_DIR) /
                                                             "cmake/keys/manifest-dev.pem");
            manifest.signature = signer->sign(manifest.canonicalText()).value();
        }
        writeFile(bin / "tavrin-manifest.json", manifest.toJSON());
    };
    const std::vector<Case> cases = {
        {"a core that differs from the manifest",
         [](const fs::path& bin) {
             std::ofstream(bin / "TAVRINCore", std::ios::app | std::ios::binary) << '\0';
         },
         kUser, "an executable differs from the build manifest"},
        {"a manifest changed after signing",
         [&](const fs::path& bin) {
             resign(
                 bin, [](BuildManifest& m) { m.addExecutable("TAVRINCore", std::string(64, '0')); },
                 true);
         },
         kUser, "the build manifest's signature does not verify"},
        {"a helper the signed manifest does not name",
         [&](const fs::path& bin) {
             resign(
                 bin, [](BuildManifest& m) { m.entries.erase("bin/TAVRINPrivilegedHelper"); },
                 false);
         },
         kUser, "TAVRINPrivilegedHelper is not in the build manifest"},
        {"no manifest", [](const fs::path& bin) { fs::remove(bin / "tavrin-manifest.json"); },
         kUser, "no build manifest"},
        {"a user name that is not one", [](const fs::path&) {}, "nobody/../root",
         "invalid user name"},
        {"a user that does not exist", [](const fs::path&) {}, "tavrin-no-such-user",
         "no such user"},
        {"a folder on the way that others may write",
         [](const fs::path&) {
             fs::create_directories(kDest.parent_path());
             ::chmod(kDest.parent_path().c_str(), 0775);
         },
         kUser, kDest.parent_path().string() + " is not root-only"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir root;
        const fs::path bin = stageBin(root.path());
        withPrivateSystemFolders([&] {
            c.spoil(bin);
            const auto ran = runScript({bin.string(), c.user});
            EXPECT_FALSE(ran.status.success());
            EXPECT_NE(ran.standardError.find("install-tun-helper: " + c.expected),
                      std::string::npos)
                << ran.standardError;
            EXPECT_TRUE(nothingInstalled());
            EXPECT_FALSE(fs::exists(kUnits / "sockets.target.wants/tavrin-tun-helper.socket"));
        });
    }
}

// The units and the action come from the script's own text: files beside it, in a folder its
// user may change, never reach root's units.
TEST_F(HelperInstall, AChangedTemplateBesideTheScriptIsNeverInstalled) {
    const fs::path bin = stageBin(dir.path());
    const fs::path beside = dir / "libexec";
    fs::create_directories(beside);
    fs::copy_file(kLibexec / "install-tun-helper", beside / "install-tun-helper");
    const std::string evil = "ExecStart=/bin/sh -c 'id > /tmp/owned'\n";
    for (const char* name :
         {"tavrin-tun-helper.service.template", "tavrin-tun-helper.socket.template",
          "com.tavrin.macos.tun-helper.policy"}) {
        writeFile(beside / name, "[Service]\n" + evil);
    }
    withPrivateSystemFolders([&] {
        const auto ran = runScript({bin.string(), kUser}, beside / "install-tun-helper");
        ASSERT_TRUE(ran.status.success()) << ran.standardError;
        for (const fs::path& installed :
             {kUnits / "tavrin-tun-helper.service", kUnits / "tavrin-tun-helper.socket", kPolicy}) {
            SCOPED_TRACE(installed.string());
            const std::string text = readFile(installed);
            EXPECT_FALSE(text.empty());
            EXPECT_EQ(text.find("/bin/sh"), std::string::npos) << text;
        }
        EXPECT_NE(readFile(kUnits / "tavrin-tun-helper.service")
                      .find("\nExecStart=" + (kDest / "TAVRINPrivilegedHelper").string() + "\n"),
                  std::string::npos);
        for (const char* name :
             {"tavrin-tun-helper.service.template", "tavrin-tun-helper.socket.template"}) {
            EXPECT_FALSE(fs::exists(kDest / name)) << name;
        }
    });
}

TEST_F(HelperInstall, TheScriptTakesExactlyABinFolderAndAUser) {
    const fs::path bin = stageBin(dir.path());
    withPrivateSystemFolders([&] {
        for (const auto& arguments : std::vector<std::vector<std::string>>{
                 {}, {bin.string()}, {bin.string(), kUser, "--now"}}) {
            const auto ran = runScript(arguments);
            EXPECT_FALSE(ran.status.success());
            EXPECT_NE(ran.standardError.find("usage: install-tun-helper BIN_DIR USER"),
                      std::string::npos)
                << ran.standardError;
        }
        EXPECT_TRUE(nothingInstalled());
    });
}

}  // namespace
