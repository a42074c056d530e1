/*
 * Runs AuthCredentialVault over in-memory stores and checks what is returned, what is left in the
 * stores and in which order they were called. The three fakes work on one shared World, where each
 * logged call gets a number and one chosen number can be made to fail. The logs show the protocol
 * the vault keeps: the flag goes up before the secure store changes, and comes down as the last
 * step, after the legacy tokens are deleted. A flag still raised at the next restore means that
 * all tokens are discarded. Later tests cover a fault at each call, the asynchronous forms,
 * destruction and many threads.
 */
#include "TAVRINMacRoutingCore/auth/AuthCredentialVault.hpp"

#include "support/AuthCredentialPairPrinter.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace tavrin {
namespace {

using Pair = AuthCredentialPair;
using MaybePair = std::optional<Pair>;

// No two of these pairs share a token, so a pair mixed from two of them equals none of them and
// cannot pass a comparison by chance.
const Pair pairA("access-a", "refresh-a");
const Pair pairB("access-b", "refresh-b");
const Pair legacyPair("legacy-access", "legacy-refresh");

// The code tells which call failed: 1 secure read, 2 secure write, 3 secure delete, 4 legacy read,
// 5 legacy delete, 6 either change of the flag.
Error storeError(std::int64_t code) {
    return Error("TestStore", code, "store failed");
}

// The three stores in memory, sharing one log of calls and one fault plan: the call with the
// given number (counting every call to any store from 1) fails without changing anything.
struct World {
    // The contents live here and not in the fakes, so a second vault built over the same World
    // finds what the first one left. That is how a restart is played.
    MaybePair secure;
    MaybePair legacy;
    bool flag = false;
    // What the secure store reads back after a write, instead of what it holds.
    MaybePair readBackOverride;
    // Goes up with the first successful write and stays up. A migration can therefore still see
    // the empty secure store on its first read, although an override is already set.
    bool written = false;

    std::vector<std::string> log;
    int calls = 0;
    // 0 means no fault, since the first call is already number 1.
    int failAt = 0;
    // These are atomic because they must still work when calls do overlap. The plain fields, such
    // as the log, rely on the vault making its store calls one at a time.
    std::atomic<int> inFlight{0};
    std::atomic<bool> overlapped{false};
    std::atomic<bool> severalThreads{false};
    std::optional<std::thread::id> firstThread;

    // Each logged store call starts here. The call is logged before the fault is decided, so a
    // failing call is in the log too, at index failAt - 1.
    bool fails(const std::string& call) {
        if (!firstThread) firstThread = std::this_thread::get_id();
        if (*firstThread != std::this_thread::get_id()) severalThreads = true;
        log.push_back(call);
        // The count moves on after a fault, so a fault happens once: with failAt = 3 the third
        // call fails, and a retry starts at call 4 and gets through.
        return ++calls == failAt;
    }
};

// Spans a whole store call, to see calls that overlap.
struct Entered {
    explicit Entered(World& w) : world(w) {
        // fetch_add returns the value before the addition, so anything but 0 means another store
        // call has not finished yet.
        if (world.inFlight.fetch_add(1) != 0) world.overlapped = true;
    }
    ~Entered() { world.inFlight.fetch_sub(1); }
    World& world;
};

class FakeSecure : public SecureAuthCredentialStoring {
public:
    explicit FakeSecure(World& w) : world(w) {}
    Result<MaybePair> readCredentials() override {
        Entered entered(world);
        if (world.fails("secure.read")) return storeError(1);
        // Replaces the answer alone; world.secure still holds what was really written.
        if (world.written && world.readBackOverride) return world.readBackOverride;
        return world.secure;
    }
    Status writeCredentials(const Pair& pair) override {
        Entered entered(world);
        // The logged name depends on the flag at this moment, so comparing the log also proves
        // that the flag was up while the secure store was being changed.
        if (world.fails(world.flag ? "secure.write(marked)" : "secure.write")) return storeError(2);
        world.secure = pair;
        world.written = true;
        return {};
    }
    Status deleteCredentials() override {
        Entered entered(world);
        if (world.fails(world.flag ? "secure.delete(marked)" : "secure.delete")) {
            return storeError(3);
        }
        // Resetting an empty optional does nothing, so deleting from an empty store succeeds.
        world.secure.reset();
        return {};
    }
    World& world;
};

class FakeLegacy : public LegacyAuthCredentialStoring {
public:
    explicit FakeLegacy(World& w) : world(w) {}
    Result<MaybePair> readLegacyCredentials() override {
        Entered entered(world);
        if (world.fails("legacy.read")) return storeError(4);
        return world.legacy;
    }
    Status deleteLegacyCredentials() override {
        Entered entered(world);
        if (world.fails("legacy.delete")) return storeError(5);
        world.legacy.reset();
        return {};
    }
    World& world;
};

class FakeFlag : public AuthCredentialRecoveryStateStoring {
public:
    explicit FakeFlag(World& w) : world(w) {}
    // Reading the flag is neither logged nor counted, so it does not shift the call numbers that
    // the fault tests use.
    bool requiresReauthentication() const override { return world.flag; }
    // Like the settings store, a flag that cannot be stored is still set in memory.
    Status setRequiresReauthentication(bool value) override {
        Entered entered(world);
        // Assigned before the fault check, so a failed "unmark" still lowers the flag here, and a
        // failed "mark" still raises it.
        world.flag = value;
        if (world.fails(value ? "mark" : "unmark")) return storeError(6);
        return {};
    }
    World& world;
};

// The fakes keep a reference to the world, so the world must outlive the vault returned here.
std::unique_ptr<AuthCredentialVault> makeVault(World& world) {
    return std::make_unique<AuthCredentialVault>(std::make_shared<FakeSecure>(world),
                                                 std::make_shared<FakeLegacy>(world),
                                                 std::make_shared<FakeFlag>(world));
}

bool isVaultError(const Error& error, AuthCredentialVaultError which) {
    return authCredentialVaultError(error) == which;
}

class AuthCredentialVaultTest : public ::testing::Test {
protected:
    // Must stay above the vault: members are destroyed in reverse order, so the vault goes first
    // while its stores can still reach the world.
    World world;
    std::unique_ptr<AuthCredentialVault> vault = makeVault(world);
};

// White space around a token is kept, not trimmed. The flag is not touched here, because the
// secure store does not change and only leftover legacy tokens are removed.
TEST_F(AuthCredentialVaultTest, RestoreReturnsACompletePairAsStoredAndRemovesLegacyItems) {
    world.secure = Pair("  access \n", "\trefresh ");
    world.legacy = legacyPair;
    auto restored = vault->restore();
    ASSERT_TRUE(restored.ok());
    EXPECT_EQ(*restored, Pair("  access \n", "\trefresh "));
    EXPECT_EQ(world.legacy, std::nullopt);
    EXPECT_EQ(world.log, (std::vector<std::string>{"secure.read", "legacy.delete"}));
}

// What restore does with the stores and the flag as it finds them.
TEST_F(AuthCredentialVaultTest, RestoreOutcomes) {
    // The calls are compared as a whole, so an extra, missing or reordered call fails the case. In
    // the first case there is no "secure.read": a raised flag is enough to discard the tokens
    // unread. In the migration the second "secure.read" is the check of the write, and the legacy
    // tokens are deleted after it.
    struct Case {
        const char* name;
        MaybePair secure, legacy;
        bool flag;
        MaybePair expected;
        std::vector<std::string> calls;
    };
    const std::vector<Case> cases = {
        {"marked at start discards everything",
         pairA,
         legacyPair,
         true,
         std::nullopt,
         {"secure.delete(marked)", "legacy.delete", "unmark"}},
        {"refresh token of spaces counts as absent",
         Pair("a", "  \n"),
         std::nullopt,
         false,
         std::nullopt,
         {"secure.read", "mark", "secure.delete(marked)", "legacy.delete", "unmark"}},
        {"only legacy, complete: migrated",
         std::nullopt,
         legacyPair,
         false,
         legacyPair,
         {"secure.read", "legacy.read", "mark", "secure.write(marked)", "secure.read",
          "legacy.delete", "unmark"}},
        {"legacy refresh token empty: both cleared",
         std::nullopt,
         Pair("legacy-access", ""),
         false,
         std::nullopt,
         {"secure.read", "legacy.read", "mark", "secure.delete(marked)", "legacy.delete",
          "unmark"}},
        {"nothing anywhere",
         std::nullopt,
         std::nullopt,
         false,
         std::nullopt,
         {"secure.read", "legacy.read", "legacy.delete"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new world for each case, since the log and the call count would otherwise carry over.
        World w;
        w.secure = c.secure;
        w.legacy = c.legacy;
        w.flag = c.flag;
        auto v = makeVault(w);
        auto restored = v->restore();
        ASSERT_TRUE(restored.ok()) << restored.error().localizedDescription;
        EXPECT_EQ(*restored, c.expected);
        // The same expected value is used twice on purpose: what restore returns and what the
        // secure store then holds must agree.
        EXPECT_EQ(w.secure, c.expected);
        EXPECT_EQ(w.legacy, std::nullopt);
        EXPECT_FALSE(w.flag);
        EXPECT_EQ(w.log, c.calls);
    }
}

// The old contents are not read first; the one read comes after the write and verifies it.
// Stopping anywhere between "mark" and "unmark" would leave the flag up for the next restore to
// find.
TEST_F(AuthCredentialVaultTest, ReplaceMarksWritesVerifiesAndUnmarks) {
    world.secure = pairA;
    world.legacy = legacyPair;
    ASSERT_TRUE(vault->replace(pairB).ok());
    EXPECT_EQ(world.secure, pairB);
    EXPECT_EQ(world.legacy, std::nullopt);
    EXPECT_FALSE(world.flag);
    EXPECT_EQ(world.log, (std::vector<std::string>{"mark", "secure.write(marked)", "secure.read",
                                                   "legacy.delete", "unmark"}));
}

TEST_F(AuthCredentialVaultTest, ReplaceWithAnIncompletePairFailsAndLeavesTheFlagRaised) {
    world.secure = pairA;
    // Covers an empty token, one made of ASCII white space, and one made of the ideographic space
    // U+3000, so a check for ASCII blanks alone would not pass.
    for (const Pair& incomplete : {Pair("", "r"), Pair("a", " \t\r\n"), Pair("\u3000", "r")}) {
        auto replaced = vault->replace(incomplete);
        ASSERT_FALSE(replaced.ok());
        EXPECT_TRUE(
            isVaultError(replaced.error(), AuthCredentialVaultError::incompleteCredentials));
        EXPECT_EQ(world.secure, pairA);  // nothing written
        EXPECT_TRUE(world.flag);
    }
    // The old pair is not trusted any more.
    auto restored = vault->restore();
    ASSERT_TRUE(restored.ok());
    EXPECT_EQ(*restored, std::nullopt);
    EXPECT_EQ(world.secure, std::nullopt);
    EXPECT_FALSE(world.flag);
}

TEST_F(AuthCredentialVaultTest, AReadBackThatDiffersFailsTheReplaceAndTheNextRestoreDiscards) {
    // The access token is the new one and the refresh token the old one, so the vault has to
    // compare both halves to notice.
    world.readBackOverride = Pair("access-b", "refresh-a");
    auto replaced = vault->replace(pairB);
    ASSERT_FALSE(replaced.ok());
    EXPECT_TRUE(isVaultError(replaced.error(), AuthCredentialVaultError::verificationFailed));
    EXPECT_TRUE(world.flag);

    world.readBackOverride.reset();
    // Complete legacy tokens are put in place to show that a raised flag discards them as well,
    // instead of migrating them.
    world.legacy = legacyPair;
    auto restored = vault->restore();
    ASSERT_TRUE(restored.ok());
    EXPECT_EQ(*restored, std::nullopt);
    EXPECT_EQ(world.secure, std::nullopt);
    EXPECT_EQ(world.legacy, std::nullopt);
    EXPECT_FALSE(world.flag);
}

TEST_F(AuthCredentialVaultTest, AMigrationThatCannotBeVerifiedFails) {
    world.legacy = legacyPair;
    // The first read still finds the secure store empty, as nothing has been written yet. The
    // override shows up in the read after the migration's write.
    world.readBackOverride = Pair("x", "y");
    auto restored = vault->restore();
    ASSERT_FALSE(restored.ok());
    EXPECT_TRUE(isVaultError(restored.error(), AuthCredentialVaultError::verificationFailed));
}

TEST_F(AuthCredentialVaultTest, AFailedReadChangesNothingLegacyTokensIncluded) {
    for (const char* failingCall : {"secure.read", "legacy.read"}) {
        SCOPED_TRACE(failingCall);
        World w;
        w.legacy = legacyPair;
        // With an empty secure store restore reads the secure store as call 1 and the legacy store
        // as call 2.
        w.failAt = std::string(failingCall) == "secure.read" ? 1 : 2;
        auto v = makeVault(w);
        auto restored = v->restore();
        ASSERT_FALSE(restored.ok());
        EXPECT_EQ(restored.error().domain, "TestStore");
        // The failing call is the last one in the log, so restore stopped there and did not take a
        // failed read for an empty store.
        EXPECT_EQ(w.log.back(), failingCall);
        EXPECT_EQ(w.legacy, legacyPair);
        EXPECT_FALSE(w.flag);

        // Once the store answers again the tokens are migrated after all.
        auto again = v->restore();
        ASSERT_TRUE(again.ok());
        EXPECT_EQ(*again, legacyPair);
        EXPECT_EQ(w.secure, legacyPair);
    }
}

TEST_F(AuthCredentialVaultTest, AFailedMigrationWriteKeepsTheLegacyTokensForTheNextStart) {
    world.legacy = legacyPair;
    world.failAt = 4;  // secure.read, legacy.read, mark, secure.write
    auto restored = vault->restore();
    ASSERT_FALSE(restored.ok());
    EXPECT_EQ(restored.error().code, 2);
    EXPECT_EQ(world.legacy, legacyPair);
    EXPECT_EQ(world.secure, std::nullopt);
    // The flag has to be down again after the failed write. If it stayed up, the next restore
    // would discard the legacy tokens instead of migrating them.
    EXPECT_FALSE(world.flag);

    auto again = vault->restore();
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(*again, legacyPair);
}

TEST_F(AuthCredentialVaultTest, AMigrationWhoseMarkCannotBeStoredWritesNothingAndKeepsLegacy) {
    world.legacy = legacyPair;
    world.failAt = 3;  // secure.read, legacy.read, mark
    auto restored = vault->restore();
    ASSERT_FALSE(restored.ok());
    // Code 6 is the error of the flag store, passed on unchanged. The fake had already raised the
    // flag in memory, so the vault must have lowered it again for the check below to hold.
    EXPECT_EQ(restored.error().code, 6);
    EXPECT_EQ(world.secure, std::nullopt);
    EXPECT_EQ(world.legacy, legacyPair);
    EXPECT_FALSE(world.flag);
}

TEST_F(AuthCredentialVaultTest, ClearingEmptyStoresSucceedsAndLowersTheFlag) {
    ASSERT_TRUE(vault->clear().ok());
    EXPECT_FALSE(world.flag);
    EXPECT_EQ(world.log, (std::vector<std::string>{"mark", "secure.delete(marked)", "legacy.delete",
                                                   "unmark"}));
}

TEST_F(AuthCredentialVaultTest, AClearWhoseMarkCannotBeStoredStillRemovesTheTokens) {
    world.secure = pairA;
    world.legacy = legacyPair;
    world.failAt = 1;
    // Unlike a migration, clear goes on when its mark fails, and still reports success because
    // both deletions worked.
    EXPECT_TRUE(vault->clear().ok());
    EXPECT_EQ(world.secure, std::nullopt);
    EXPECT_EQ(world.legacy, std::nullopt);
    EXPECT_FALSE(world.flag);
}

// A fault at any single store call of an operation, followed by a restart (a fresh vault over
// the same stores), leaves one of the pairs the operation could end with, never a mix, and
// stores that agree with what the restore returned.
TEST(AuthCredentialVaultFaults, EveryFailPointLeavesAConsistentPairOrNothing) {
    struct Operation {
        const char* name;
        MaybePair secure, legacy;
        std::function<bool(AuthCredentialVault&)> run;  // true when it reported success
        // Checked when the operation reported failure; after a reported success the result must be
        // exactly onSuccess. For clear even a failure allows nothing but empty stores, so the old
        // tokens must not come back.
        std::vector<MaybePair> allowed;
        MaybePair onSuccess;
    };
    const std::vector<Operation> operations = {
        {"replace",
         pairA,
         std::nullopt,
         [](auto& v) { return v.replace(pairB).ok(); },
         {pairA, pairB, std::nullopt},
         pairB},
        {"clear",
         pairA,
         legacyPair,
         [](auto& v) { return v.clear().ok(); },
         {std::nullopt},
         std::nullopt},
        {"migration",
         std::nullopt,
         legacyPair,
         [](auto& v) { return v.restore().ok(); },
         {legacyPair, std::nullopt},
         legacyPair},
        {"restore",
         pairA,
         legacyPair,
         [](auto& v) { return v.restore().ok(); },
         {pairA, std::nullopt},
         pairA},
        {"restore of an incomplete pair",
         Pair("a", ""),
         std::nullopt,
         [](auto& v) { return v.restore().ok(); },
         {std::nullopt},
         std::nullopt},
    };
    for (const auto& op : operations) {
        World clean;
        clean.secure = op.secure;
        clean.legacy = op.legacy;
        // A run without faults counts the store calls. A replace makes five (mark, write, read,
        // legacy delete, unmark), so the loop below fails calls 1 to 5 in turn.
        ASSERT_TRUE(op.run(*makeVault(clean)));
        const int callCount = clean.calls;

        for (int failAt = 1; failAt <= callCount; ++failAt) {
            SCOPED_TRACE(std::string(op.name) + ", failing call " + std::to_string(failAt));
            World w;
            w.secure = op.secure;
            w.legacy = op.legacy;
            w.failAt = failAt;
            // The vault is a temporary that is destroyed at the end of this statement, so the
            // restore below really starts with a fresh one.
            const bool succeeded = op.run(*makeVault(w));
            SCOPED_TRACE("failing call was " + w.log.at(static_cast<std::size_t>(failAt - 1)));

            w.failAt = 0;
            auto restored = makeVault(w)->restore();
            ASSERT_TRUE(restored.ok());
            if (succeeded) {
                EXPECT_EQ(*restored, op.onSuccess);
            } else {
                EXPECT_NE(std::find(op.allowed.begin(), op.allowed.end(), *restored),
                          op.allowed.end());
            }
            EXPECT_EQ(w.secure, *restored);
            EXPECT_EQ(w.legacy, std::nullopt);
            EXPECT_FALSE(w.flag);
        }
    }
}

TEST_F(AuthCredentialVaultTest, AsynchronousFormsDeliverTheSameOutcomesOnTheQueue) {
    world.secure = pairA;
    std::promise<AuthCredentialVault::RestoreResult> restored;
    std::promise<Status> replaced, cleared;
    std::atomic<bool> onQueue{true};
    AuthCredentialVault& v = *vault;
    vault->restoreAsync([&](AuthCredentialVault::RestoreResult r) {
        // Recorded before set_value, so the result is in place by the time the waiting test thread
        // goes on.
        onQueue = onQueue && v.operationQueue().isCurrent();
        restored.set_value(std::move(r));
    });
    // Queued without waiting for the restore. The restore still has to return pairA, so the three
    // operations must run in the order they were asked for.
    vault->replaceAsync(Pair("", "x"), [&](Status s) { replaced.set_value(std::move(s)); });
    vault->clearAsync([&](Status s) { cleared.set_value(std::move(s)); });

    auto r = restored.get_future().get();
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(*r, pairA);
    auto s = replaced.get_future().get();
    ASSERT_FALSE(s.ok());
    EXPECT_TRUE(isVaultError(s.error(), AuthCredentialVaultError::incompleteCredentials));
    // Waiting for all three futures also keeps the promises, which the completions capture by
    // reference, alive until each has delivered.
    EXPECT_TRUE(cleared.get_future().get().ok());
    EXPECT_TRUE(onQueue);
}

TEST_F(AuthCredentialVaultTest, ABlockingCallFromACompletionRunsInsteadOfWaitingForItself) {
    world.secure = pairA;
    std::promise<MaybePair> inner;
    AuthCredentialVault& v = *vault;
    vault->clearAsync([&](Status) {
        // The completion runs on the vault's own queue. A restore that queued its work and waited
        // for it would wait for the very job it is called from.
        auto r = v.restore();
        // A failed restore is turned into pairB, which is stored nowhere in this test, so it
        // cannot be mistaken for the expected empty result.
        inner.set_value(r.ok() ? *r : MaybePair(pairB));
    });
    EXPECT_EQ(inner.get_future().get(), std::nullopt);
}

TEST(AuthCredentialVaultLifetime, ABackgroundClearRunsBeforeTheVaultIsGone) {
    World w;
    w.secure = pairA;
    // The vault is destroyed at the end of this statement, so the checks below hold only if its
    // destruction lets the queued clear finish first.
    makeVault(w)->clearInBackground();
    EXPECT_EQ(w.secure, std::nullopt);
    EXPECT_FALSE(w.flag);
}

TEST(AuthCredentialVaultConcurrency, CallsFromManyThreadsNeverOverlapAndRunOnTheQueue) {
    World w;
    auto vault = makeVault(w);
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&vault, t] {
            for (int i = 0; i < 25; ++i) {
                const std::string n = std::to_string(t) + "-" + std::to_string(i);
                // Both tokens carry the same writer and round, for example "a3-17" and "r3-17".
                // Dropping the first letter leaves "3-17" on both sides, while halves from two
                // writes would differ. The pair read back may well be another thread's.
                EXPECT_TRUE(vault->replace(Pair("a" + n, "r" + n)).ok());
                auto restored = vault->restore();
                ASSERT_TRUE(restored.ok());
                ASSERT_TRUE(restored->has_value());
                // Whoever wrote last, the pair is never one token of one writer and one of
                // another.
                EXPECT_EQ((*restored)->accessToken.substr(1), (*restored)->refreshToken.substr(1));
            }
        });
    }
    // All threads must be done before the results are read and before the vault they use goes
    // away.
    for (auto& thread : threads) thread.join();
    EXPECT_FALSE(w.overlapped);
    // Eight threads make the calls, but the store calls themselves must all come from one thread.
    EXPECT_FALSE(w.severalThreads);
}

}  // namespace
}  // namespace tavrin
