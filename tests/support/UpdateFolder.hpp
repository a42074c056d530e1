/*
 * Builds a scratch folder in which an app update can be run, cut short at a chosen step and then
 * inspected. Constructing the fixture writes the installed tree and the helper, and fills in a
 * transaction that exists only in memory until something persists it. Tests then stage or install
 * the newer tree and compare what the disk holds with what the transaction expects. The crash
 * guard works alongside this: while it lives, the update code throws at the named step.
 */
#pragma once
#include "TAVRINMacRoutingCore/common/UUID.hpp"
#include "TAVRINMacRoutingCore/crypto/Crypto.hpp"
#include "TAVRINMacRoutingCore/updates/AppUpdateTransaction.hpp"
#include "support/FakeTreeSeal.hpp"
#include "support/TempDir.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <set>
#include <stdexcept>
#include <string>

namespace tavrin::testing {

// Thrown by the crash hook: the process "dies" at that durable step, leaving the disk as is.
struct SimulatedCrash : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The destructor sets an empty hook instead of the one that was there before, so guards do not
// nest: the end of an inner one also disarms the outer.
class ScopedCrashAt {
public:
    explicit ScopedCrashAt(std::string step) {
        setAppUpdateCrashHook([step](std::string_view at) {
            if (at == step) throw SimulatedCrash(step);
        });
    }
    ~ScopedCrashAt() { setAppUpdateCrashHook({}); }
};

// One folder holding the installed tree A ("TAVRIN") and a transaction towards B.
struct UpdateFolder {
    // Must stay the first member: the paths below are computed from it in declaration order, and
    // it is destroyed after them.
    TempDir temp;
    std::filesystem::path folder = temp.path() / "Apps";
    std::filesystem::path app = folder / "TAVRIN";
    AppUpdateBundleIdentity previous = appIdentity("1.0", "100");
    AppUpdateBundleIdentity candidate = appIdentity("1.1", "101");
    AppUpdateTreeVerifier verifier = fakeTreeSealVerifier();
    AppUpdateTransaction tx;

    explicit UpdateFolder(std::filesystem::path executable = {})
        : executable_(std::move(executable)) {
        std::filesystem::create_directories(folder);
        makeSealedTree(app, previous, executable_);
        tx = AppUpdateTransaction::named(app, makeUUIDString());
        tx.originalIdentity = previous;
        tx.candidateIdentity = candidate;
        writeFile(tx.helperExecutableURL, "#!/bin/sh\nexit 0\n");
        ::chmod(tx.helperExecutableURL.c_str(), 0755);
        // The digest is read back from the file, so any later change to the helper's bytes needs a
        // new digest here.
        tx.helperSHA256 = *crypto::sha256HexOfFile(tx.helperExecutableURL);
    }

    void stageCandidate() { makeSealedTree(tx.stagedApplicationURL, candidate, executable_); }

    // What the installer leaves: B in place, A at the backup location, the phase recorded.
    void installCandidate() {
        stageCandidate();
        // The manifest is persisted before the exchange, because phaseOnDisk() and any recovery
        // can only see what was written. After the exchange the staged path holds A, which is why
        // the next move takes that path to the backup location. A failed ASSERT returns from this
        // function only; the calling test runs on unless it checks for a fatal failure.
        ASSERT_TRUE(tx.persist().ok());
        ASSERT_EQ(exchangeAtomically(app, tx.stagedApplicationURL), 0);
        ASSERT_TRUE(moveNoReplace(tx.stagedApplicationURL, tx.backupApplicationURL).ok());
        ASSERT_TRUE(tx.recordPhase(AppUpdateTransactionPhase::candidateInstalled).ok());
        tx.phase = AppUpdateTransactionPhase::candidateInstalled;
    }

    bool appIs(const AppUpdateBundleIdentity& identity) const {
        auto found = fakeTreeSeal(app);
        return found && *found == identity;
    }

    std::set<std::string> names() const {
        std::set<std::string> out;
        for (const auto& entry : std::filesystem::directory_iterator(folder))
            out.insert(entry.path().filename().string());
        return out;
    }

    // Reads the manifest file and not tx.phase, so it shows what survived a simulated crash;
    // nullopt means the manifest could not be loaded.
    std::optional<AppUpdateTransactionPhase> phaseOnDisk() const {
        auto loaded = AppUpdateTransaction::load(tx.manifestURL, std::nullopt);
        if (!loaded) return std::nullopt;
        return loaded->phase;
    }

private:
    std::filesystem::path executable_;
};

inline bool isTransactionError(const Error& error, AppUpdateTransactionError::Kind kind) {
    return isAppUpdateTransactionError(error, kind);
}

}  // namespace tavrin::testing
