#pragma once
#include "TAVRINMacRoutingCore/updates/AppUpdateTransaction.hpp"

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavrin {

// Brings an install whose update was interrupted back to one whole tree: the new one when its
// launch was confirmed, else the previous one. No state between calls.
struct AppUpdateRecovery {
    using Log = std::function<void(std::string_view)>;

    // At start-up: every transaction beside `beside` but this launch's own unconfirmed one.
    static void recoverSafeTransactions(const std::filesystem::path& beside,
                                        const AppUpdateTreeVerifier& verifier, const Log& log);
    // The transaction whose candidate is the running tree and still waits for a confirmation.
    static std::optional<AppUpdateTransaction> pendingReadyTransaction(
        const std::filesystem::path& runningApplicationURL, const AppUpdateTreeVerifier& verifier);
    // Once the running tree is ready: confirms and commits its waiting transaction.
    static Result<bool> commitPendingReadyLaunch(const std::filesystem::path& runningApplicationURL,
                                                 const AppUpdateTreeVerifier& verifier);
    // The per-transaction decision (table of the start-up scan).
    static Status recover(const AppUpdateTransaction& transaction,
                          const AppUpdateTreeVerifier& verifier);

    // Names in `folder` that look like manifests, in listing order.
    static std::vector<std::filesystem::path> manifestCandidates(
        const std::filesystem::path& folder, bool& listed);
};

// A relaunch that only checks that a packaged update starts: it touches no update files and no
// system state.
struct AppUpdateVerificationMode {
    static constexpr std::string_view argument = "--packaged-update-verification";

    // `token` is what came on standard input; "-" stands for it on the command line.
    static bool isEnabled(const std::vector<std::string>& arguments,
                          const std::optional<std::string>& token);
};

}  // namespace tavrin
