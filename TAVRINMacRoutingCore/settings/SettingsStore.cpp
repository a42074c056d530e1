#include "TAVRINMacRoutingCore/settings/SettingsStore.hpp"

#include "TAVRINMacRoutingCore/concurrency/SerialExecutor.hpp"
#include "TAVRINMacRoutingCore/text/Text.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>

namespace tavrin {

namespace {

std::mutex standardMutex;
std::shared_ptr<SettingsStore>& standardSlot() {
    static std::shared_ptr<SettingsStore> slot = std::make_shared<SettingsStore>();
    return slot;
}

void logSettings(const std::string& message) {
    std::fprintf(stderr, "tavrin settings: %s\n", message.c_str());
}

// The whole text as a decimal number: an optional sign, digits, an optional fraction and
// exponent. No hexadecimal, no "inf" or "nan".
std::optional<double> parseDouble(std::string_view text) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    double parsed = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), parsed);
    if (error != std::errc() || end != text.data() + text.size() || !std::isfinite(parsed)) {
        return std::nullopt;
    }
    return parsed;
}

std::optional<std::int64_t> parseInteger(std::string_view text) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    std::int64_t parsed = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), parsed);
    if (error == std::errc() && end == text.data() + text.size() && !text.empty()) return parsed;
    return std::nullopt;
}

std::int64_t truncated(double d) {
    constexpr double limit = 9223372036854775808.0;  // 2^63
    if (std::isnan(d)) return 0;
    if (d >= limit) return std::numeric_limits<std::int64_t>::max();
    if (d < -limit) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(d);
}

}  // namespace

std::int64_t SettingsStore::integerFrom(const boost::json::value& value) {
    switch (value.kind()) {
        case boost::json::kind::int64:
            return value.get_int64();
        case boost::json::kind::uint64: {
            constexpr auto max =
                static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
            return static_cast<std::int64_t>(std::min(value.get_uint64(), max));
        }
        case boost::json::kind::double_:
            return truncated(value.get_double());
        case boost::json::kind::bool_:
            return value.get_bool() ? 1 : 0;
        case boost::json::kind::string: {
            const std::string_view text = text::trimWhitespaceAndNewlines(value.get_string());
            if (auto whole = parseInteger(text)) return *whole;
            if (auto number = parseDouble(text)) return truncated(*number);
            return 0;
        }
        default:
            return 0;
    }
}

double SettingsStore::doubleFrom(const boost::json::value& value) {
    switch (value.kind()) {
        case boost::json::kind::int64:
            return static_cast<double>(value.get_int64());
        case boost::json::kind::uint64:
            return static_cast<double>(value.get_uint64());
        case boost::json::kind::double_:
            return value.get_double();
        case boost::json::kind::bool_:
            return value.get_bool() ? 1.0 : 0.0;
        case boost::json::kind::string:
            return parseDouble(text::trimWhitespaceAndNewlines(value.get_string())).value_or(0.0);
        default:
            return 0.0;
    }
}

bool SettingsStore::booleanFrom(const boost::json::value& value) {
    switch (value.kind()) {
        case boost::json::kind::bool_:
            return value.get_bool();
        case boost::json::kind::int64:
            return value.get_int64() != 0;
        case boost::json::kind::uint64:
            return value.get_uint64() != 0;
        case boost::json::kind::double_:
            return value.get_double() != 0.0;
        case boost::json::kind::string: {
            const std::string word =
                text::asciiLowercased(text::trimWhitespaceAndNewlines(value.get_string()));
            if (word == "yes" || word == "true") return true;
            if (auto number = parseDouble(word)) return *number != 0.0;
            return false;
        }
        default:
            return false;
    }
}

SettingsStore::SettingsStore() = default;

SettingsStore::SettingsStore(std::shared_ptr<SettingsBackend> backend,
                             std::shared_ptr<SerialExecutor> queue)
    : backend_(std::move(backend)), queue_(std::move(queue)) {
    if (!backend_) return;
    if (!queue_) queue_ = std::make_shared<SerialExecutor>("com.tavrin.settings");
    auto loaded = backend_->load();
    if (loaded) {
        values_ = std::move(*loaded);
    } else {
        logSettings("cannot load the stored settings, starting empty: " +
                    loaded.error().localizedDescription);
    }
}

SettingsStore::~SettingsStore() {
    if (!backend_) return;
    if (queue_->isCurrent()) {
        persistPending(false);
        return;
    }
    (void)flush();
    // Runs posted earlier still point at this store; let them finish first.
    queue_->drain();
}

std::optional<boost::json::value> SettingsStore::value(std::string_view key) const {
    std::lock_guard lock(mutex_);
    if (const auto* found = values_.if_contains(key)) return *found;
    return std::nullopt;
}

bool SettingsStore::contains(std::string_view key) const {
    std::lock_guard lock(mutex_);
    return values_.contains(key);
}

std::string SettingsStore::string(std::string_view key) const {
    return optionalString(key).value_or(std::string());
}

std::optional<std::string> SettingsStore::optionalString(std::string_view key) const {
    std::lock_guard lock(mutex_);
    const auto* found = values_.if_contains(key);
    if (found == nullptr || !found->is_string()) return std::nullopt;
    return std::string(found->get_string());
}

std::int64_t SettingsStore::integer(std::string_view key) const {
    std::lock_guard lock(mutex_);
    const auto* found = values_.if_contains(key);
    return found == nullptr ? 0 : integerFrom(*found);
}

double SettingsStore::doubleValue(std::string_view key) const {
    std::lock_guard lock(mutex_);
    const auto* found = values_.if_contains(key);
    return found == nullptr ? 0.0 : doubleFrom(*found);
}

bool SettingsStore::boolean(std::string_view key) const {
    std::lock_guard lock(mutex_);
    const auto* found = values_.if_contains(key);
    return found != nullptr && booleanFrom(*found);
}

bool SettingsStore::isBoolean(std::string_view key) const {
    std::lock_guard lock(mutex_);
    const auto* found = values_.if_contains(key);
    return found != nullptr && found->is_bool();
}

std::optional<boost::json::object> SettingsStore::dictionary(std::string_view key) const {
    std::lock_guard lock(mutex_);
    const auto* found = values_.if_contains(key);
    if (found == nullptr || !found->is_object()) return std::nullopt;
    return found->get_object();
}

std::optional<boost::json::array> SettingsStore::array(std::string_view key) const {
    std::lock_guard lock(mutex_);
    const auto* found = values_.if_contains(key);
    if (found == nullptr || !found->is_array()) return std::nullopt;
    return found->get_array();
}

boost::json::object SettingsStore::snapshot() const {
    std::lock_guard lock(mutex_);
    return values_;
}

void SettingsStore::set(std::string_view key, boost::json::value value) {
    recordChange(key, std::move(value));
}

void SettingsStore::remove(std::string_view key) {
    recordChange(key, std::nullopt);
}

void SettingsStore::recordChange(std::string_view key, std::optional<boost::json::value> value) {
    bool post = false;
    {
        std::lock_guard lock(mutex_);
        if (backend_) pending_.insert_or_assign(std::string(key), value);
        if (value) {
            values_[key] = std::move(*value);
        } else {
            values_.erase(key);
        }
        if (backend_ && !runScheduled_) {
            runScheduled_ = true;
            ++postedRuns_;
            post = true;
        }
    }
    if (post) queue_->post([this] { persistPending(true); });
}

void SettingsStore::persistPending(bool scheduled) {
    SettingsChanges batch;
    {
        std::lock_guard lock(mutex_);
        batch.swap(pending_);
        if (scheduled) runScheduled_ = false;
    }
    Status status;
    if (!batch.empty()) status = backend_->apply(batch);
    {
        std::lock_guard lock(mutex_);
        // A failed batch waits for the next run; keys written meanwhile keep their newer value.
        if (!status) pending_.merge(batch);
        if (scheduled) ++completedRuns_;
        lastRun_ = status;
    }
    runFinished_.notify_all();
    if (!status) logSettings("cannot store the settings: " + status.error().localizedDescription);
}

Status SettingsStore::flush() {
    if (!backend_) return {};
    if (queue_->isCurrent()) {
        persistPending(false);
        std::lock_guard lock(mutex_);
        return lastRun_;
    }
    bool post = false;
    std::unique_lock lock(mutex_);
    if (!runScheduled_) {
        runScheduled_ = true;
        ++postedRuns_;
        post = true;
    }
    const std::uint64_t ticket = postedRuns_;
    if (post) {
        lock.unlock();
        queue_->post([this] { persistPending(true); });
        lock.lock();
    }
    runFinished_.wait(lock, [&] { return completedRuns_ >= ticket; });
    return lastRun_;
}

SettingsStore& SettingsStore::standard() {
    std::lock_guard lock(standardMutex);
    return *standardSlot();
}

std::shared_ptr<SettingsStore> SettingsStore::standardShared() {
    std::lock_guard lock(standardMutex);
    return standardSlot();
}

void SettingsStore::setStandard(std::shared_ptr<SettingsStore> store) {
    std::lock_guard lock(standardMutex);
    standardSlot() = store ? std::move(store) : std::make_shared<SettingsStore>();
}

}  // namespace tavrin
