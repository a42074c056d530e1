// A real process killed in the middle of a vault operation, then a restart in this process.
//
// The test runs this executable again as the child, with TAVRIN_VAULT_CRASH_* set: before
// main() the child builds a vault over the files of the given folder, runs one operation and
// SIGKILLs itself just before its N-th change to any store (the recovery flag included). The
// parent then restores with a fresh vault over the same files.
#include "TAVRINMac/auth/UserDefaultsAuthCredentialRecoveryState.hpp"
#include "TAVRINMac/keychain/KeychainCredentialStore.hpp"
#include "TAVRINMacRoutingCore/auth/AuthCredentialVault.hpp"
#include "TAVRINMacRoutingCore/settings/SettingsStore.hpp"
#include "platform/secrets/FileSecretStore.hpp"
#include "platform/settings/FileSettingsBackend.hpp"
#include "support/TempDir.hpp"

#include "support/AuthCredentialPairPrinter.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

extern char** environ;

namespace tavrin {
namespace {

namespace fs = std::filesystem;

// Set by the parent for the child. The presence of the folder variable is what makes a process the
// child.
constexpr const char* folderVariable = "TAVRIN_VAULT_CRASH_FOLDER";
constexpr const char* operationVariable = "TAVRIN_VAULT_CRASH_OPERATION";
constexpr const char* crashAtVariable = "TAVRIN_VAULT_CRASH_AT";

// These pairs are built during static initialisation, and the child uses them in that same phase.
// They must stay above isCrashChild, because objects in one source file are initialised in the
// order of their definitions.
const AuthCredentialPair oldPair("access-old-0123456789", "refresh-old-0123456789");
const AuthCredentialPair newPair("access-new-abcdefghij", "refresh-new-abcdefghij");
const AuthCredentialPair legacyPair("access-legacy-xyz", "refresh-legacy-xyz");

constexpr std::string_view legacyService = "test.legacy";

// Counts the changes made to the stores and kills the process just before the chosen one.
struct CrashPlan {
    // Counting starts with 1 at the first change, so 0 means that the process is not killed.
    int crashAt = 0;
    int changes = 0;
    void beforeChange() {
        // With crashAt = 2 the first change goes through and the second call ends the process
        // before the inner store is touched. SIGKILL cannot be caught, so no destructor or
        // buffered write runs afterwards.
        if (++changes == crashAt) ::raise(SIGKILL);
    }
};

// Passes calls on to the inner store and counts writes and removals beforehand. Reads are not
// counted, since a kill there would leave the same files as one before the next change. Without a
// plan it only forwards.
class CrashingSecretStore : public SecretStore {
public:
    CrashingSecretStore(std::shared_ptr<SecretStore> inner, CrashPlan* plan)
        : inner_(std::move(inner)), plan_(plan) {}
    SecretReadResult read(std::string_view service, std::string_view account) override {
        return inner_->read(service, account);
    }
    SecretStatus write(std::string_view service, std::string_view account,
                       std::string_view bytes) override {
        if (plan_ != nullptr) plan_->beforeChange();
        return inner_->write(service, account, bytes);
    }
    SecretStatus remove(std::string_view service, std::string_view account) override {
        if (plan_ != nullptr) plan_->beforeChange();
        return inner_->remove(service, account);
    }

private:
    std::shared_ptr<SecretStore> inner_;
    // Not owned; the plan has to outlive the store.
    CrashPlan* plan_;
};

// Uses the same plan as the secret store, so one count runs across both in the order of the
// changes. That puts the kill points around the recovery flag in the same sequence as those around
// the credentials.
class CrashingRecoveryState : public AuthCredentialRecoveryStateStoring {
public:
    CrashingRecoveryState(std::shared_ptr<AuthCredentialRecoveryStateStoring> inner,
                          CrashPlan* plan)
        : inner_(std::move(inner)), plan_(plan) {}
    bool requiresReauthentication() const override { return inner_->requiresReauthentication(); }
    Status setRequiresReauthentication(bool value) override {
        if (plan_ != nullptr) plan_->beforeChange();
        return inner_->setRequiresReauthentication(value);
    }

private:
    std::shared_ptr<AuthCredentialRecoveryStateStoring> inner_;
    CrashPlan* plan_;
};

// An older installation's tokens as two separate items, so that a crash between their
// deletions leaves half a legacy pair behind.
class TwoItemLegacyStore : public LegacyAuthCredentialStoring {
public:
    explicit TwoItemLegacyStore(std::shared_ptr<SecretStore> secrets)
        : secrets_(std::move(secrets)) {}

    static void seed(SecretStore& secrets, const AuthCredentialPair& pair) {
        (void)secrets.write(legacyService, "access", pair.accessToken);
        (void)secrets.write(legacyService, "refresh", pair.refreshToken);
    }

    // Returns nothing only if both items are absent. A single remaining item still gives a pair,
    // so half a deletion shows up as a leftover in the test. A missing item is not a failure and
    // gets past the two status checks.
    Result<std::optional<AuthCredentialPair>> readLegacyCredentials() override {
        auto access = secrets_->read(legacyService, "access");
        auto refresh = secrets_->read(legacyService, "refresh");
        if (access.status.isFailure()) return Error("Legacy", access.status.code);
        if (refresh.status.isFailure()) return Error("Legacy", refresh.status.code);
        if (!access.found() && !refresh.found()) return std::optional<AuthCredentialPair>();
        return std::optional<AuthCredentialPair>(AuthCredentialPair(access.bytes, refresh.bytes));
    }
    Status deleteLegacyCredentials() override {
        // Each removal is a change of its own in the crash plan, so a kill can fall between the
        // access and the refresh item.
        for (const char* account : {"access", "refresh"}) {
            if (secrets_->remove(legacyService, account).isFailure()) return Error("Legacy", 1);
        }
        return {};
    }

private:
    std::shared_ptr<SecretStore> secrets_;
};

// The stores of one installation in `folder`, as the application builds them.
struct Installation {
    // The child passes its plan; the parent passes null and so changes the same files uncounted.
    // Credentials and legacy items go through one wrapped store, while the recovery flag lives in
    // the settings file and has its own wrapper.
    Installation(const fs::path& folder, CrashPlan* plan)
        : files(std::make_shared<platform::FileSecretStore>(folder / "secrets")),
          secrets(std::make_shared<CrashingSecretStore>(files, plan)),
          defaults(std::make_shared<SettingsStore>(
              std::make_shared<platform::FileSettingsBackend>(folder / "settings.v1.json"))),
          vault(std::make_unique<AuthCredentialVault>(
              std::make_shared<KeychainCredentialStore>(secrets),
              std::make_shared<TwoItemLegacyStore>(secrets),
              std::make_shared<CrashingRecoveryState>(
                  std::make_shared<UserDefaultsAuthCredentialRecoveryState>(defaults), plan))) {}

    // The unwrapped store, used to seed and inspect the files without the vault. The members are
    // initialised in this order and each builds on earlier ones, so files must come before
    // secrets, and secrets and defaults before vault.
    std::shared_ptr<platform::FileSecretStore> files;
    std::shared_ptr<SecretStore> secrets;
    std::shared_ptr<SettingsStore> defaults;
    std::unique_ptr<AuthCredentialVault> vault;
};

// The child's whole life: one operation, then exit 0 (or the kill on the way).
int runChild(const char* folder, const std::string& operation, int crashAt) {
    // Declared before the installation, whose stores keep a pointer to it.
    CrashPlan plan{crashAt, 0};
    Installation installation(folder, &plan);
    auto& vault = *installation.vault;
    bool ok = false;
    if (operation == "replace") {
        ok = vault.replace(newPair).ok();
    } else if (operation == "clear") {
        ok = vault.clear().ok();
    } else if (operation == "migrate") {
        auto restored = vault.restore();
        // Migration happens inside restore(), so it counts as done only if the legacy pair comes
        // back.
        ok = restored.ok() && *restored == legacyPair;
    }
    // An unknown operation leaves ok false and also ends with 3, which the parent reports as a
    // failed child.
    return ok ? 0 : 3;
}

// Its initialiser runs before main(). In the parent the variable is absent and the tests start as
// usual; in the child the process ends here, so GoogleTest runs nothing there.
[[maybe_unused]] const bool isCrashChild = [] {
    const char* folder = std::getenv(folderVariable);
    if (folder == nullptr) return false;
    const char* operation = std::getenv(operationVariable);
    const char* crashAt = std::getenv(crashAtVariable);
    // Without a crash number the child gets 0 and runs the operation to its end.
    const int code = runChild(folder, operation != nullptr ? operation : "",
                              crashAt != nullptr ? std::atoi(crashAt) : 0);
    // Ends at once, without static destructors or exit handlers, as the rest of the program has
    // not been set up.
    std::_Exit(code);
}();

// The defaults describe a child that could not be started or waited for: not killed, and an exit
// code that fails the parent's check for 0.
struct ChildEnd {
    bool killed = false;
    int exitCode = -1;
};

ChildEnd runChildProcess(const fs::path& folder, const std::string& operation, int crashAt) {
    std::vector<std::string> variables;
    for (char** entry = environ; *entry != nullptr; ++entry) variables.emplace_back(*entry);
    // The parent cannot have this variable itself, or it would have ended as a child, so the
    // copied environment holds no other entry of that name.
    variables.push_back(std::string(folderVariable) + "=" + folder.string());
    variables.push_back(std::string(operationVariable) + "=" + operation);
    variables.push_back(std::string(crashAtVariable) + "=" + std::to_string(crashAt));
    std::vector<char*> envp;
    // The pointers are taken only once the list of strings is complete, because a growing vector
    // may move them.
    for (auto& variable : variables) envp.push_back(variable.data());
    envp.push_back(nullptr);

    // The link names the running executable itself, whatever the working directory or argv[0].
    std::string program = fs::read_symlink("/proc/self/exe").string();
    std::vector<char*> argv = {program.data(), nullptr};
    pid_t pid = 0;
    if (::posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv.data(), envp.data()) != 0) {
        ADD_FAILURE() << "cannot start " << program;
        return {};
    }
    int status = 0;
    // A signal can interrupt the wait; only then is it tried again, so that the child is still
    // collected.
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            ADD_FAILURE() << "waitpid failed";
            return {};
        }
    }
    // Only SIGKILL counts as the planned kill. Another signal, such as a segmentation fault, gives
    // not killed with exit code -1 and fails the test.
    if (WIFSIGNALED(status)) return {WTERMSIG(status) == SIGKILL, -1};
    return {false, WIFEXITED(status) ? WEXITSTATUS(status) : -1};
}

// One operation with the state it starts from and the two results a restore may show around it.
// For "clear" both pairs are stored and the secure one is expected before the operation.
struct Scenario {
    const char* operation;
    std::optional<AuthCredentialPair> securePair;  // stored before the operation
    std::optional<AuthCredentialPair> legacy;
    std::optional<AuthCredentialPair> before;  // what a restore finds when nothing ran
    std::optional<AuthCredentialPair> after;   // what it finds when the operation completed
};

// GoogleTest finds this overload by the argument's type and prints the operation's name in place
// of the raw bytes of the struct.
void PrintTo(const Scenario& scenario, std::ostream* out) {
    *out << scenario.operation;
}

class AuthCredentialVaultCrash : public ::testing::TestWithParam<Scenario> {};

TEST_P(AuthCredentialVaultCrash, AKillAtAnyPointLeavesTheOldPairTheNewPairOrNothing) {
    const Scenario& scenario = GetParam();
    bool completed = false;
    int kills = 0;
    // Each round starts from new files and kills one change later, until the child gets through.
    // An operation with five changes is killed in rounds 1 to 5 and completes in round 6. The
    // limit of 20 ends the loop if that never happens.
    for (int crashAt = 1; crashAt <= 20 && !completed; ++crashAt) {
        SCOPED_TRACE("killed before change " + std::to_string(crashAt));
        testing::TempDir dir;
        {
            // The inner block destroys these stores before the child opens the same files.
            Installation seed(dir.path(), nullptr);
            if (scenario.securePair) {
                ASSERT_TRUE(seed.vault->replace(*scenario.securePair).ok());
            }
            // Seeded after replace(), so the legacy items are there whatever replace() does with
            // such items.
            if (scenario.legacy) TwoItemLegacyStore::seed(*seed.files, *scenario.legacy);
        }

        const ChildEnd end = runChildProcess(dir.path(), scenario.operation, crashAt);
        if (end.killed) ++kills;
        if (!end.killed) {
            ASSERT_EQ(end.exitCode, 0) << "the operation failed in the child";
            completed = true;
        }

        // New objects over the same files, so the restore sees only what the child had written.
        Installation restart(dir.path(), nullptr);
        auto restored = restart.vault->restore();
        ASSERT_TRUE(restored.ok()) << restored.error().localizedDescription;
        // Before the first change nothing happened; once the mark is on disk, a crash means
        // signing in again; a finished operation shows its result.
        const auto expected =
            completed ? scenario.after : (crashAt == 1 ? scenario.before : std::nullopt);
        // For "replace", round 1 expects the old pair, later killed rounds expect nothing, and the
        // round that completes expects the new pair.
        EXPECT_EQ(*restored, expected);

        // The stores agree with what was restored: no second pair, no legacy half, no flag.
        auto stored = KeychainCredentialStore(restart.files).readCredentials();
        ASSERT_TRUE(stored.ok());
        // Read past the vault and after restore(), which has to finish whatever the killed
        // operation left undone.
        EXPECT_EQ(*stored, *restored);
        auto leftover = TwoItemLegacyStore(restart.files).readLegacyCredentials();
        ASSERT_TRUE(leftover.ok());
        EXPECT_EQ(*leftover, std::nullopt);
        EXPECT_FALSE(restart.defaults->boolean("tavrin.auth.requires_reauthentication"));
    }
    EXPECT_TRUE(completed) << "the operation never ran to its end";
    // Also catches stores that no longer count their changes: the first round would then complete
    // without a single kill.
    EXPECT_GE(kills, 4) << "mark, the change of the pair, the legacy items and unmark";
}

INSTANTIATE_TEST_SUITE_P(
    Operations, AuthCredentialVaultCrash,
    ::testing::Values(Scenario{"replace", oldPair, std::nullopt, oldPair, newPair},
                      Scenario{"clear", oldPair, legacyPair, oldPair, std::nullopt},
                      Scenario{"migrate", std::nullopt, legacyPair, legacyPair, legacyPair}),
    [](const auto& param) { return std::string(param.param.operation); });

}  // namespace
}  // namespace tavrin
