/*
 * Checks how an interrupted update is finished or undone afterwards. Each case builds an install
 * folder with a transaction, brings it into a given state through real exchanges, removals or a
 * simulated crash, and then reads the result from the tree at the application path and the names
 * left in the folder. The first table hands the transaction straight to recover; the second has
 * the folder scan find it on disk. Later tests separate what the scan settles by itself from what
 * waits for a ready launch, and the last covers the command-line check for a verification run.
 */
#include "TAVRINMacRoutingCore/updates/AppUpdateRecovery.hpp"

#include "support/UpdateFolder.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <vector>

namespace tavrin::testing {
namespace {

namespace fs = std::filesystem;
using Kind = AppUpdateTransactionError::Kind;
using Phase = AppUpdateTransactionPhase;

// Collects the lines a scan logs. The callback points back to this object, so it must live as long
// as the scan, and it copies each line because a string_view does not own its text.
struct Scan {
    std::vector<std::string> lines;
    AppUpdateRecovery::Log log() {
        return [this](std::string_view line) { lines.emplace_back(line); };
    }
};

TEST(AppUpdateRecoverTable, FinishesOrUndoesEachInterruptedState) {
    // Previous and candidate name the tree expected at the application path after a successful
    // recovery; fails means an error and a folder left as it was.
    enum class Outcome { previous, candidate, fails };
    struct Case {
        const char* name;
        std::function<void(UpdateFolder&)> arrange;
        Outcome outcome;
    };
    const Case cases[] = {
        {"confirmed launch: commit",
         [](UpdateFolder& f) {
             // After this call the candidate is at the application path and the previous tree is
             // in the backup. The confirmation written next is what turns recovery from a rollback
             // into a commit.
             f.installCandidate();
             ASSERT_TRUE(f.tx.writeConfirmation().ok());
         },
         Outcome::candidate},
        {"phase confirmed, backup gone, candidate in place: finish the clean-up",
         [](UpdateFolder& f) {
             f.installCandidate();
             // The state of a commit that stopped after deleting the backup. The recorded phase is
             // now the sole proof that the candidate may stay.
             ASSERT_TRUE(f.tx.recordPhase(Phase::confirmed).ok());
             fs::remove_all(f.tx.backupApplicationURL);
         },
         Outcome::candidate},
        {"candidate installed, no confirmation: roll back",
         [](UpdateFolder& f) { f.installCandidate(); }, Outcome::previous},
        {"previous at the staged location: roll back",
         [](UpdateFolder& f) {
             // Swaps the trees without recording a new phase, as if the process died right after
             // the exchange. The manifest still tells of the time before it, so recovery has to
             // find the previous tree at the staged path.
             f.stageCandidate();
             ASSERT_TRUE(f.tx.persist().ok());
             ASSERT_EQ(exchangeAtomically(f.app, f.tx.stagedApplicationURL), 0);
         },
         Outcome::previous},
        {"rolling back, already exchanged: only clean up",
         [](UpdateFolder& f) {
             // The phase is recorded first, then the trees are swapped back. Another exchange
             // would put the candidate in place again, so recovery must look at where the trees
             // are and not just at the phase.
             f.installCandidate();
             ASSERT_TRUE(f.tx.recordPhase(Phase::rollingBack).ok());
             ASSERT_EQ(exchangeAtomically(f.app, f.tx.backupApplicationURL), 0);
         },
         Outcome::previous},
        {"prepared, previous in place: abandon the stage",
         [](UpdateFolder& f) {
             // The application path has not been touched yet, so undoing means no more than
             // removing the stage and the transaction's files.
             f.stageCandidate();
             ASSERT_TRUE(f.tx.persist().ok());
         },
         Outcome::previous},
        {"candidate in place, backup and stage gone: nothing provable",
         [](UpdateFolder& f) {
             // Differs from the confirmed case above in the recorded phase alone. Without it, and
             // with no previous tree to return to, neither a commit nor a rollback can be
             // justified.
             f.installCandidate();
             fs::remove_all(f.tx.backupApplicationURL);
         },
         Outcome::fails},
    };
    for (const auto& c : cases) {
        UpdateFolder f;
        c.arrange(f);
        // Taken after the arrangement, so that a failed recovery can be shown to have added and
        // removed nothing.
        const auto before = f.names();
        auto recovered = AppUpdateRecovery::recover(f.tx, f.verifier);
        if (c.outcome == Outcome::fails) {
            ASSERT_FALSE(recovered.ok()) << c.name;
            EXPECT_EQ(recovered.error().userInfoText("detail"),
                      "no verified rollback or commit state was available")
                << c.name;
            EXPECT_EQ(f.names(), before) << c.name;
            continue;
        }
        ASSERT_TRUE(recovered.ok()) << c.name << ": " << recovered.error().localizedDescription;
        EXPECT_TRUE(f.appIs(c.outcome == Outcome::previous ? f.previous : f.candidate)) << c.name;
        // Just the installed tree may remain: manifest, confirmation, backup and stage must be
        // gone.
        EXPECT_EQ(f.names(), std::set<std::string>{"TAVRIN"}) << c.name;
    }
}

// A kill at any durable step of a commit or a rollback leaves a state the next launch finishes.
TEST(AppUpdateRecoverTable, AKillAfterEachDurableStepIsFinishedByTheNextLaunch) {
    struct Case {
        // The point at which the simulated crash is thrown. A name the code doesn't reach would
        // throw nothing, and the test would fail.
        const char* step;
        bool commit;
        // Starts with nothing at the application path and the previous tree in the backup, for the
        // rollback step that restores a tree instead of exchanging two.
        bool emptyInstall;
        bool expectCandidate;
    };
    const Case cases[] = {
        {"commit.confirmed", true, false, true},
        {"commit.backupRemoved", true, false, true},
        {"rollback.rollingBack", false, false, false},
        {"rollback.exchanged", false, false, false},
        {"rollback.candidateParked", false, false, false},
        {"rollback.restored", false, true, false},
    };
    for (const auto& c : cases) {
        UpdateFolder f;
        if (c.emptyInstall) {
            // The manifest must be on disk before the tree is moved away, since the scan below has
            // nothing else to find the transaction by.
            ASSERT_TRUE(f.tx.persist().ok());
            fs::rename(f.app, f.tx.backupApplicationURL);
        } else {
            f.installCandidate();
        }
        if (c.commit) {
            ASSERT_TRUE(f.tx.writeConfirmation().ok());
        }
        {
            // Limited to this block, so that the recovery after it runs without the crash point.
            ScopedCrashAt crash(c.step);
            if (c.commit) {
                EXPECT_THROW((void)f.tx.commit(f.verifier), SimulatedCrash) << c.step;
            } else {
                EXPECT_THROW((void)f.tx.rollback(f.verifier), SimulatedCrash) << c.step;
            }
        }
        // Whatever runs next: the tree now installed, the candidate or the previous.
        Scan scan;
        // Is given the application path but not the transaction, so it must read the state back
        // from disk as a new process would.
        AppUpdateRecovery::recoverSafeTransactions(f.app, f.verifier, scan.log());
        // One line means one transaction settled in a single pass. It has to be an ASSERT, because
        // the next line reads the first element.
        ASSERT_EQ(scan.lines.size(), 1u) << c.step;
        EXPECT_EQ(scan.lines[0], "Recovered interrupted update transaction id=" + f.tx.identifier)
            << c.step;
        EXPECT_TRUE(f.appIs(c.expectCandidate ? f.candidate : f.previous)) << c.step;
        EXPECT_EQ(f.names(), std::set<std::string>{"TAVRIN"}) << c.step;
    }
}

TEST(AppUpdateRecoveryScan, LeavesThisLaunchsOwnTransactionAndReportsUnreadableOnes) {
    {
        // A folder without a transaction. Nothing is logged, and the commit call succeeds with the
        // value false: having nothing to commit is no error.
        UpdateFolder f;
        Scan scan;
        AppUpdateRecovery::recoverSafeTransactions(f.app, f.verifier, scan.log());
        EXPECT_TRUE(scan.lines.empty());
        EXPECT_FALSE(AppUpdateRecovery::pendingReadyTransaction(f.app, f.verifier));
        EXPECT_FALSE(*AppUpdateRecovery::commitPendingReadyLaunch(f.app, f.verifier));
    }
    {
        UpdateFolder f;
        const fs::path truncated = f.folder / (".TAVRIN-update-" + makeUUIDString() + ".json");
        writeFile(truncated, "{\"applicationURL\":");
        // The upper-case extension doesn't match the scan's file names. Two files lie here, yet
        // one line is expected.
        writeFile(f.folder / (".TAVRIN-update-" + makeUUIDString() + ".JSON"), "{}");
        Scan scan;
        AppUpdateRecovery::recoverSafeTransactions(f.app, f.verifier, scan.log());
        EXPECT_EQ(scan.lines, std::vector<std::string>{"Update recovery requires manual attention: "
                                                       "The update transaction is invalid."});
        // An unreadable manifest is reported and kept, so that the evidence is still there for
        // someone to look at.
        EXPECT_TRUE(fs::exists(truncated));
        EXPECT_FALSE(AppUpdateRecovery::pendingReadyTransaction(f.app, f.verifier));
    }
    {
        // The new tree started by hand while its transaction waits.
        UpdateFolder f;
        // The table above shows recover rolling this same state back. The scan leaves it alone
        // when the candidate is the tree at the application path, or it would take away the tree
        // that is being launched.
        f.installCandidate();
        Scan scan;
        AppUpdateRecovery::recoverSafeTransactions(f.app, f.verifier, scan.log());
        EXPECT_TRUE(scan.lines.empty());
        EXPECT_TRUE(fs::exists(f.tx.manifestURL));
        auto pending = AppUpdateRecovery::pendingReadyTransaction(f.app, f.verifier);
        ASSERT_TRUE(pending);
        EXPECT_EQ(pending->identifier, f.tx.identifier);
        // True means that a transaction was committed. The backup goes with it, so the previous
        // tree can't be restored from here on.
        auto committed = AppUpdateRecovery::commitPendingReadyLaunch(f.app, f.verifier);
        ASSERT_TRUE(committed.ok());
        EXPECT_TRUE(*committed);
        EXPECT_EQ(f.names(), std::set<std::string>{"TAVRIN"});
        EXPECT_TRUE(f.appIs(f.candidate));
    }
    {
        // Already confirmed: the scan commits it, the pending search skips it.
        UpdateFolder f;
        f.installCandidate();
        ASSERT_TRUE(f.tx.writeConfirmation().ok());
        // Asked before the scan, while the manifest still exists. Afterwards the search would come
        // back empty simply because the scan had removed it.
        EXPECT_FALSE(AppUpdateRecovery::pendingReadyTransaction(f.app, f.verifier));
        Scan scan;
        AppUpdateRecovery::recoverSafeTransactions(f.app, f.verifier, scan.log());
        EXPECT_EQ(scan.lines.size(), 1u);
        EXPECT_EQ(f.names(), std::set<std::string>{"TAVRIN"});
    }
    {
        // Run by the previous tree, put back by a rollback cut short: it only cleans up.
        UpdateFolder f;
        f.installCandidate();
        // Swaps the trees back without recording rollingBack, so the disk still says
        // candidateInstalled while the previous tree is in place.
        ASSERT_EQ(exchangeAtomically(f.app, f.tx.backupApplicationURL), 0);
        Scan scan;
        AppUpdateRecovery::recoverSafeTransactions(f.app, f.verifier, scan.log());
        EXPECT_EQ(scan.lines,
                  std::vector<std::string>{"Recovered interrupted update transaction id=" +
                                           f.tx.identifier});
        EXPECT_TRUE(f.appIs(f.previous));
        EXPECT_EQ(f.names(), std::set<std::string>{"TAVRIN"});
    }
}

TEST(AppUpdateVerificationModeTest, NeedsBothOptionsAndOneTokenThatLoads) {
    UpdateFolder f;
    f.installCandidate();
    const std::string m = f.tx.manifestURL.string();
    const std::string token = f.tx.authenticationToken;
    struct Case {
        std::vector<std::string> arguments;
        // The token as it arrives outside the arguments, where a "-" takes its place.
        std::optional<std::string> input;
        bool enabled;
    };
    // The first two cases show that the order of the options doesn't matter. The others each spoil
    // one thing: an option without its value, two tokens that differ, a wrong manifest path, no
    // input, and an input that is not this transaction's token.
    const Case cases[] = {
        {{"app", "--packaged-update-verification", "-", "--confirm-update", m, "-"}, token, true},
        {{"app", "--confirm-update", m, "-", "--packaged-update-verification", "-"}, token, true},
        {{"app", "--confirm-update", m, "-", "--packaged-update-verification"}, token, false},
        {{"app", "--packaged-update-verification", makeUUIDString(), "--confirm-update", m, "-"},
         token,
         false},
        {{"app", "--packaged-update-verification", "-", "--confirm-update", m + ".x", "-"},
         token,
         false},
        {{"app", "--packaged-update-verification", "-", "--confirm-update", m, "-"},
         std::nullopt,
         false},
        {{"app", "--packaged-update-verification", "-", "--confirm-update", m, "-"},
         makeUUIDString(),
         false},
    };
    // The cases carry no names, so a failure prints the index instead.
    for (std::size_t i = 0; i < std::size(cases); ++i)
        EXPECT_EQ(AppUpdateVerificationMode::isEnabled(cases[i].arguments, cases[i].input),
                  cases[i].enabled)
            << i;
    // The check may load the transaction but not move it on: the phase is unchanged and no
    // confirmation was written, even though two of the cases were accepted.
    EXPECT_EQ(f.phaseOnDisk(), Phase::candidateInstalled);
    EXPECT_FALSE(fs::exists(f.tx.confirmationURL));
}

}  // namespace
}  // namespace tavrin::testing
