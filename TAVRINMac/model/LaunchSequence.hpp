#pragma once
#include "TAVRINMacRoutingCore/concurrency/Clock.hpp"
#include "TAVRINMacRoutingCore/model/TeskPage.hpp"

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavrin {

class AppModel;

// What the view model does once it is built: the launch-mode gate, the update recovery, the
// restore of the settings, the launch's activation report, the --page argument, the repeating
// timers and the pending-update watchdog; and their teardown. Runs on the main actor.
//
// The timers hold the model weakly: each firing starts one main-actor task that calls the
// tick's steps in order, each awaited, and skips a step when the model is gone. A firing never
// waits for the task of the previous one; the steps guard themselves.
class LaunchSequence {
public:
    enum class Mode { ordinary, smokeTest, updateVerification };

    using Step = std::function<boost::asio::awaitable<void>(AppModel&)>;
    struct Ticks {
        std::vector<Step> usage;          // every 60 s
        std::vector<Step> trafficSample;  // every second
        std::vector<Step> routing;        // every 300 s
    };
    // What each timer does: the subscription sync, the session check and the usage report; the
    // runtime monitors and the traffic sample; the routing revision poll.
    static Ticks standardTicks();
    struct Options {
        std::vector<std::string> arguments;  // the process's, the program first
        // The packaged-update verification launch; decided by the updater.
        bool updateVerification = false;
        Ticks ticks = standardTicks();
        // One line for the persistent log.
        std::function<void(std::string_view)> persistentLog;
        // Starts the signed endpoint list's refresh in the background; none: no refresh.
        std::function<void()> refreshEndpointList;
    };

    static constexpr std::string_view confirmUpdateArgument = "--confirm-update";
    static constexpr std::chrono::seconds usageInterval{60};
    static constexpr std::chrono::seconds trafficSampleInterval{1};
    static constexpr std::chrono::seconds routingInterval{300};
    // A recommended update is offered again on activation only after this long.
    static constexpr std::chrono::seconds recommendedUpdateInterval{21600};

    // What runs each time the application becomes active: the ads, the subscription sync, the
    // silent update check, then the session or guest check unless an update is required.
    static boost::asio::awaitable<void> activationWork(std::weak_ptr<AppModel> model);

    LaunchSequence(std::weak_ptr<AppModel> model, Options options);
    ~LaunchSequence();
    LaunchSequence(const LaunchSequence&) = delete;
    LaunchSequence& operator=(const LaunchSequence&) = delete;

    static Mode launchMode(const std::vector<std::string>& arguments, bool updateVerification);
    // "--page NAME" (the first "--page" followed by an argument), else "--page=NAME"; nothing
    // for no argument or a name that is no page.
    static std::optional<TeskPage> launchPageArgument(const std::vector<std::string>& arguments);

    // The gate, then for an ordinary launch the restore, the page and the timers. Once only.
    void start();
    // Sets the page named by the launch arguments, if any.
    void applyLaunchPageArgument();
    // Stops the timers; a tick already started still runs to its end.
    void stop();

    Mode mode() const { return mode_; }
    bool timersRunning() const;

private:
    RepeatingTimer schedule(std::chrono::seconds interval, const std::vector<Step>& steps);

    std::weak_ptr<AppModel> model_;
    Options options_;
    // Declared before the timers: they run on it and are stopped first.
    std::shared_ptr<Clock> clock_;
    Mode mode_ = Mode::ordinary;
    bool started_ = false;
    RepeatingTimer usageTimer_;
    RepeatingTimer trafficSampleTimer_;
    RepeatingTimer routingTimer_;
};

}  // namespace tavrin
