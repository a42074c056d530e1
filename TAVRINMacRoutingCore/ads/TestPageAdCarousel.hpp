#pragma once
#include <boost/json/object.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace tavrin {

// One running ad of the test page.
struct TestPageAdvertisement {
    using TimePoint = std::chrono::system_clock::time_point;

    std::int64_t id = 0;   // at least 1
    std::string mediaURL;  // absolute http(s), no user part
    std::string alternativeText;
    TimePoint endsAt;
    std::int64_t priority = 0;

    // One item of the service's answer, its media address read against `origin`; none when
    // any check fails (id, enabled, address, not started yet, already ended).
    static std::optional<TestPageAdvertisement> from(const boost::json::object& item,
                                                     const std::string& origin, TimePoint now);

    friend bool operator==(const TestPageAdvertisement&, const TestPageAdvertisement&) = default;
};

// How the ads rotate.
struct TestPageAdRotation {
    bool enabled = true;
    double interval = 8;             // seconds, 3–120
    double transition = 0.4;         // seconds, 0–2
    std::string effect = "fade";     // "none", "fade" or "slide"
    std::string order = "priority";  // or "random"

    // The service's rotation object; what is missing or malformed takes its default.
    static TestPageAdRotation from(const boost::json::object& rotation);

    friend bool operator==(const TestPageAdRotation&, const TestPageAdRotation&) = default;
};

// Which ad the test page shows, and when that changes: a plain value, told the time by its
// owner at every call.
class TestPageAdCarousel {
public:
    using TimePoint = std::chrono::system_clock::time_point;
    // Puts the list into a uniformly random order.
    using Shuffle = std::function<void(std::vector<TestPageAdvertisement>&)>;

    // Without a shuffle: the system's random source.
    explicit TestPageAdCarousel(Shuffle shuffle = {});

    // True when an ad is shown afterwards (a display).
    bool resume(const std::string& origin, TimePoint now);
    void pause(TimePoint now);
    // True when another ad became shown while active.
    bool apply(const boost::json::object& answer, TimePoint now);
    // True when another ad became shown.
    bool advance(TimePoint now);
    void dismiss();

    std::optional<TimePoint> nextWake() const;
    bool isDismissed() const;

    const std::optional<TestPageAdvertisement>& visible() const { return visible_; }
    const TestPageAdRotation& rotation() const { return rotation_; }
    const std::string& origin() const { return origin_; }
    bool isActive() const { return isActive_; }
    bool shouldAnimate() const { return shouldAnimate_; }
    const std::vector<TestPageAdvertisement>& items() const { return items_; }

    // Origins that differ only in path, query, user part, a default port or letter case.
    static std::string scope(const std::string& origin);

private:
    std::optional<std::int64_t> shownID() const;
    const TestPageAdvertisement* held(std::int64_t id) const;
    void dropEnded(TimePoint now);
    void selectNext();
    void schedule(TimePoint now, bool reset);

    std::optional<TestPageAdvertisement> visible_;
    TestPageAdRotation rotation_;
    std::string origin_;
    bool isActive_ = false;
    bool shouldAnimate_ = false;
    std::vector<TestPageAdvertisement> items_;
    std::set<std::string> dismissedOrigins_;
    std::optional<TimePoint> nextRotationAt_;
    std::optional<double> remainingInterval_;
    Shuffle shuffle_;
};

}  // namespace tavrin
