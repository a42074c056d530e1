/*
 * Installs a new application tree over, or beside, a running one in temporary folders and checks
 * what is left on disk. The fixture builds both trees; an install returns a transaction that names
 * the manifest, the backup and the helper, and the tests then commit it, roll it back or let
 * recovery finish it. Further tests cover the choice of destination, refused inputs, trees owned
 * by another user, a crash at the install's durable steps and leftovers of earlier updates.
 */
#include "TAVRINMacRoutingCore/updates/AppUpdateInstallation.hpp"

#include "TAVRINMacRoutingCore/updates/AppUpdateInstaller.hpp"
#include "TAVRINMacRoutingCore/updates/AppUpdateRecovery.hpp"
#include "support/UpdateFolder.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

namespace tavrin::testing {
namespace {

namespace fs = std::filesystem;
using InstallerKind = AppUpdateInstallerError::Kind;

// The running tree A (with its helper), a verified new tree B in a work folder.
struct InstallFixture {
    // Must stay declared before newTree, whose initializer reads f.temp: members are initialized
    // in declaration order.
    UpdateFolder f;
    fs::path newTree = f.temp.path() / "work" / "TAVRIN";

    InstallFixture() {
        fs::remove(f.tx.helperExecutableURL);  // the folder's own transaction is not used here
        // The install takes its relaunch helper from the running tree and fails without one, so
        // the fixture supplies a script that just succeeds.
        writeFile(f.app / "bin" / "TAVRINUpdateHelper", "#!/bin/sh\nexit 0\n");
        ::chmod((f.app / "bin" / "TAVRINUpdateHelper").c_str(), 0755);
        makeSealedTree(newTree, f.candidate);
        // The set-id file, the relative link and the 0750 folder give the copy something to keep
        // or drop. The modes are set with chmod so that the umask cannot change them.
        writeFile(newTree / "bin" / "TAVRINService", "service");
        ::chmod((newTree / "bin" / "TAVRINService").c_str(), 04755);
        fs::create_symlink("TAVRINService", newTree / "bin" / "service-link");
        ::chmod((newTree / "share").c_str(), 0750);
    }
    // The running tree is always f.app: passing it as the destination too means an update in
    // place, and another path means an install beside it.
    Result<AppUpdateTransaction> install(const fs::path& destination) {
        return AppUpdateInstallation::installApplication(
            newTree, f.app, destination, AppUpdateTransaction::bundleIdentifier, f.verifier);
    }
};

TEST(AppUpdateInstallationDestination, InPlaceOnlyForTheUsersOwnTAVRIN) {
    TempDir temp;
    const fs::path own = temp / "own";
    fs::create_directories(own / "TAVRIN");
    fs::create_directories(own / "TAVRIN copy");
    const fs::path writableSystem = temp / "opt";
    fs::create_directories(writableSystem);
    const fs::path readOnlySystem = temp / "ro";
    fs::create_directories(readOnlySystem);
    ::chmod(readOnlySystem.c_str(), 0555);
    // Not created here: the fallback has to make the folder it returns, with its parents.
    const fs::path dataHome = temp / "data";
    struct Case {
        const char* name;
        fs::path running;
        // Set when the running tree sits on a mount that will go away, so that even a rightly
        // named tree of the user's own is not updated in place.
        bool transient;
        fs::path system;
        fs::path expected;
    };
    const bool root =
        ::geteuid() == 0;  // root writes everywhere: the read-only row then means /opt
    const Case cases[] = {
        {"in place", own / "TAVRIN", false, writableSystem, own / "TAVRIN"},
        {"another name", own / "TAVRIN copy", false, writableSystem, writableSystem / "TAVRIN"},
        {"transient mount", own / "TAVRIN", true, writableSystem, writableSystem / "TAVRIN"},
        {"nothing writable but the user's own", own / "TAVRIN", true, readOnlySystem,
         root ? readOnlySystem / "TAVRIN" : dataHome / "tavrin-app" / "TAVRIN"},
    };
    // The choice falls through in order: the running tree itself, then the system folder, then the
    // data folder. "TAVRIN copy" fails the first step on its name alone and becomes opt/TAVRIN;
    // with the system folder at mode 0555 the last row ends at data/tavrin-app/TAVRIN.
    for (const auto& c : cases) {
        auto destination = AppUpdateInstallation::installationDestination(c.running, c.transient,
                                                                          {c.system, dataHome});
        ASSERT_TRUE(destination.ok()) << c.name;
        EXPECT_EQ(*destination, c.expected) << c.name;
    }
    // As root the last row stops at the system folder, so the private folder is never made and has
    // no mode to check.
    if (!root) {
        EXPECT_EQ(modeOf(dataHome / "tavrin-app"), 0700u);
    }
}

TEST(AppUpdateInstallationRun, SwapsTheNewTreeInAndKeepsThePreviousAsBackup) {
    InstallFixture x;
    auto installed = x.install(x.f.app);
    ASSERT_TRUE(installed.ok()) << installed.error().localizedDescription;
    const auto& t = *installed;
    EXPECT_EQ(t.phase, AppUpdateTransactionPhase::candidateInstalled);
    // The trees have changed places: the candidate stands at the application path, the previous
    // one at the backup path, and the staging path is empty again.
    EXPECT_EQ(fakeTreeSeal(t.applicationURL), x.f.candidate);
    EXPECT_EQ(fakeTreeSeal(t.backupApplicationURL), x.f.previous);
    EXPECT_FALSE(fs::exists(t.stagedApplicationURL));
    EXPECT_TRUE(t.validateHelper().ok());
    EXPECT_EQ(modeOf(t.manifestURL), 0600u);
    // Reading the manifest back with its token must give an equal transaction, because a helper or
    // a later launch has only the file to work from.
    auto loaded = AppUpdateTransaction::load(t.manifestURL, t.authenticationToken);
    ASSERT_TRUE(loaded.ok());
    EXPECT_EQ(*loaded, t);
    // Modes and links kept, set-id bits dropped.
    EXPECT_EQ(modeOf(t.applicationURL / "bin" / "TAVRINService"), 0755u);
    EXPECT_EQ(modeOf(t.applicationURL / "share"), 0750u);
    EXPECT_EQ(fs::read_symlink(t.applicationURL / "bin" / "service-link"), "TAVRINService");
    // The helper finishes it.
    ASSERT_TRUE(t.writeConfirmation().ok());
    // Commit comes after the confirmation and clears the backup, helper, manifest and
    // confirmation, so only the application remains in the folder.
    ASSERT_TRUE(t.commit(x.f.verifier).ok());
    EXPECT_EQ(x.f.names(), std::set<std::string>{"TAVRIN"});
}

TEST(AppUpdateInstallationRun, AnEmptyDestinationGetsABackupOfTheRunningTreeFirst) {
    InstallFixture x;
    // A tree run from a build folder: only its sealed folders are the install.
    writeFile(x.f.app / "CMakeFiles" / "main.o", "object");
    // Neither this folder nor its parents exist yet, so there is no installed tree to exchange and
    // the backup has to be copied from the running one.
    const fs::path destination = x.f.temp.path() / "data" / "tavrin-app" / "TAVRIN";
    auto installed = x.install(destination);
    ASSERT_TRUE(installed.ok()) << installed.error().localizedDescription;
    EXPECT_EQ(fakeTreeSeal(destination), x.f.candidate);
    EXPECT_EQ(fakeTreeSeal(installed->backupApplicationURL), x.f.previous);
    EXPECT_FALSE(fs::exists(installed->backupApplicationURL / "CMakeFiles"));
    EXPECT_EQ(installed->originalIdentity, x.f.previous);
    // Rolled back, the copy of the running tree stays in the new place.
    ASSERT_TRUE(installed->rollback(x.f.verifier).ok());
    EXPECT_EQ(fakeTreeSeal(destination), x.f.previous);
    EXPECT_TRUE(x.f.appIs(x.f.previous));
}

TEST(AppUpdateInstallationRun, RefusesUnsafeDestinationsAndBadTreesBeforeCopying) {
    struct Case {
        const char* name;
        // Runs on a fresh fixture, spoils one thing and returns the destination to install to.
        std::function<fs::path(InstallFixture&)> arrange;
        InstallerKind kind;
        // Left empty where only the kind of error matters; the text is then not compared.
        std::string detail;
    };
    const Case cases[] = {
        {"a link at the destination",
         [](InstallFixture& x) {
             const fs::path link = x.f.temp.path() / "linked" / "TAVRIN";
             fs::create_directories(link.parent_path());
             // The link leads to a valid install, so the refusal can only come from the link
             // itself.
             fs::create_directory_symlink(x.f.app, link);
             return link;
         },
         InstallerKind::unsafeInstallDestination, ""},
        {"a file at the destination",
         [](InstallFixture& x) {
             const fs::path file = x.f.temp.path() / "file" / "TAVRIN";
             fs::create_directories(file.parent_path());
             writeFile(file, "x");
             return file;
         },
         InstallerKind::unsafeInstallDestination, ""},
        {"another application there",
         [](InstallFixture& x) {
             const fs::path other = x.f.temp.path() / "other" / "TAVRIN";
             // Properly sealed, so it is the foreign identifier and not a broken seal that rules
             // it out.
             makeSealedTree(other, AppUpdateBundleIdentity{"com.other.app", "1", "1"});
             return other;
         },
         InstallerKind::unsafeInstallDestination, ""},
        {"an unsealed tree there",
         [](InstallFixture& x) {
             writeFile(x.f.app / "bin" / "tampered", "");
             return x.f.app;
         },
         InstallerKind::unsafeInstallDestination, ""},
        {"a new tree of another application",
         [](InstallFixture& x) {
             // Here the destination is good and the new tree is wrong, hence a different kind of
             // error from the row with another application at the destination.
             makeSealedTree(x.newTree, AppUpdateBundleIdentity{"com.other.app", "2", "2"});
             return x.f.app;
         },
         InstallerKind::invalidBundleIdentifier, ""},
        {"a special file in the new tree",
         [](InstallFixture& x) {
             ::mkfifo((x.newTree / "bin" / "pipe").c_str(), 0600);
             return x.f.app;
         },
         InstallerKind::installationFailed, ""},
        {"no helper in the running tree",
         [](InstallFixture& x) {
             fs::remove(x.f.app / "bin" / "TAVRINUpdateHelper");
             return x.f.app;
         },
         InstallerKind::installationFailed,
         "The running app does not contain its update relaunch helper."},
    };
    for (const auto& c : cases) {
        InstallFixture x;
        const fs::path destination = c.arrange(x);
        // Taken after the arrangement, so that only what the install itself adds or removes would
        // show.
        const auto before = x.f.names();
        auto installed = x.install(destination);
        ASSERT_FALSE(installed.ok()) << c.name;
        auto error = AppUpdateInstallerError::from(installed.error());
        ASSERT_TRUE(error) << c.name << ": " << installed.error().localizedDescription;
        EXPECT_EQ(error->kind, c.kind) << c.name << ": " << installed.error().localizedDescription;
        if (!c.detail.empty()) {
            EXPECT_EQ(error->detail, c.detail) << c.name;
        }
        // A refusal must leave no staged tree, backup, helper or manifest behind in the
        // application's folder.
        EXPECT_EQ(x.f.names(), before) << c.name;
        // The exemption is needed for the unsealed row, whose arrangement breaks the running
        // tree's own seal; the rows with other kinds must find that tree intact.
        EXPECT_TRUE(x.f.appIs(x.f.previous) || c.kind == InstallerKind::unsafeInstallDestination)
            << c.name;
    }
}

TEST(AppUpdateInstallationRun, AnotherUsersInstallIsNeverReplaced) {
    if (::geteuid() != 0) GTEST_SKIP() << "giving the install to another user needs root";
    InstallFixture x;
    // Only the top folder changes hands, as lchown does not descend: its owner alone is enough for
    // the refusal, although root could write there.
    ASSERT_EQ(::lchown(x.f.app.c_str(), 65534, 65534), 0);
    const auto before = x.f.names();
    auto installed = x.install(x.f.app);
    ASSERT_FALSE(installed.ok());
    EXPECT_EQ(AppUpdateInstallerError::from(installed.error())->kind,
              InstallerKind::unsafeInstallDestination);
    EXPECT_EQ(x.f.names(), before);
}

TEST(AppUpdateInstallationRun, AnotherUsersRunningTreeIsCopiedToTheUsersOwnFolderUntouched) {
    if (::geteuid() != 0) GTEST_SKIP() << "giving the running tree to another user needs root";
    InstallFixture x;
    ASSERT_EQ(::lchown(x.f.app.c_str(), 65534, 65534), 0);
    const fs::path destination = x.f.temp.path() / "data" / "tavrin-app" / "TAVRIN";
    auto installed = x.install(destination);
    ASSERT_TRUE(installed.ok()) << installed.error().localizedDescription;
    EXPECT_EQ(fakeTreeSeal(destination), x.f.candidate);
    // The same foreign owner is no obstacle when the tree is only read. Its contents and, below,
    // its owner must be as before.
    EXPECT_TRUE(x.f.appIs(x.f.previous));
    struct stat info {};
    ASSERT_EQ(::lstat(x.f.app.c_str(), &info), 0);
    EXPECT_EQ(info.st_uid, 65534u);
}

// A kill at each durable step of the install: the next launch of whatever tree is installed
// (by hand, so it confirms itself once ready) leaves one whole tree and no update item.
TEST(AppUpdateInstallationRun, AKillAtEachDurableStepIsUndoneByTheNextLaunch) {
    struct Case {
        const char* step;
        bool emptyDestination;
        // Which tree must survive. Before the exchange the previous one is still in place; from
        // "install.exchanged" on the candidate is. With an empty destination,
        // "install.backupReady" comes when only the copy of the running tree has arrived.
        bool candidateRuns;
    };
    const Case cases[] = {
        {"install.prepared", false, false},   {"install.exchanged", false, true},
        {"install.moved", false, true},       {"install.candidateInstalled", false, true},
        {"install.backupReady", true, false},
    };
    for (const auto& c : cases) {
        InstallFixture x;
        const fs::path destination =
            c.emptyDestination ? x.f.temp.path() / "data" / "tavrin-app" / "TAVRIN" : x.f.app;
        {
            // The scope ends the simulated crash before recovery starts, so that the recovery
            // below runs undisturbed.
            ScopedCrashAt crash(c.step);
            EXPECT_THROW((void)x.install(destination), SimulatedCrash) << c.step;
        }
        AppUpdateRecovery::recoverSafeTransactions(destination, x.f.verifier, {});
        // A candidate already in place is not rolled back by the step above but waits for a ready
        // launch, which this commit stands for. Where recovery has already settled the
        // transaction, nothing is pending and the commit is skipped.
        if (AppUpdateRecovery::pendingReadyTransaction(destination, x.f.verifier)) {
            auto committed = AppUpdateRecovery::commitPendingReadyLaunch(destination, x.f.verifier);
            ASSERT_TRUE(committed.ok()) << c.step;
        }
        EXPECT_EQ(fakeTreeSeal(destination), c.candidateRuns ? x.f.candidate : x.f.previous)
            << c.step;
        std::set<std::string> left;
        // Lists the destination's own parent, since in the empty-destination row that is not the
        // folder of the running tree.
        for (const auto& entry : fs::directory_iterator(destination.parent_path()))
            left.insert(entry.path().filename().string());
        EXPECT_EQ(left, std::set<std::string>{"TAVRIN"}) << c.step;
    }
}

TEST(AppUpdateInstallationRun, ItemsNoManifestNamesAreClearedByTheNextInstall) {
    InstallFixture x;
    // One identifier shared by all the leftovers. No manifest is written for it, so they can be
    // recognized only by their names.
    const std::string id = makeUUIDString();
    makeSealedTree(x.f.folder / (".TAVRIN-stage-" + id), x.f.candidate);
    writeFile(x.f.folder / (".TAVRIN-update-helper-" + id), "old");
    writeFile(x.f.folder / ("..TAVRIN-update-" + id + ".json.tmp-0a1b"), "{");
    // A replacement that outlived its helper confirmed after the transaction was finished.
    writeFile(x.f.folder / (".TAVRIN-update-" + id + ".confirmed"), "token");
    auto installed = x.install(x.f.app);
    ASSERT_TRUE(installed.ok()) << installed.error().localizedDescription;
    // The leftovers are checked by name and not by listing the folder, because the install that
    // has just succeeded keeps its own backup, helper and manifest there until it is committed.
    EXPECT_FALSE(fs::exists(x.f.folder / (".TAVRIN-stage-" + id)));
    EXPECT_FALSE(fs::exists(x.f.folder / (".TAVRIN-update-helper-" + id)));
    EXPECT_FALSE(fs::exists(x.f.folder / ("..TAVRIN-update-" + id + ".json.tmp-0a1b")));
    EXPECT_FALSE(fs::exists(x.f.folder / (".TAVRIN-update-" + id + ".confirmed")));
}

}  // namespace
}  // namespace tavrin::testing
