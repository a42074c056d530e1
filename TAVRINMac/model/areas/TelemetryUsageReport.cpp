#include "TAVRINMac/account/AccountSession.hpp"
#include "TAVRINMac/api/APIClient.hpp"
#include "TAVRINMac/model/AppModel.hpp"
#include "TAVRINMac/model/areas/ConnectionArea.hpp"
#include "TAVRINMac/model/areas/SubscriptionArea.hpp"
#include "TAVRINMac/model/areas/TelemetryArea.hpp"
#include "TAVRINMac/telemetry/UsageReportOutbox.hpp"
#include "TAVRINMacRoutingCore/account/OfflineAccessDate.hpp"
#include "TAVRINMacRoutingCore/account/OfflineAccessErrorPolicy.hpp"
#include "TAVRINMacRoutingCore/common/UUID.hpp"
#include "TAVRINMacRoutingCore/concurrency/CancellationHandle.hpp"
#include "TAVRINMacRoutingCore/concurrency/Clock.hpp"
#include "TAVRINMacRoutingCore/localization/UserTexts.hpp"
#include "TAVRINMacRoutingCore/settings/SettingsStore.hpp"
#include "TAVRINMacRoutingCore/system/PlatformWords.hpp"
#include "TAVRINMacRoutingCore/telemetry/UsageReportRetryState.hpp"
#include "TAVRINMacRoutingCore/telemetry/UserDefaultsUsageReportRetryStorage.hpp"

#include <cerrno>
#include <utility>

namespace tavrin {

namespace {

// Bytes that will never read as a report: set aside rather than blocking every cycle.
bool unreadable(const Error& error) {
    return isUsageReportRetryStorageError(error,
                                          UsageReportRetryStorageError::invalidPendingReport) ||
           error.is(posixErrorDomain, EFBIG);
}

bool isCancellation(const Error& error) {
    return error.domain == "Cancellation";
}

// Clears the flag on every way out, unless the area went first.
struct InFlight {
    bool& flag;
    std::shared_ptr<bool> alive;
    InFlight(bool& f, std::shared_ptr<bool> a) : flag(f), alive(std::move(a)) { flag = true; }
    ~InFlight() {
        if (*alive) flag = false;
    }
    InFlight(const InFlight&) = delete;
    InFlight& operator=(const InFlight&) = delete;
};

}  // namespace

std::string_view TelemetryArea::usageReportSource() {
    return platform_words::clientSource;
}

APIClient TelemetryArea::usageReportClient(const UsageReportSessionScope& scope) const {
    const APIClient shared = model_.api();
    return APIClient(scope.apiBase, scope.accessToken, scope.deviceID, scope.language,
                     shared.session());
}

bool TelemetryArea::usageScopeHolds(const UsageReportSessionScope& scope) const {
    return model_.connection().usageReportScopeHolds(scope);
}

void TelemetryArea::writeBaseline(double up, double down) {
    SettingsStore& settings = model_.settings();
    settings.set(baselineUploadKey, boost::json::value(up));
    settings.set(baselineDownloadKey, boost::json::value(down));
    settings.set(baselineRuntimeEpochKey,
                 boost::json::value(model_.connection().usageRuntimeEpoch));
}

Task TelemetryArea::reportUsage(bool silent) {
    ConnectionArea& connection = model_.connection();
    if (!model_.signedIn() || !model_.state().connected || usageReportInFlight ||
        connection.usageRuntimeTransitionInFlight) {
        co_return;
    }
    auto scope = connection.usageReportScope();
    if (!scope || !outbox_) co_return;
    InFlight inFlight(usageReportInFlight, alive_);
    co_await runUsageReportCycle(std::move(*scope), silent);
}

boost::asio::awaitable<Result<std::optional<std::string>>> TelemetryArea::outboxBytes(
    std::string key) {
    auto read = [key = std::move(key)](UsageReportRetryStorage& storage) {
        return storage.data(key);
    };
    co_return co_await outbox_->run(std::move(read));
}

boost::asio::awaitable<Status> TelemetryArea::moveReportFromSettings(const std::string& scopedKey,
                                                                     const std::string& legacyKey) {
    UserDefaultsUsageReportRetryStorage defaults(model_.settings());
    // Both settings values are read before the outbox is asked: they live on the main actor.
    const auto scopedBytes = defaults.data(scopedKey);
    const auto legacyBytes = legacyKey.empty()
                                 ? Result<std::optional<std::string>>(std::optional<std::string>())
                                 : defaults.data(legacyKey);
    std::optional<std::string> found;
    if (scopedBytes && *scopedBytes) {
        found = **scopedBytes;
    } else if (legacyBytes && *legacyBytes) {
        found = **legacyBytes;
    }
    if (!found) co_return Status{};
    struct Moved {
        Status status;
        bool outboxHadOne = false;
    };
    auto move = [bytes = *found, scopedKey](UsageReportRetryStorage& storage) -> Moved {
        auto existing = storage.data(scopedKey);
        if (!existing) return {existing.takeError(), false};
        if (*existing) return {Status{}, true};
        if (Status stored = storage.set(bytes, scopedKey); !stored) return {stored, false};
        auto back = storage.data(scopedKey);
        if (!back || !*back || **back != bytes) {
            return {usageReportRetryStorageError(
                        UsageReportRetryStorageError::migrationVerificationFailed),
                    false};
        }
        return {Status{}, false};
    };
    Moved moved = co_await outbox_->run(std::move(move));
    if (!moved.status || moved.outboxHadOne) co_return moved.status;
    (void)defaults.removeObject(scopedKey);
    // The older key goes only when it held the bytes that moved, not merely when the scoped
    // key's did.
    if (!legacyKey.empty() && legacyBytes && *legacyBytes && **legacyBytes == *found) {
        (void)defaults.removeObject(legacyKey);
    }
    co_return Status{};
}

boost::asio::awaitable<Result<std::optional<UsageReportRetryState>>> TelemetryArea::pendingReport(
    const std::string& scopedKey, const std::string& legacyKey) {
    // Unreadable bytes would fail every cycle from now on: they are kept aside for a person to
    // look at, said once, and the cycle goes on as if nothing were pending there.
    auto setAsideIfUnreadable = [this](std::string key) -> boost::asio::awaitable<Status> {
        struct Checked {
            std::optional<Error> failure;
            std::optional<Error> setAside;
        };
        auto check = [key](UsageReportRetryStorage& storage) -> Checked {
            auto loaded = UsageReportRetryState::load(storage, key);
            if (loaded || !unreadable(loaded.error())) return {};
            if (Status moved = storage.moveAside(key); !moved) return {moved.error(), {}};
            return {{}, loaded.error()};
        };
        Checked checked = co_await outbox_->run(std::move(check));
        if (checked.failure) co_return *checked.failure;
        if (checked.setAside) {
            model_.addLog("warn",
                          localizedText(model_.state().language, UserText::usageReportSetAside) +
                              checked.setAside->localizedDescription);
        }
        co_return Status{};
    };
    auto migrate = [scopedKey, legacyKey](UsageReportRetryStorage& storage) {
        return legacyKey.empty()
                   ? Result<std::optional<UsageReportRetryState>>(
                         std::optional<UsageReportRetryState>())
                   : UsageReportRetryState::migrateLegacy(storage, legacyKey, scopedKey);
    };
    auto migrated = co_await outbox_->run(migrate);
    if (!migrated && unreadable(migrated.error())) {
        if (Status aside = co_await setAsideIfUnreadable(scopedKey); !aside)
            co_return aside.error();
        if (!legacyKey.empty()) {
            if (Status aside = co_await setAsideIfUnreadable(legacyKey); !aside)
                co_return aside.error();
        }
        migrated = co_await outbox_->run(migrate);
    }
    if (!migrated || *migrated) co_return migrated;
    auto load = [scopedKey](UsageReportRetryStorage& storage) {
        return UsageReportRetryState::load(storage, scopedKey);
    };
    auto loaded = co_await outbox_->run(load);
    if (loaded || !unreadable(loaded.error())) co_return loaded;
    if (Status aside = co_await setAsideIfUnreadable(scopedKey); !aside) co_return aside.error();
    co_return std::optional<UsageReportRetryState>();
}

Task TelemetryArea::runUsageReportCycle(UsageReportSessionScope scope, bool silent) {
    const auto alive = alive_;
    ConnectionArea& connection = model_.connection();
    const auto holds = [&] { return *alive && usageScopeHolds(scope); };
    const APIClient client = usageReportClient(scope);
    const std::string scopedKey = usageReportRetryStorageKey(scope);
    if (!holds()) co_return;
    const std::string legacyKey = legacyUsageReportRetryStorageKey(scope);

    std::optional<Error> failure;
    try {
        if (Status moved = co_await moveReportFromSettings(scopedKey, legacyKey); !moved) {
            throw moved.error();
        }
        if (!holds()) co_return;
        auto pending = co_await pendingReport(scopedKey, legacyKey);
        if (!holds()) co_return;
        if (!pending) throw pending.error();

        std::optional<UsageReportRetryState> report = std::move(*pending);
        if (!report) {
            // A new delta since the baseline.
            const std::string epoch = connection.usageRuntimeEpoch;
            auto totals = co_await connection.runtimeTrafficTotals();
            if (!*alive) co_return;
            if (!totals) throw totals.error();
            if (!usageScopeHolds(scope) || !model_.state().connected ||
                connection.usageRuntimeTransitionInFlight ||
                connection.usageRuntimeEpoch != epoch) {
                co_return;
            }
            const auto [up, down] = *totals;
            SettingsStore& settings = model_.settings();
            double baseUp = 0;
            double baseDown = 0;
            if (settings.string(baselineRuntimeEpochKey) == epoch) {
                baseUp = settings.doubleValue(baselineUploadKey);
                baseDown = settings.doubleValue(baselineDownloadKey);
            }
            const auto node = model_.connectionDisplayNode();
            report = UsageReportRetryState::make(
                up, down, baseUp, baseDown, node ? node->name : std::string(),
                std::string(usageReportSource()), scope.deviceID,
                OfflineAccessDate::format(model_.clock().now(), OfflineAccessDate::Fraction::none),
                epoch, makeUUIDString());
            if (!report) {
                if (!holds()) co_return;
                writeBaseline(up, down);
                co_return;
            }
            if (!holds()) co_return;
            if (!report->isValid()) {
                model_.addLog("warn", localizedText(model_.state().language,
                                                    UserText::usageReportInvalidDevice));
                throw usageReportRetryStorageError(
                    UsageReportRetryStorageError::invalidPendingReport);
            }
            // Durable before anything is sent; a clean-up asked meanwhile wins.
            Status stored = co_await outbox_->persist(*report, scopedKey, outbox_->cleanups());
            if (!*alive) co_return;
            if (!stored) {
                if (isCancellation(stored.error())) co_return;
                throw stored.error();
            }
            if (!holds()) co_return;
        } else if (!holds()) {
            co_return;
        }

        // The token covers the exact stored bytes; a report with a nonce has none.
        std::optional<std::string> token;
        if (!report->nonce) {
            auto bytes = co_await outboxBytes(scopedKey);
            if (!holds()) co_return;
            if (!bytes) throw bytes.error();
            if (*bytes) token = report->legacyRetryToken(**bytes, usageReportScopeIdentity(scope));
        }
        auto answer = co_await client.postUsageReport(report->requestBody(), token);
        if (!*alive) co_return;
        if (!answer) throw answer.error();
        if (co_await acceptReport(scope, client, *report, scopedKey, std::move(*answer)) ==
            Step::stop) {
            co_return;
        }
    } catch (const CancellationError&) {
        co_return;
    } catch (const Error& error) {
        failure = error;
    }
    if (failure && *alive) co_await handleUsageReportFailure(scope, std::move(*failure), silent);
}

boost::asio::awaitable<TelemetryArea::Step> TelemetryArea::acceptReport(
    const UsageReportSessionScope& scope, const APIClient& client,
    const UsageReportRetryState& report, const std::string& key, boost::json::object answer) {
    const auto alive = alive_;
    const auto holds = [&] { return *alive && usageScopeHolds(scope); };
    // A stop here leaves the report pending: the next cycle sends it again, the service
    // counts it once.
    if (!holds()) co_return Step::stop;
    ConnectionArea& connection = model_.connection();
    const auto [up, down] = report.acknowledgedBaselines(connection.usageRuntimeEpoch);
    writeBaseline(up, down);
    auto remove = [key](UsageReportRetryStorage& storage) { return storage.removeObject(key); };
    (void)co_await outbox_->run(std::move(remove));
    if (!holds()) co_return Step::stop;

    if (const auto* subscription = answer.if_contains("subscription");
        subscription && subscription->is_object()) {
        SubscriptionArea& area = model_.subscription();
        const auto previous = area.currentAccessState();
        area.applySubscriptionSnapshot(subscription->as_object());
        co_await area.enforceSubscriptionAccess(previous, scope);
        if (!holds()) co_return Step::stop;
    }
    auto live = co_await client.request("/client/live-traffic");
    if (!holds()) co_return Step::stop;
    // An unchanged reading changes nothing the page shows: no snapshot for it.
    if (live && *live != model_.state().liveTraffic)
        model_.set(&AppState::liveTraffic, std::move(*live));
    co_return Step::carryOn;
}

Task TelemetryArea::handleUsageReportFailure(const UsageReportSessionScope& scope, Error failure,
                                             bool silent) {
    const auto alive = alive_;
    ConnectionArea& connection = model_.connection();
    if (failure.code == 401 && !scope.refreshToken.empty()) {
        if (!usageScopeHolds(scope)) co_return;
        Status refreshed;
        try {
            refreshed = co_await model_.session().refreshAccessToken();
        } catch (const CancellationError&) {
            co_return;
        }
        if (!*alive || refreshed) co_return;
        const Error refusal = refreshed.error();
        if (isCancellation(refusal) || !model_.signedIn() ||
            !scope.matchesRuntimeSession(connection.runtimeSessionScope())) {
            co_return;
        }
        if (AccountSession::isTerminalAuthError(refusal)) {
            co_await model_.subscription().rejectOfflineAccess(
                refusal, model_.subscription().sessionScope());
        }
        co_return;
    }
    if (OfflineAccessErrorPolicy::isAuthorization(failure)) {
        if (model_.signedIn() && scope.matches(connection.runtimeSessionScope())) {
            co_await model_.subscription().rejectOfflineAccess(std::move(failure), scope);
        }
        co_return;
    }
    if (usageScopeHolds(scope) && !silent) {
        model_.addLog("warn",
                      localizedText(model_.state().language, UserText::usageReportFailedPrefix) +
                          failure.localizedDescription);
    }
}

}  // namespace tavrin
