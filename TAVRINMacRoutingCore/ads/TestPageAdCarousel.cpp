/*
 * Parses the ads a service sends and decides which one is shown and when the next change is due.
 * resume and pause bracket the time the page is active, apply replaces the list, advance moves on
 * once a deadline or an ad's end has passed, and nextWake tells the owner when to call advance.
 * They share items_, the copy in visible_, the deadline nextRotationAt_ and, across a pause,
 * remainingInterval_. apply reads relative media addresses against the origin that resume sets, so
 * resume comes first. There is no lock or timer inside, so calls must not overlap.
 */
#include "TAVRINMacRoutingCore/ads/TestPageAdCarousel.hpp"

#include "TAVRINMacRoutingCore/account/OfflineAccessDate.hpp"
#include "TAVRINMacRoutingCore/text/Text.hpp"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include <algorithm>
#include <cmath>
#include <random>

namespace tavrin {
namespace {

using TimePoint = std::chrono::system_clock::time_point;

std::optional<TimePoint> date(const boost::json::value* value) {
    if (value == nullptr || !value->is_string()) return std::nullopt;
    return OfflineAccessDate::parseInternetDateTime(value->as_string());
}

// Booleans and numeric texts are not numbers here, so true or "5" gives nothing.
std::optional<double> number(const boost::json::value* value) {
    if (value == nullptr || !value->is_number()) return std::nullopt;
    return value->to_number<double>();
}

TimePoint after(TimePoint now, double seconds) {
    return now +
           std::chrono::duration_cast<TimePoint::duration>(std::chrono::duration<double>(seconds));
}

}  // namespace

std::optional<TestPageAdvertisement> TestPageAdvertisement::from(const boost::json::object& item,
                                                                 const std::string& origin,
                                                                 TimePoint now) {
    const auto id = number(item.if_contains("id"));
    // The upper bound lies just under 2^63, about 9.22e18, which keeps the cast to int64 below in
    // range. A fraction is cut there, so 7.9 becomes 7.
    if (!id || !std::isfinite(*id) || *id < 1 || *id >= 9.2e18) return std::nullopt;
    // Only false or 0 switches an ad off; a missing, null or text value leaves it on.
    if (const auto* enabled = item.if_contains("enabled"); enabled != nullptr) {
        if (enabled->is_bool() && !enabled->as_bool()) return std::nullopt;
        if (const auto n = number(enabled); n && *n == 0) return std::nullopt;
    }
    const auto* media = item.if_contains("media_url");
    if (media == nullptr || !media->is_string() || text::trimmed(media->as_string()).empty())
        return std::nullopt;
    const std::string reference(media->as_string());
    boost::urls::url resolved;
    // With a usable origin, a reference such as "/a.png" is resolved against it. Otherwise the
    // item must bring an absolute address itself, and that parser accepts no fragment.
    if (const auto base = boost::urls::parse_absolute_uri(origin)) {
        const auto relative = boost::urls::parse_uri_reference(reference);
        if (!relative) return std::nullopt;
        if (!boost::urls::resolve(*base, *relative, resolved)) return std::nullopt;
    } else {
        const auto absolute = boost::urls::parse_absolute_uri(reference);
        if (!absolute) return std::nullopt;
        resolved = *absolute;
    }
    // Checked after resolving, because a reference can bring its own scheme and host in place of
    // the origin's.
    const auto scheme = text::asciiLowercased(resolved.scheme());
    if (scheme != "http" && scheme != "https") return std::nullopt;
    if (resolved.encoded_host().empty() || resolved.has_userinfo()) return std::nullopt;
    const auto startsAt = date(item.if_contains("starts_at"));
    // Both dates are required, and the run is half-open: an ad shows from starts_at on and is gone
    // at ends_at itself.
    if (!startsAt || *startsAt > now) return std::nullopt;
    const auto endsAt = date(item.if_contains("ends_at"));
    if (!endsAt || *endsAt <= now) return std::nullopt;

    TestPageAdvertisement ad;
    ad.id = static_cast<std::int64_t>(*id);
    ad.mediaURL = std::string(resolved.buffer());
    if (const auto* alt = item.if_contains("alt_text"); alt != nullptr && alt->is_string())
        ad.alternativeText = std::string(alt->as_string());
    ad.endsAt = *endsAt;
    if (const auto priority = number(item.if_contains("priority"));
        priority && std::isfinite(*priority) && std::abs(*priority) < 9.2e18) {
        ad.priority = static_cast<std::int64_t>(*priority);
    }
    return ad;
}

TestPageAdRotation TestPageAdRotation::from(const boost::json::object& object) {
    TestPageAdRotation rotation;
    if (const auto* enabled = object.if_contains("enabled"); enabled && enabled->is_bool())
        rotation.enabled = enabled->as_bool();
    if (const auto interval = number(object.if_contains("interval_seconds"));
        interval && std::isfinite(*interval)) {
        // Out-of-range values are clamped rather than refused: 1 becomes 3 seconds and 600 becomes
        // 120.
        rotation.interval = std::clamp(*interval, 3.0, 120.0);
    }
    if (const auto transition = number(object.if_contains("transition_ms"));
        transition && std::isfinite(*transition)) {
        // The field is in milliseconds and the result in seconds: 400 gives 0.4, and 5000 is cut
        // to 2.
        rotation.transition = std::clamp(*transition, 0.0, 2000.0) / 1000.0;
    }
    if (const auto* effect = object.if_contains("effect"); effect && effect->is_string()) {
        const std::string word(effect->as_string());
        if (word == "none" || word == "fade" || word == "slide") rotation.effect = word;
    }
    if (const auto* order = object.if_contains("order");
        order && order->is_string() && order->as_string() == "random") {
        rotation.order = "random";
    }
    return rotation;
}

TestPageAdCarousel::TestPageAdCarousel(Shuffle shuffle) : shuffle_(std::move(shuffle)) {
    if (!shuffle_) {
        // The engine sits behind a shared_ptr, so copies of the carousel draw from one sequence
        // instead of each repeating the same one.
        shuffle_ = [engine = std::make_shared<std::mt19937_64>(std::random_device{}())](
                       std::vector<TestPageAdvertisement>& ads) {
            std::shuffle(ads.begin(), ads.end(), *engine);
        };
    }
}

std::string TestPageAdCarousel::scope(const std::string& origin) {
    auto parsed = boost::urls::parse_uri_reference(origin);
    if (!parsed) return origin;
    boost::urls::url url(*parsed);
    const std::string scheme = text::asciiLowercased(url.scheme());
    if (url.has_scheme()) url.set_scheme(scheme);
    if (url.has_authority()) url.set_encoded_host(text::asciiLowercased(url.encoded_host()));
    if ((scheme == "https" && url.port() == "443") || (scheme == "http" && url.port() == "80"))
        url.remove_port();
    url.set_encoded_path("");
    url.remove_query();
    url.remove_fragment();
    url.remove_userinfo();
    const std::string text(url.buffer());
    // A reference such as "/page" is stripped to nothing, so it stands for itself instead of
    // sharing an empty key with others.
    return text.empty() ? origin : text;
}

std::optional<std::int64_t> TestPageAdCarousel::shownID() const {
    if (!visible_) return std::nullopt;
    return visible_->id;
}

// The pointer leads into items_ and is good only until that list next changes; callers copy the ad
// into visible_.
const TestPageAdvertisement* TestPageAdCarousel::held(std::int64_t id) const {
    for (const auto& ad : items_) {
        if (ad.id == id) return &ad;
    }
    return nullptr;
}

bool TestPageAdCarousel::isDismissed() const {
    return dismissedOrigins_.contains(scope(origin_));
}

// Prunes items_ only. visible_ is a separate copy, so the callers must choose again afterwards.
void TestPageAdCarousel::dropEnded(TimePoint now) {
    std::erase_if(items_, [now](const TestPageAdvertisement& ad) { return ad.endsAt <= now; });
}

bool TestPageAdCarousel::apply(const boost::json::object& answer, TimePoint now) {
    const auto previousID = shownID();
    const TestPageAdRotation previousRotation = rotation_;
    const auto* rotationValue = answer.if_contains("rotation");
    rotation_ = TestPageAdRotation::from(rotationValue != nullptr && rotationValue->is_object()
                                             ? rotationValue->as_object()
                                             : boost::json::object());
    std::vector<const boost::json::object*> raw;
    const auto* list = answer.if_contains("items");
    // One entry that is not an object disqualifies the whole array, and the single "item" is tried
    // instead. An empty array does count as a list and leaves no ads.
    if (list != nullptr && list->is_array() &&
        std::all_of(list->as_array().begin(), list->as_array().end(),
                    [](const boost::json::value& v) { return v.is_object(); })) {
        for (const auto& entry : list->as_array()) raw.push_back(&entry.as_object());
    } else if (const auto* single = answer.if_contains("item"); single && single->is_object()) {
        raw.push_back(&single->as_object());
    }
    std::vector<TestPageAdvertisement> ads;
    for (const auto* object : raw) {
        auto ad = TestPageAdvertisement::from(*object, origin_, now);
        if (!ad) continue;
        // The first valid entry with an id wins. Unique ids matter later, since held and
        // selectNext find an ad by its id.
        const bool seen = std::any_of(
            ads.begin(), ads.end(), [&](const TestPageAdvertisement& a) { return a.id == ad->id; });
        if (!seen) ads.push_back(std::move(*ad));
    }
    std::stable_sort(ads.begin(), ads.end(),
                     [](const TestPageAdvertisement& a, const TestPageAdvertisement& b) {
                         // The highest priority comes first, and among equals the highest id.
                         if (a.priority != b.priority) return a.priority > b.priority;
                         return a.id > b.id;
                     });
    if (rotation_.enabled && rotation_.order == "random") {
        // When the rotation was random before and still is, the running order survives a new
        // answer: with 3, 1, 2 held and 4, 2, 1 received, the result is 1, 2, 4. Newcomers are
        // shuffled among themselves and go to the end.
        if (previousRotation.enabled && previousRotation.order == "random") {
            std::vector<TestPageAdvertisement> kept;
            std::vector<TestPageAdvertisement> fresh;
            for (const auto& old : items_) {
                for (const auto& ad : ads) {
                    // Takes the new copy of the ad, so a changed text or end date arrives while
                    // the old position stays.
                    if (ad.id == old.id) kept.push_back(ad);
                }
            }
            for (const auto& ad : ads) {
                // held still searches the old list here, so items_ must not be replaced before
                // this loop.
                if (held(ad.id) == nullptr) fresh.push_back(ad);
            }
            shuffle_(fresh);
            kept.insert(kept.end(), fresh.begin(), fresh.end());
            ads = std::move(kept);
        } else {
            shuffle_(ads);
        }
    }
    items_ = std::move(ads);
    // The list and rotation are stored even for a dismissed origin, but nothing is shown or
    // scheduled.
    if (isDismissed()) {
        visible_.reset();
        nextRotationAt_.reset();
        return false;
    }
    const TestPageAdvertisement* shown = nullptr;
    // The shown ad stays while rotation is on and it is still listed; with rotation off, the first
    // of the list takes over.
    if (rotation_.enabled && previousID) shown = held(*previousID);
    if (shown == nullptr && !items_.empty()) shown = &items_.front();
    visible_ = shown != nullptr ? std::optional(*shown) : std::nullopt;
    shouldAnimate_ = false;
    const bool changed = shownID() != previousID;
    // The deadline restarts only for another ad or other rules. Restarting it at each answer would
    // let frequent answers put off the next turn again and again.
    schedule(now, changed || rotation_ != previousRotation);
    return changed && isActive_ && visible_.has_value();
}

bool TestPageAdCarousel::resume(const std::string& origin, TimePoint now) {
    // State of the former origin is dropped, while dismissals and the rotation rules stay.
    // Clearing isActive_ lets the check below run the whole start again.
    if (origin != origin_) {
        items_.clear();
        visible_.reset();
        nextRotationAt_.reset();
        remainingInterval_.reset();
        isActive_ = false;
    }
    origin_ = origin;
    if (isActive_) return false;
    isActive_ = true;
    if (isDismissed()) {
        visible_.reset();
        return false;
    }
    const auto previousID = shownID();
    dropEnded(now);
    const TestPageAdvertisement* shown = previousID ? held(*previousID) : nullptr;
    if (shown == nullptr && !items_.empty()) shown = &items_.front();
    visible_ = shown != nullptr ? std::optional(*shown) : std::nullopt;
    shouldAnimate_ = false;
    if (rotation_.enabled && items_.size() >= 2 && visible_) {
        // A remainder of 0 means the turn was already due at the pause, so the next ad comes at
        // once.
        if (shownID() == previousID && remainingInterval_ == 0.0) selectNext();
        // The same ad gets only the time it had left: paused with 3 of 8 seconds to go, it changes
        // 3 seconds after now. Another ad gets the full interval.
        const double interval = shownID() == previousID && remainingInterval_ ? *remainingInterval_
                                                                              : rotation_.interval;
        nextRotationAt_ = after(now, interval);
    }
    remainingInterval_.reset();
    return visible_.has_value();
}

// Turns the deadline into a remaining time, so that the pause itself does not count. A deadline
// already passed gives 0, which resume treats as due.
void TestPageAdCarousel::pause(TimePoint now) {
    if (!isActive_) return;
    if (nextRotationAt_) {
        const double left = std::chrono::duration<double>(*nextRotationAt_ - now).count();
        remainingInterval_ = std::max(0.0, left);
    } else {
        remainingInterval_.reset();
    }
    nextRotationAt_.reset();
    isActive_ = false;
    shouldAnimate_ = false;
}

bool TestPageAdCarousel::advance(TimePoint now) {
    if (!isActive_ || isDismissed()) return false;
    const auto previousID = shownID();
    // Must be read before the list is pruned and the choice made, while visible_ is still the
    // outgoing ad. If that ad ends within the transition, the change is not animated.
    const bool outlivesAnimation = visible_ && visible_->endsAt > after(now, rotation_.transition);
    dropEnded(now);
    if (previousID && held(*previousID) != nullptr) {
        if (items_.size() > 1 && rotation_.enabled && nextRotationAt_ && *nextRotationAt_ <= now)
            selectNext();
    } else {
        // The shown ad has ended or nothing was shown, so the front of the list takes over without
        // waiting for the deadline.
        visible_ = items_.empty() ? std::nullopt : std::optional(items_.front());
    }
    if (shownID() == previousID) {
        shouldAnimate_ = false;
        schedule(now, false);
        return false;
    }
    shouldAnimate_ = rotation_.enabled && outlivesAnimation && items_.size() >= 2;
    schedule(now, true);
    // If the last ad ended, the change is to nothing, which is not a display.
    return visible_.has_value();
}

void TestPageAdCarousel::selectNext() {
    if (items_.size() < 2 || !visible_) return;
    const auto shown = visible_->id;
    const auto at =
        std::find_if(items_.begin(), items_.end(),
                     [shown](const TestPageAdvertisement& ad) { return ad.id == shown; });
    if (at == items_.end()) return;
    std::size_t next = static_cast<std::size_t>(at - items_.begin()) + 1;
    if (next == items_.size()) next = 0;
    // Index 0 means that a pass is complete, so a random order is drawn anew. With 3 showing, a
    // shuffle to 3, 1, 2 is swapped to 1, 3, 2.
    if (next == 0 && rotation_.order == "random") {
        shuffle_(items_);
        // Never the same ad twice in a row across passes.
        if (items_.front().id == shown) std::swap(items_[0], items_[1]);
    }
    visible_ = items_[next];
}

// Without reset a running deadline is kept; with it, a full interval starts at now. Where nothing
// can rotate, the deadline is cleared, so nextWake is left with the ads' ends.
void TestPageAdCarousel::schedule(TimePoint now, bool reset) {
    if (!isActive_ || !rotation_.enabled || items_.size() < 2 || !visible_) {
        nextRotationAt_.reset();
        return;
    }
    if (!reset && nextRotationAt_) return;
    nextRotationAt_ = after(now, rotation_.interval);
}

// The dismissal is stored by scope, so it also covers other paths of the same origin and lasts as
// long as this object. items_ and isActive_ stay as they are.
void TestPageAdCarousel::dismiss() {
    dismissedOrigins_.insert(scope(origin_));
    visible_.reset();
    nextRotationAt_.reset();
    remainingInterval_.reset();
    shouldAnimate_ = false;
}

std::optional<TestPageAdCarousel::TimePoint> TestPageAdCarousel::nextWake() const {
    if (!isActive_ || isDismissed()) return std::nullopt;
    // The earliest of the rotation deadline and the end of each held ad, including those not
    // showing, because an ended ad must leave the list too.
    std::optional<TimePoint> wake = nextRotationAt_;
    for (const auto& ad : items_) {
        if (!wake || ad.endsAt < *wake) wake = ad.endsAt;
    }
    return wake;
}

}  // namespace tavrin
