#include "TAVRINMacRoutingCore/api/APIEndpointStateStore.hpp"

#include "TAVRINMacRoutingCore/common/Base64.hpp"
#include "TAVRINMacRoutingCore/settings/SettingsStore.hpp"

#include <cmath>
#include <limits>

namespace tavrin {

namespace {

using Clock = APIEndpointStateStore::Clock;
using Microseconds = std::chrono::microseconds;

bool isNumber(const boost::json::value& value) {
    return value.is_int64() || value.is_uint64() || value.is_double();
}

std::optional<Clock::time_point> timeFromSeconds(double seconds) {
    // The widest span a time point of the clock holds, in microseconds.
    const double limit = static_cast<double>(
        std::chrono::duration_cast<Microseconds>(Clock::duration::max()).count());
    const double micros = seconds * 1e6;
    if (!std::isfinite(micros) || micros >= limit || micros <= -limit) return std::nullopt;
    return Clock::time_point(
        std::chrono::duration_cast<Clock::duration>(Microseconds(std::llround(micros))));
}

double secondsFromTime(Clock::time_point time) {
    const auto micros = std::chrono::duration_cast<Microseconds>(time.time_since_epoch()).count();
    return static_cast<double>(micros) / 1e6;
}

}  // namespace

UserDefaultsAPIEndpointStateStore::UserDefaultsAPIEndpointStateStore(
    std::shared_ptr<SettingsStore> defaults)
    : defaults_(std::move(defaults)) {}

std::optional<std::string> UserDefaultsAPIEndpointStateStore::lastKnownGoodHost() const {
    return defaults_->optionalString(lastKnownGoodHostKey);
}

void UserDefaultsAPIEndpointStateStore::setLastKnownGoodHost(std::optional<std::string> host) {
    if (host) {
        defaults_->set(lastKnownGoodHostKey, boost::json::string(*host));
    } else {
        defaults_->remove(lastKnownGoodHostKey);
    }
}

std::optional<std::string> UserDefaultsAPIEndpointStateStore::cachedDocument() const {
    const auto encoded = defaults_->optionalString(cachedDocumentKey);
    if (!encoded) return std::nullopt;
    return base64::decode(*encoded);
}

void UserDefaultsAPIEndpointStateStore::setCachedDocument(std::optional<std::string> document) {
    if (document) {
        defaults_->set(cachedDocumentKey, boost::json::string(base64::encode(*document)));
    } else {
        defaults_->remove(cachedDocumentKey);
    }
}

std::optional<std::int64_t> UserDefaultsAPIEndpointStateStore::acceptedSequence() const {
    const auto stored = defaults_->value(acceptedSequenceKey);
    if (!stored || !isNumber(*stored)) return std::nullopt;
    return SettingsStore::integerFrom(*stored);
}

void UserDefaultsAPIEndpointStateStore::setAcceptedSequence(std::optional<std::int64_t> sequence) {
    if (sequence) {
        defaults_->set(acceptedSequenceKey, boost::json::value(*sequence));
    } else {
        defaults_->remove(acceptedSequenceKey);
    }
}

std::optional<Clock::time_point> UserDefaultsAPIEndpointStateStore::lastRefreshAt() const {
    const auto stored = defaults_->value(lastRefreshAtKey);
    if (!stored || !isNumber(*stored)) return std::nullopt;
    return timeFromSeconds(SettingsStore::doubleFrom(*stored));
}

void UserDefaultsAPIEndpointStateStore::setLastRefreshAt(std::optional<Clock::time_point> time) {
    if (time) {
        defaults_->set(lastRefreshAtKey, boost::json::value(secondsFromTime(*time)));
    } else {
        defaults_->remove(lastRefreshAtKey);
    }
}

std::optional<std::string> UserDefaultsAPIEndpointStateStore::country() const {
    return defaults_->optionalString(countryKey);
}

void UserDefaultsAPIEndpointStateStore::setCountry(std::optional<std::string> country) {
    if (country) {
        defaults_->set(countryKey, boost::json::string(*country));
    } else {
        defaults_->remove(countryKey);
    }
}

InMemoryAPIEndpointStateStore::InMemoryAPIEndpointStateStore(
    std::optional<std::string> lastKnownGoodHost, std::optional<std::string> cachedDocument,
    std::optional<std::int64_t> acceptedSequence, std::optional<Clock::time_point> lastRefreshAt,
    std::optional<std::string> country)
    : storage_{std::move(lastKnownGoodHost), std::move(cachedDocument), acceptedSequence,
               lastRefreshAt, std::move(country)} {}

std::optional<std::string> InMemoryAPIEndpointStateStore::lastKnownGoodHost() const {
    std::lock_guard guard(lock_);
    return storage_.lastKnownGoodHost;
}

void InMemoryAPIEndpointStateStore::setLastKnownGoodHost(std::optional<std::string> host) {
    std::lock_guard guard(lock_);
    storage_.lastKnownGoodHost = std::move(host);
}

std::optional<std::string> InMemoryAPIEndpointStateStore::cachedDocument() const {
    std::lock_guard guard(lock_);
    return storage_.cachedDocument;
}

void InMemoryAPIEndpointStateStore::setCachedDocument(std::optional<std::string> document) {
    std::lock_guard guard(lock_);
    storage_.cachedDocument = std::move(document);
}

std::optional<std::int64_t> InMemoryAPIEndpointStateStore::acceptedSequence() const {
    std::lock_guard guard(lock_);
    return storage_.acceptedSequence;
}

void InMemoryAPIEndpointStateStore::setAcceptedSequence(std::optional<std::int64_t> sequence) {
    std::lock_guard guard(lock_);
    storage_.acceptedSequence = sequence;
}

std::optional<Clock::time_point> InMemoryAPIEndpointStateStore::lastRefreshAt() const {
    std::lock_guard guard(lock_);
    return storage_.lastRefreshAt;
}

void InMemoryAPIEndpointStateStore::setLastRefreshAt(std::optional<Clock::time_point> time) {
    std::lock_guard guard(lock_);
    storage_.lastRefreshAt = time;
}

std::optional<std::string> InMemoryAPIEndpointStateStore::country() const {
    std::lock_guard guard(lock_);
    return storage_.country;
}

void InMemoryAPIEndpointStateStore::setCountry(std::optional<std::string> country) {
    std::lock_guard guard(lock_);
    storage_.country = std::move(country);
}

}  // namespace tavrin
