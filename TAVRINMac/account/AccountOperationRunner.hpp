#pragma once
#include "TAVRINMacRoutingCore/common/Result.hpp"
#include "TAVRINMacRoutingCore/payments/LatestOperationGate.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace tavrin {

class AppModel;

// How one account operation wants its failures treated.
struct AccountRunOptions {
    // Neither takes the gate nor touches `loading`.
    bool silent = false;
    // Empties the error line at the start and shows a failure; otherwise a failure is one "warn"
    // log line (a failure that ends the session is shown either way).
    bool reportFailure = true;
    // A transient failure may switch the client to the verified offline manifest.
    bool allowOfflineManifestFallback = false;
    // An authorization failure goes to the offline-access clean-up.
    bool clearOfflineOnAuthorization = false;
    // One token refresh and one second run of the work on HTTP 401.
    bool retryAuthentication = true;
};

// The one place through which the account operations do their service work. It raises the
// busy flag, awaits the work and decides what a failure means: failures of a session or API
// base that is no longer current, and cancellations, are dropped without a word; an HTTP 401
// refreshes the token and runs the work once more; the rest is handed to the offline access or
// reported under the operation's label. It runs on the main actor and never fails.
class AccountOperationRunner {
public:
    // The work: fails with an error, or throws CancellationError when it found its own results
    // outdated. It reads the credentials it needs when it runs, so a second run uses the new
    // token.
    using Work = std::function<boost::asio::awaitable<Status>()>;

    explicit AccountOperationRunner(AppModel& model) : model_(model) {}
    AccountOperationRunner(const AccountOperationRunner&) = delete;
    AccountOperationRunner& operator=(const AccountOperationRunner&) = delete;

    boost::asio::awaitable<void> run(std::string label, AccountRunOptions options, Work work);

    // The report of a failure that reached the end: the full report when `reportFailure` is set
    // or the failure ends the session, else one "warn" log line.
    void reportRunError(const Error& error, const std::string& label, bool reportFailure);

    LatestOperationGate& loadingGate() { return gate_; }
    const LatestOperationGate& loadingGate() const { return gate_; }

private:
    struct Attempt {
        std::optional<Error> error;  // none: the work completed
        bool cancelled = false;
    };
    boost::asio::awaitable<Attempt> attempt(const Work& work);

    AppModel& model_;
    LatestOperationGate gate_;
};

}  // namespace tavrin
