/*
 * Runs whole update attempts against a temporary folder, with the network step replaced by a file
 * copy. The fixture holds the installed release, the announced package and the recorded progress.
 * A test changes the descriptor, the package, the token or the duringDownload hook, starts a run,
 * and then reads the outcome from the disk: the version in the installed tree, the cached package,
 * the partial file and the work folders. The hook is called inside the download step, so a test
 * can look at a run, fail it or cancel it halfway.
 */
#include "TAVRINMacRoutingCore/updates/AppUpdatePipeline.hpp"

#include "support/UpdateRelease.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <mutex>

namespace tavrin {
namespace {

namespace fs = std::filesystem;
using Kind = AppUpdateInstallerError::Kind;
using testing::UpdatePackage;

// The pipeline over a test folder: A installed, B published as a package the "download" copies
// from the release folder into the partial file, as the real one would leave it.
struct Pipeline : ::testing::Test {
    // Must stay the first member: the initialisers of cacheFolder and b below read it, and members
    // are initialised in the order of declaration.
    testing::UpdateRelease release;
    fs::path cacheFolder = release.temp.path() / "cache/com.tavrin.macos/Updates";
    // Not const, because a test may swap in another package; descriptor() and the fake download
    // both read it at the moment they are called.
    UpdatePackage b = release.package("1.1.0", "110");
    int downloads = 0;
    // Called before the package is copied. A failed status ends the download there, so whatever
    // the hook wrote to the partial file is what remains.
    std::function<Status(const fs::path&, const AppUpdatePipeline::ProgressSink&,
                         const std::atomic<bool>&)>
        duringDownload;
    // Guards the append to reports. The tests read reports without it, once run has returned.
    std::mutex lock;
    std::vector<AppUpdateProgress> reports;

    AppUpdatePipeline::Environment environment() {
        AppUpdatePipeline::Environment env;
        env.cacheFolder = cacheFolder;
        env.verifier = release.verifier();
        env.trust = release.trust();
        env.roots.systemFolder.clear();
        env.roots.dataHome = release.temp.path() / "data";
        // Captures the fixture by pointer, so a pipeline built from this environment must not
        // outlive the test. The URL is ignored: the bytes come from b.
        env.download = [this](const std::string&, const fs::path& partial, std::int64_t,
                              const AppUpdatePipeline::ProgressSink& progress,
                              const std::atomic<bool>& stop) -> Status {
            // Counted before the hook runs, so a download that fails or is cancelled counts too.
            ++downloads;
            if (duringDownload)
                if (auto status = duringDownload(partial, progress, stop); !status) return status;
            // A partial file may already exist, and without overwrite_existing copy_file would
            // then throw instead of replacing it.
            fs::copy_file(b.path, partial, fs::copy_options::overwrite_existing);
            return {};
        };
        return env;
    }
    // Describes b exactly, as a step from 1.0.0 (100) to 1.1.0 (110), so an unedited descriptor
    // installs. Digest and size are copied at the time of the call; a later change of b needs them
    // set again.
    AppUpdateDescriptor descriptor() const {
        AppUpdateDescriptor d;
        d.downloadURL = "https://releases.tavrin-a.test/" + b.fileName;
        d.expectedSHA256 = b.sha256;
        d.expectedFileSize = b.size;
        d.targetVersion = "1.1.0";
        d.targetBuild = "110";
        d.currentVersion = "1.0.0";
        d.currentBuild = "100";
        d.bundleIdentifier = "com.tavrin.macos";
        return d;
    }
    // Builds a new pipeline over the same folders for each call, and the default argument makes a
    // new token each time. Reports are appended, not cleared, so a second run in one test would
    // add to the first one's list.
    Result<AppUpdateInstallResult> run(
        const AppUpdateDescriptor& d,
        std::shared_ptr<AppUpdateCancellation> token = std::make_shared<AppUpdateCancellation>()) {
        AppUpdatePipeline pipeline(environment());
        return pipeline.downloadAndInstall(d, release.app, token, [this](const auto& p) {
            std::lock_guard guard(lock);
            reports.push_back(p);
        });
    }
    // Empty for a success. An error that is not an installer error also gives an empty value, but
    // the expectation has then already failed the test, so it can't pass for a success unnoticed.
    std::optional<Kind> kindOf(const Result<AppUpdateInstallResult>& result) const {
        if (result) return std::nullopt;
        auto error = AppUpdateInstallerError::from(result.error());
        EXPECT_TRUE(error) << result.error().localizedDescription;
        return error ? std::optional<Kind>(error->kind) : std::nullopt;
    }
    AppUpdatePackageCache cache() const { return AppUpdatePackageCache(cacheFolder); }
    // The first test covers a failed lookup, the second a lookup that found no package; both count
    // as not cached.
    bool cached(const AppUpdateDescriptor& d) const {
        auto stored = cache().storedPackage(d);
        return stored && *stored;
    }
    // The path is derived from the descriptor, so ask with the same one the run was given.
    bool partialLeft(const AppUpdateDescriptor& d) const {
        auto partial = cache().partialPackageURL(d);
        return partial && fs::exists(*partial);
    }
    std::vector<fs::path> workFolders() const {
        std::vector<fs::path> out;
        // A sibling of the Updates folder, not a child of it. If it doesn't exist the list is
        // empty, so an empty result means either never created or cleaned up.
        const fs::path root = cacheFolder.parent_path() / "UpdateWork";
        if (!fs::exists(root)) return out;
        for (const auto& e : fs::directory_iterator(root)) out.push_back(e.path());
        return out;
    }
    // Reads the version through the verifier, so a tree it can't identify gives an empty string
    // and fails the comparison with an expected version.
    std::string runningVersion() const {
        auto identity = release.verifier()(release.app);
        return identity ? identity->version : "";
    }
};

TEST_F(Pipeline, ADownloadedPackageIsCheckedInstalledAndKeptInTheCache) {
    duringDownload = [&](const fs::path&, const auto&, const auto&) -> Status {
        // The run's private work folder exists while it runs.
        const auto folders = workFolders();
        // Expectations in this hook can't be ASSERT_ macros: those return without a value, and the
        // hook has to return a Status.
        EXPECT_EQ(folders.size(), 1u);
        for (const auto& folder : folders) EXPECT_EQ(testing::modeOf(folder) & 0777, 0700u);
        return {};
    };
    auto result = run(descriptor());
    ASSERT_TRUE(result) << result.error().localizedDescription;
    EXPECT_EQ(result->applicationURL, release.app);
    // The run ends with the new tree in place but the transaction still open. Committing it is a
    // later step, which needs the new tree's launch to be confirmed.
    EXPECT_EQ(result->transaction.phase, AppUpdateTransactionPhase::candidateInstalled);
    EXPECT_EQ(runningVersion(), "1.1.0");
    EXPECT_TRUE(cached(descriptor()));
    EXPECT_FALSE(partialLeft(descriptor()));
    EXPECT_TRUE(workFolders().empty());
    // Compares the whole sequence, with exact doubles. The fake download reports no progress, so
    // the first point is verifying at 0.67; installing appears twice, at 0.93 and again at 1.0
    // when done.
    std::vector<std::pair<AppUpdateStage, double>> points;
    for (const auto& r : reports) points.emplace_back(r.stage, r.fraction);
    const std::vector<std::pair<AppUpdateStage, double>> expected = {
        {AppUpdateStage::verifying, 0.67},  {AppUpdateStage::extracting, 0.74},
        {AppUpdateStage::validating, 0.84}, {AppUpdateStage::installing, 0.93},
        {AppUpdateStage::installing, 1.0},
    };
    EXPECT_EQ(points, expected);
}

TEST_F(Pipeline, ACachedPackageIsNotFetchedAgain) {
    // Fills the cache under the descriptor the run will use, so the lookup finds the package and
    // the download step is skipped.
    ASSERT_TRUE(cache().store(b.path, descriptor()).ok());
    auto result = run(descriptor());
    ASSERT_TRUE(result) << result.error().localizedDescription;
    EXPECT_EQ(downloads, 0);
    ASSERT_FALSE(reports.empty());
    // A cached package still passes through the verifying stage; a cache hit saves the transfer,
    // not the check.
    EXPECT_EQ(reports.front().stage, AppUpdateStage::verifying);
}

TEST_F(Pipeline, ABadPackageFailsLeavesTheRunningTreeAndLeavesTheCache) {
    // Carries the same version and build as b, so the case that uses it can't be refused for its
    // numbers.
    const UpdatePackage foreign = release.package("1.1.0", "110", 0, true);
    struct Case {
        const char* name;
        std::function<void(AppUpdateDescriptor&)> edit;
        Kind kind;
    };
    // Each edit breaks one thing and leaves the rest valid. The digest of 64 letters, for example,
    // is well formed, so it passes the descriptor check and fails only when compared with the
    // file's real digest.
    const Case cases[] = {
        {"size differs", [&](auto& d) { d.expectedFileSize = b.size + 1; }, Kind::fileSizeMismatch},
        {"digest differs", [&](auto& d) { d.expectedSHA256 = std::string(64, 'a'); },
         Kind::checksumMismatch},
        {"another version", [&](auto& d) { d.targetVersion = "1.2.0"; }, Kind::versionMismatch},
        {"not newer",
         [&](auto& d) {
             // Makes current equal to target, which counts as a downgrade. The installed tree is
             // still 1.0.0, so this refusal comes from the descriptor's own numbers.
             d.currentVersion = "1.1.0";
             d.currentBuild = "110";
         },
         Kind::downgradeRejected},
        {"sealed by a stranger",
         [&](auto& d) {
             // Swaps the file the fake download delivers. Digest and size follow it, so the
             // package passes both file checks and is refused for what it contains.
             b = foreign;
             d.expectedSHA256 = foreign.sha256;
             d.expectedFileSize = foreign.size;
         },
         Kind::applicationMissing},
        {"not a zip", [&](auto& d) { d.downloadFileName = "TAVRIN.dmg"; },
         Kind::unsupportedPackage},
    };
    const UpdatePackage good = b;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Undoes the swap made by the stranger's case. It has to come before descriptor(), which
        // copies digest and size from b.
        b = good;
        auto d = descriptor();
        c.edit(d);
        EXPECT_EQ(kindOf(run(d)), c.kind);
        EXPECT_EQ(runningVersion(), "1.0.0");
        EXPECT_FALSE(cached(d));
        EXPECT_TRUE(workFolders().empty());
        // Counts what lies beside the installed tree. One entry means the tree itself, with no
        // stage, backup or transaction file left by the failed run.
        std::size_t siblings = 0;
        for ([[maybe_unused]] const auto& e : fs::directory_iterator(release.apps)) ++siblings;
        EXPECT_EQ(siblings, 1u);
    }
}

TEST_F(Pipeline, TheDescriptorIsRefusedBeforeAnythingIsTouched) {
    struct Case {
        const char* name;
        std::function<void(AppUpdateDescriptor&)> edit;
        // Empty means that the descriptor is accepted.
        std::optional<Kind> kind;
    };
    // The limits are tested from both sides: 2147483648 bytes (2 GiB) pass and one more is
    // refused; 64 hex digits pass, even in upper case with blanks around them, and 63 are refused.
    // A version made of blanks counts as missing.
    const Case cases[] = {
        {"http", [](auto& d) { d.downloadURL = "http://releases.tavrin-a.test/p.zip"; },
         Kind::insecureDownloadURL},
        {"no scheme", [](auto& d) { d.downloadURL = "releases.tavrin-a.test/p.zip"; },
         Kind::insecureDownloadURL},
        {"upper-case scheme", [](auto& d) { d.downloadURL = "HTTPS://r.test/p.zip"; }, {}},
        {"short digest", [](auto& d) { d.expectedSHA256 = std::string(63, 'a'); },
         Kind::invalidChecksum},
        {"digest with blanks",
         [](auto& d) { d.expectedSHA256 = " " + std::string(64, 'A') + "\n"; },
         {}},
        {"negative size", [](auto& d) { d.expectedFileSize = -1; }, Kind::invalidFileSize},
        {"2 GiB", [](auto& d) { d.expectedFileSize = 2147483648; }, {}},
        {"past 2 GiB", [](auto& d) { d.expectedFileSize = 2147483649; }, Kind::invalidFileSize},
        {"blank version", [](auto& d) { d.targetVersion = " \n"; }, Kind::versionMismatch},
        {"no identifier", [](auto& d) { d.bundleIdentifier = ""; }, Kind::versionMismatch},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto d = descriptor();
        c.edit(d);
        const auto status = AppUpdatePipeline::validateDescriptor(d);
        // Accepted descriptors are not run: some of them no longer match the package, and the test
        // is about refusals.
        if (!c.kind) {
            EXPECT_TRUE(status.ok());
            continue;
        }
        ASSERT_FALSE(status.ok());
        EXPECT_EQ(AppUpdateInstallerError::from(status.error())->kind, *c.kind);
        // The token is still cancellable after the run, which shows that the refusal came before
        // the run made use of it.
        auto token = std::make_shared<AppUpdateCancellation>();
        EXPECT_EQ(kindOf(run(d, token)), c.kind);
        EXPECT_TRUE(token->canCancel());  // nothing started
        EXPECT_EQ(downloads, 0);
        // The fixture doesn't create this folder, so its absence proves that the refused run wrote
        // nothing there. The cases share one fixture, so this holds across the whole loop.
        EXPECT_FALSE(fs::exists(cacheFolder));
    }
}

TEST_F(Pipeline, AFailedDownloadKeepsItsPartialFileForTheNextTry) {
    // Leaves half a file and then fails, as a broken connection would. The fake download returns
    // before its copy, so the half file stays as written.
    duringDownload = [](const fs::path& partial, const auto&, const auto&) -> Status {
        testing::writeFile(partial, "PK half");
        return appUpdateError(Kind::downloadFailed, "connection reset");
    };
    auto result = run(descriptor());
    ASSERT_FALSE(result);
    // The message is a fixed sentence for the kind followed by the detail given with the error.
    EXPECT_EQ(result.error().localizedDescription, "The update download failed: connection reset");
    EXPECT_TRUE(partialLeft(descriptor()));
    EXPECT_TRUE(workFolders().empty());
}

TEST_F(Pipeline, ACancelDuringTheDownloadEndsTheRunAndKeepsThePartialFile) {
    auto token = std::make_shared<AppUpdateCancellation>();
    // Cancels from inside the download. The stop flag handed to the download must already be set
    // when cancel() returns, since a real transfer would poll it to end early.
    duringDownload = [&](const fs::path& partial, const auto&, const std::atomic<bool>& stop) {
        testing::writeFile(partial, "PK half");
        EXPECT_TRUE(token->cancel());
        EXPECT_TRUE(stop.load());
        return Status(appUpdateCancelledError());
    };
    auto result = run(descriptor(), token);
    ASSERT_FALSE(result);
    // A cancel is told apart by its own predicate, not by an installer error kind.
    EXPECT_TRUE(isAppUpdateCancelled(result.error()));
    EXPECT_TRUE(partialLeft(descriptor()));
    EXPECT_EQ(runningVersion(), "1.0.0");
    EXPECT_TRUE(workFolders().empty());
}

TEST_F(Pipeline, ACancelOnceInstallingHasBegunChangesNothing) {
    auto token = std::make_shared<AppUpdateCancellation>();
    bool refused = false;
    AppUpdatePipeline pipeline(environment());
    // Calls the pipeline directly instead of through run, because the test needs its own progress
    // callback to cancel at a chosen stage.
    auto result = pipeline.downloadAndInstall(descriptor(), release.app, token,
                                              [&](const AppUpdateProgress& p) {
                                                  // Installing is reported at its start and at its
                                                  // end, so the flag keeps the answer to the last
                                                  // attempt. A false from cancel() means that it is
                                                  // too late to stop.
                                                  if (p.stage == AppUpdateStage::installing)
                                                      refused = !token->cancel();
                                              });
    ASSERT_TRUE(result) << result.error().localizedDescription;
    EXPECT_TRUE(refused);
    EXPECT_EQ(runningVersion(), "1.1.0");
}

TEST_F(Pipeline, AReusedTokenRunsTheChecksButInstallsNothing) {
    auto token = std::make_shared<AppUpdateCancellation>();
    // Spends the token before the run. The download, the checks and the cache store still take
    // place, and the run ends as cancelled at the point where it would begin to install.
    token->finish();
    auto result = run(descriptor(), token);
    ASSERT_FALSE(result);
    EXPECT_TRUE(isAppUpdateCancelled(result.error()));
    EXPECT_EQ(downloads, 1);
    EXPECT_TRUE(cached(descriptor()));
    EXPECT_EQ(runningVersion(), "1.0.0");
}

TEST_F(Pipeline, AKilledRunsWorkFolderIsRemovedByTheNextRun) {
    const fs::path root = cacheFolder.parent_path() / "UpdateWork";
    // Stands for the folder of a process that died before its own clean-up.
    fs::create_directories(root / "TAVRINUpdate-LEFT-BEHIND/extracted");
    auto result = run(descriptor());
    ASSERT_TRUE(result) << result.error().localizedDescription;
    EXPECT_TRUE(workFolders().empty());
    // The folder was made above with default permissions, so owner-only access here shows that the
    // run also tightens a root that already exists.
    EXPECT_EQ(testing::modeOf(root) & 0777, 0700u);
}

}  // namespace
}  // namespace tavrin
