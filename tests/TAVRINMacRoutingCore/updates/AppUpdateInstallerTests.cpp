/*
 * Pins the value-level parts of the app updater: checksum normalising, error conversion, stage
 * names, the cancellation state machine, file hashing, and version and build ordering. Tables of
 * inputs and expected results drive the text checks, while the cancellation tests walk one object
 * through its calls in order and watch what the handler records. No state is carried from one test
 * to another, and the digest test makes its own temporary folder.
 */
#include "TAVRINMacRoutingCore/updates/AppUpdateInstaller.hpp"

#include "support/TempDir.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <optional>
#include <string>

namespace tavrin {
namespace {

using Kind = AppUpdateInstallerError::Kind;

TEST(AppUpdateChecksum, NormalizesOnlyExactlySixtyFourHexDigits) {
    const std::string upper(64, 'A');
    const std::string lower(64, 'a');
    struct Case {
        std::string input;
        std::optional<std::string> expected;
    };
    // Blanks count only at the ends. The last two 64-character inputs, 63 digits plus "g" and 32 +
    // blank + 31, have the right length, so a length check alone would let them through.
    const Case cases[] = {
        {upper + "\n", lower},
        {"  " + upper + " \r\n", lower},
        {lower, lower},
        {std::string(63, 'a'), std::nullopt},
        {std::string(65, 'a'), std::nullopt},
        {std::string(63, 'a') + "g", std::nullopt},
        {std::string(32, 'a') + " " + std::string(31, 'a'), std::nullopt},
        {"", std::nullopt},
        {"   ", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(normalizedSHA256(c.input), c.expected) << "[" << c.input << "]";
    }
}

TEST(AppUpdateInstallerErrorText, CarriedTextsFollowTheirPrefixAndSurviveTheErrorForm) {
    struct Case {
        AppUpdateInstallerError error;
        std::string description;
    };
    // An empty carried text still leaves the prefix with its trailing blank, whereas kinds without
    // a text give one fixed sentence.
    const Case cases[] = {
        {{Kind::downloadFailed, "timed out"}, "The update download failed: timed out"},
        {{Kind::packageExtractionFailed, "bad zip"},
         "The update package could not be opened: bad zip"},
        {{Kind::installationFailed, ""}, "The update could not be installed: "},
        {{Kind::checksumMismatch, {}}, "The downloaded update failed SHA-256 verification."},
        {{Kind::unsupportedPackage, {}}, "The update package must be a ZIP file."},
        {{Kind::unsafeInstallDestination, {}},
         "TAVRIN could not find a safe writable installation location."},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.error.errorDescription(), c.description);
        // The generic form shows the whole sentence, yet decoding must give back a value equal to
        // the original, so the prefix must not end up in the carried text.
        const Error error = c.error.toError();
        EXPECT_EQ(error.localizedDescription, c.description);
        EXPECT_EQ(AppUpdateInstallerError::from(error), c.error) << c.description;
    }
    // Decoding needs both a matching domain and a known code: the first error fails on the domain,
    // the second on code 999.
    EXPECT_FALSE(AppUpdateInstallerError::from(Error("File", 2, "x")));
    EXPECT_FALSE(AppUpdateInstallerError::from(Error(std::string(appUpdateErrorDomain), 999)));
}

TEST(AppUpdateStageRaw, RoundTripsItsNamesAndNothingElse) {
    for (auto stage :
         {AppUpdateStage::downloading, AppUpdateStage::verifying, AppUpdateStage::extracting,
          AppUpdateStage::validating, AppUpdateStage::installing}) {
        EXPECT_EQ(appUpdateStageFromRawValue(rawValue(stage)), stage);
    }
    EXPECT_FALSE(appUpdateStageFromRawValue("Downloading"));
    EXPECT_FALSE(appUpdateStageFromRawValue(""));
}

TEST(AppUpdateCancellationState, CancelTakesEffectOnceAndOnlyWhilePreparing) {
    AppUpdateCancellation cancellation;
    int calls = 0;
    EXPECT_TRUE(cancellation.canCancel());
    EXPECT_TRUE(cancellation.setCancellationHandler([&] { ++calls; }));
    EXPECT_TRUE(cancellation.cancel());
    EXPECT_FALSE(cancellation.cancel());
    EXPECT_EQ(calls, 1);
    EXPECT_TRUE(cancellation.isCancelled());
    EXPECT_FALSE(cancellation.setCancellationHandler([&] { ++calls; }));
    EXPECT_FALSE(cancellation.beginInstalling());
    // Cancelled is final: a later finish must not turn it into finished, as it does after
    // beginInstalling in the next test.
    cancellation.finish();
    EXPECT_TRUE(cancellation.isCancelled());
    EXPECT_EQ(cancellation.state(), AppUpdateCancellation::State::cancelled);
}

TEST(AppUpdateCancellationState, ThePointOfNoReturnAndFinishShutOutCancel) {
    AppUpdateCancellation installing;
    int calls = 0;
    ASSERT_TRUE(installing.setCancellationHandler([&] { ++calls; }));
    // From here on cancel is refused and must not run the handler, even though one was registered
    // in time.
    EXPECT_TRUE(installing.beginInstalling());
    EXPECT_FALSE(installing.canCancel());
    EXPECT_FALSE(installing.cancel());
    EXPECT_EQ(calls, 0);
    installing.finish();
    EXPECT_EQ(installing.state(), AppUpdateCancellation::State::finished);

    AppUpdateCancellation finished;
    finished.finish();
    EXPECT_FALSE(finished.cancel());
    EXPECT_FALSE(finished.isCancelled());
}

TEST(AppUpdateCancellationState, TheHandlerMayAskTheStateWithoutDeadlock) {
    AppUpdateCancellation cancellation;
    bool sawCancelled = false;
    // The handler calls back into the object that is running it, so cancel would hang here if it
    // held a non-recursive lock during the call. Seeing true also proves that the state changes
    // before the handler runs.
    ASSERT_TRUE(
        cancellation.setCancellationHandler([&] { sawCancelled = cancellation.isCancelled(); }));
    EXPECT_TRUE(cancellation.cancel());
    EXPECT_TRUE(sawCancelled);
}

TEST(AppUpdateFileDigest, HashesContentRefusesLinksAndStops) {
    testing::TempDir dir;
    testing::writeFile(dir / "empty", "");
    testing::writeFile(dir / "abc", "abc");
    // The link points at a file that hashes without trouble, so its refusal below can only come
    // from its being a link.
    std::filesystem::create_symlink(dir / "abc", dir / "link");

    auto empty = appUpdateFileSHA256(dir / "empty");
    ASSERT_TRUE(empty);
    EXPECT_EQ(*empty, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    auto abc = appUpdateFileSHA256(dir / "abc");
    ASSERT_TRUE(abc);
    EXPECT_EQ(*abc, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");

    EXPECT_FALSE(appUpdateFileSHA256(dir / "link"));
    EXPECT_FALSE(appUpdateFileSHA256(dir / "missing"));

    // The flag is raised before the call, so even a three-byte file must end in the cancellation
    // error and not in a digest.
    const std::atomic<bool> stop{true};
    auto stopped = appUpdateFileSHA256(dir / "abc", &stop);
    ASSERT_FALSE(stopped);
    EXPECT_TRUE(isAppUpdateCancelled(stopped.error()));
}

}  // namespace
}  // namespace tavrin

namespace tavrin {
namespace {

TEST(AppUpdateVersionOrder, ComparesVersionsPieceByPiece) {
    struct Case {
        std::string a;
        std::string b;
        int order;
    };
    // Numeric pieces compare as numbers, so 1.10.0 beats 1.9.9 although "10" sorts before "9" as
    // text. A missing piece counts as 0 (1.2 equals 1.2.0), but an empty one does not: 1..2 sorts
    // below 1.0.2.
    const Case cases[] = {
        {"1.2.3", "1.2.3", 0},
        {"1.10.0", "1.9.9", 1},
        {"1.2", "1.2.0", 0},
        {"1.2.0.1", "1.2", 1},
        {"2.0", "10.0", -1},
        {"1.2.3-beta", "1.2.3-Beta", 0},
        {"1.2.3b", "1.2.3a", 1},
        {"1.2.beta10", "1.2.beta9", 1},
        {"1.02", "1.2", 0},
        {"-1", "0", -1},
        {"+2", "1", 1},
        {"", "0", -1},  // an empty piece sorts before "0" as text
        {"1..2", "1.0.2", -1},
        {"99999999999999999999", "1", 1},  // beyond 64 bits: compared as text by digit runs
    };
    for (const auto& c : cases) {
        EXPECT_EQ(AppUpdateInstaller::compareVersions(c.a, c.b), c.order) << c.a << " vs " << c.b;
        // Swapping the arguments must flip the sign, which catches a rule that looks at one side
        // only.
        EXPECT_EQ(AppUpdateInstaller::compareVersions(c.b, c.a), -c.order) << c.b << " vs " << c.a;
    }
}

TEST(AppUpdateVersionOrder, ComparesBuildsAsOneText) {
    struct Case {
        std::string a;
        std::string b;
        int order;
    };
    // Digit runs inside the text still compare by value: 20a beats 3a, 1.10 beats 1.9, and the
    // leading zero of 0100 does not count.
    const Case cases[] = {
        {"100", "99", 1},   {"100", "100", 0}, {"0100", "100", 0},
        {"1.10", "1.9", 1}, {"b12", "B12", 0}, {"", "1", -1},
        {"abc", "abd", -1}, {"-5", "3", -1},   {"20a", "3a", 1},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(AppUpdateInstaller::compareBuilds(c.a, c.b), c.order) << c.a << " vs " << c.b;
        EXPECT_EQ(AppUpdateInstaller::compareBuilds(c.b, c.a), -c.order) << c.b << " vs " << c.a;
    }
}

}  // namespace
}  // namespace tavrin
