/*
 * Decides from the arguments how the process starts, then ties the model's areas to timers and to
 * application activation. start() fixes the mode: an isolated one sets a few state fields and
 * returns, while an ordinary one goes on to recovery, restore, timers and the activation handler.
 * Timer and activation callbacks capture a weak model and the actor's executor, not the sequence,
 * so work already spawned can outlive it.
 */
#include "TAVRINMac/model/LaunchSequence.hpp"

#include "TAVRINMac/model/AppModel.hpp"
#include "TAVRINMac/model/areas/AccountArea.hpp"
#include "TAVRINMac/model/areas/ConnectionArea.hpp"
#include "TAVRINMac/model/areas/GuestArea.hpp"
#include "TAVRINMac/model/areas/MessagesArea.hpp"
#include "TAVRINMac/model/areas/RoutingArea.hpp"
#include "TAVRINMac/model/areas/SettingsArea.hpp"
#include "TAVRINMac/model/areas/SubscriptionArea.hpp"
#include "TAVRINMac/model/areas/TelemetryArea.hpp"
#include "TAVRINMac/model/areas/UpdatesArea.hpp"
#include "TAVRINMacRoutingCore/concurrency/MainActor.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <algorithm>
#include <utility>

namespace tavrin {
namespace {

// One firing's task: every step in order, each with a fresh strong reference.
boost::asio::awaitable<void> runTick(
    std::weak_ptr<AppModel> weak, std::shared_ptr<const std::vector<LaunchSequence::Step>> steps) {
    // The coroutine shares ownership of the list, so a tick suspended in a step can finish after
    // the sequence is destroyed. A step that throws ends this firing with its later steps unrun.
    for (const auto& step : *steps) {
        std::shared_ptr<AppModel> model = weak.lock();
        if (!model) continue;
        co_await step(*model);
    }
}

// The launch task keeps the model for as long as it runs.
boost::asio::awaitable<void> reportLaunch(std::shared_ptr<AppModel> model,
                                          std::vector<std::string> arguments) {
    co_await model->telemetry().reportLaunchActivation(std::move(arguments));
}

}  // namespace

LaunchSequence::LaunchSequence(std::weak_ptr<AppModel> model, Options options)
    : model_(std::move(model)), options_(std::move(options)) {}

LaunchSequence::~LaunchSequence() {
    stop();
}

LaunchSequence::Ticks LaunchSequence::standardTicks() {
    Ticks ticks;
    ticks.usage = {
        [](AppModel& m) { return m.subscription().synchronizeSubscription(); },
        [](AppModel& m) { return m.account().validateCurrentSession(true); },
        [](AppModel& m) { return m.telemetry().reportUsage(true); },
    };
    ticks.trafficSample = {
        [](AppModel& m) { return m.connection().monitorRuntimeConnection(); },
        [](AppModel& m) { return m.connection().sampleLocalTrafficRates(); },
        [](AppModel& m) { return m.connection().monitorAutomaticProtocolSelection(); },
    };
    ticks.routing = {[](AppModel& m) { return m.routing().pollRoutingRevision(); }};
    return ticks;
}

boost::asio::awaitable<void> LaunchSequence::activationWork(std::weak_ptr<AppModel> weak) {
    // Unlike a timer tick, this holds one strong reference across all its awaits, so the model
    // lives until the work ends.
    std::shared_ptr<AppModel> model = weak.lock();
    if (!model) co_return;
    model->messages().synchronizeTestPageAds();
    co_await model->subscription().synchronizeSubscription();
    const auto now = model->clock().now();
    // Due again from exactly six hours on: if last shown at 10:00, an activation at 15:59 gives
    // false and one at 16:00 gives true. The update check below runs either way.
    const bool presentRecommended =
        model->state().autoCheckUpdate &&
        model->updates().lastRecommendedPresentationAt <= now - recommendedUpdateInterval;
    co_await model->updates().checkUpdate(true, presentRecommended);
    // Read after the check has been awaited, so a decision stored meanwhile counts; with no
    // decision the session check goes ahead.
    const auto& decision = model->state().releaseDecision;
    if (decision && decision->level == ReleaseUpdateLevel::required) co_return;
    if (model->signedIn()) {
        co_await model->account().validateCurrentSession(true);
    } else if (model->state().guestAccess) {
        co_await model->guest().refreshGuestAccess();
    }
}

LaunchSequence::Mode LaunchSequence::launchMode(const std::vector<std::string>& arguments,
                                                bool updateVerification) {
    // The smoke flag wins even when updateVerification is also set.
    if (std::find(arguments.begin(), arguments.end(), "--launch-smoke") != arguments.end()) {
        return Mode::smokeTest;
    }
    return updateVerification ? Mode::updateVerification : Mode::ordinary;
}

std::optional<TeskPage> LaunchSequence::launchPageArgument(
    const std::vector<std::string>& arguments) {
    std::optional<std::string> name;
    // Stopping one short of the end keeps i + 1 in range, so a trailing "--page" falls through to
    // the "=" form. The first pair found settles the name, even one that is no page.
    for (std::size_t i = 0; i + 1 < arguments.size(); ++i) {
        if (arguments[i] == "--page") {
            name = arguments[i + 1];
            break;
        }
    }
    if (!name) {
        constexpr std::string_view flag = "--page=";
        for (const auto& argument : arguments) {
            if (argument.rfind(flag, 0) != 0) continue;
            std::string stripped;
            for (std::size_t at = 0; at < argument.size();) {
                // Drops each occurrence of the flag, not just the leading one: "--page=settings"
                // and "--page=--page=settings" both leave "settings".
                if (argument.compare(at, flag.size(), flag) == 0) {
                    at += flag.size();
                } else {
                    stripped += argument[at++];
                }
            }
            name = std::move(stripped);
            break;
        }
    }
    if (!name) return std::nullopt;
    return teskPageFromRawValue(*name);
}

void LaunchSequence::applyLaunchPageArgument() {
    auto model = model_.lock();
    if (!model) return;
    if (auto page = launchPageArgument(options_.arguments)) model->set(&AppState::page, *page);
}

void LaunchSequence::start() {
    auto model = model_.lock();
    // Without a live model started_ stays false, so a later call may still start. stop() does not
    // reset it, so a stopped sequence cannot be restarted.
    if (!model || started_) return;
    started_ = true;
    mode_ = launchMode(options_.arguments, options_.updateVerification);
    if (mode_ != Mode::ordinary) {
        // In memory only: an isolated launch leaves the user's stored settings alone.
        const bool smoke = mode_ == Mode::smokeTest;
        model->set(&AppState::page, smoke ? TeskPage::account : TeskPage::settings);
        model->set(&AppState::language, std::string("en"));
        model->set(&AppState::autoCheckUpdate, false);
        model->set(&AppState::activationTelemetryEnabled, false);
        model->set(&AppState::autoConnect, false);
        if (options_.persistentLog) {
            options_.persistentLog(
                smoke ? "Isolated launch smoke mode initialized"
                      : "Authenticated packaged update verification mode initialized");
        }
        return;
    }
    UpdatesArea& updates = model->updates();
    updates.recoverInterruptedUpdates([this](std::string_view line) {
        if (options_.persistentLog) options_.persistentLog(line);
    });
    // A relaunch that confirms an update has nothing left to wait for.
    const bool confirming = std::find(options_.arguments.begin(), options_.arguments.end(),
                                      confirmUpdateArgument) != options_.arguments.end();
    // Looked up once recovery has run, but armed as the last step, after the restore, timers and
    // handler are set up.
    std::optional<UpdatesArea::PendingUpdateTransaction> pending;
    if (!confirming) pending = updates.pendingReadyTransaction();

    model->settingsPage().restore({options_.arguments, options_.refreshEndpointList});
    model->account().restoreCredentialsInBackground();
    boost::asio::co_spawn(model->actor().executor(), reportLaunch(model, options_.arguments),
                          boost::asio::detached);
    applyLaunchPageArgument();
    usageTimer_ = schedule(usageInterval, options_.ticks.usage);
    trafficSampleTimer_ = schedule(trafficSampleInterval, options_.ticks.trafficSample);
    routingTimer_ = schedule(routingInterval, options_.ticks.routing);
    // A strong reference inside a handler the model holds would form a cycle and keep the model
    // alive.
    std::weak_ptr<AppModel> weak = model_;
    boost::asio::any_io_executor executor = model->actor().executor();
    model->setActivationHandler([weak, executor] {
        boost::asio::co_spawn(executor, activationWork(weak), boost::asio::detached);
    });
    if (pending) updates.armPendingUpdateRecovery(std::move(*pending));
}

// Needs a live model, which start() ensures by holding a strong reference during the call.
RepeatingTimer LaunchSequence::schedule(std::chrono::seconds interval,
                                        const std::vector<Step>& steps) {
    auto model = model_.lock();
    // One immutable copy serves every firing; the tick and its running tasks share ownership of
    // it.
    auto shared = std::make_shared<const std::vector<Step>>(steps);
    std::weak_ptr<AppModel> weak = model_;
    boost::asio::any_io_executor executor = model->actor().executor();
    auto tick = [weak, shared, executor] {
        boost::asio::co_spawn(executor, runTick(weak, shared), boost::asio::detached);
    };
    // The first call takes the model's clock and later calls reuse it; this share keeps it alive
    // for the timers if the model goes first.
    if (!clock_) clock_ = model->sharedClock();
    return clock_->every(executor, interval, std::move(tick));
}

void LaunchSequence::stop() {
    // With the model gone there is no handler to clear, but the timers are still stopped.
    // Activation work already spawned is not cancelled.
    if (auto model = model_.lock()) model->setActivationHandler({});
    usageTimer_.stop();
    trafficSampleTimer_.stop();
    routingTimer_.stop();
}

bool LaunchSequence::timersRunning() const {
    // One inactive timer is enough to make this false.
    return usageTimer_.isActive() && trafficSampleTimer_.isActive() && routingTimer_.isActive();
}

}  // namespace tavrin
