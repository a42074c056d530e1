#pragma once
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace tavrin {

class SettingsStore;

// The five values the API host fail-over keeps across launches. Each is independent: the store
// validates, normalises and orders nothing, and setting nothing clears a value. The fail-over
// holds its store by shared reference and calls it from any thread.
class APIEndpointStateStore {
public:
    using Clock = std::chrono::system_clock;

    virtual ~APIEndpointStateStore() = default;

    // The host that last won a health probe.
    virtual std::optional<std::string> lastKnownGoodHost() const = 0;
    virtual void setLastKnownGoodHost(std::optional<std::string> host) = 0;
    // The signed endpoint list document last accepted, exactly as received (any bytes).
    virtual std::optional<std::string> cachedDocument() const = 0;
    virtual void setCachedDocument(std::optional<std::string> document) = 0;
    // The sequence of the last document accepted as a replacement.
    virtual std::optional<std::int64_t> acceptedSequence() const = 0;
    virtual void setAcceptedSequence(std::optional<std::int64_t> sequence) = 0;
    // The start of the last attempt to refresh the list.
    virtual std::optional<Clock::time_point> lastRefreshAt() const = 0;
    virtual void setLastRefreshAt(std::optional<Clock::time_point> time) = 0;
    // The client's country as the service last reported it, unnormalised.
    virtual std::optional<std::string> country() const = 0;
    virtual void setCountry(std::optional<std::string> country) = 0;
};

// The values in the settings store, one key each. Every read goes to the settings store, so
// two stores over the same settings see each other's writes at once; the settings store's own
// lock makes this safe from any thread.
//
// The settings are JSON, which has no date or byte type:
// - the document is kept as its Base64 text (the bytes stay exact whatever they are);
// - the time is a number of seconds since 1970, kept to the microsecond;
// - the sequence is a JSON integer, so every 64-bit value reads back exactly.
// A value of another kind under a key (a text under the sequence or time key, a number under
// the document key, a text that is not Base64) reads as absent and is left where it is.
class UserDefaultsAPIEndpointStateStore final : public APIEndpointStateStore {
public:
    static constexpr std::string_view lastKnownGoodHostKey =
        "tavrin.api_endpoints.last_known_good_host";
    static constexpr std::string_view cachedDocumentKey = "tavrin.api_endpoints.signed_document";
    static constexpr std::string_view acceptedSequenceKey =
        "tavrin.api_endpoints.accepted_sequence";
    static constexpr std::string_view lastRefreshAtKey = "tavrin.api_endpoints.last_refresh_at";
    static constexpr std::string_view countryKey = "tavrin.api_endpoints.country";

    explicit UserDefaultsAPIEndpointStateStore(std::shared_ptr<SettingsStore> defaults);

    const std::shared_ptr<SettingsStore>& defaults() const { return defaults_; }

    std::optional<std::string> lastKnownGoodHost() const override;
    void setLastKnownGoodHost(std::optional<std::string> host) override;
    std::optional<std::string> cachedDocument() const override;
    void setCachedDocument(std::optional<std::string> document) override;
    std::optional<std::int64_t> acceptedSequence() const override;
    void setAcceptedSequence(std::optional<std::int64_t> sequence) override;
    std::optional<Clock::time_point> lastRefreshAt() const override;
    void setLastRefreshAt(std::optional<Clock::time_point> time) override;
    std::optional<std::string> country() const override;
    void setCountry(std::optional<std::string> country) override;

private:
    std::shared_ptr<SettingsStore> defaults_;
};

// The values in memory, for tests and runs without settings; nothing survives the process.
// Each single read and write takes the lock; a read followed by a write is not atomic.
class InMemoryAPIEndpointStateStore final : public APIEndpointStateStore {
public:
    explicit InMemoryAPIEndpointStateStore(
        std::optional<std::string> lastKnownGoodHost = std::nullopt,
        std::optional<std::string> cachedDocument = std::nullopt,
        std::optional<std::int64_t> acceptedSequence = std::nullopt,
        std::optional<Clock::time_point> lastRefreshAt = std::nullopt,
        std::optional<std::string> country = std::nullopt);

    std::optional<std::string> lastKnownGoodHost() const override;
    void setLastKnownGoodHost(std::optional<std::string> host) override;
    std::optional<std::string> cachedDocument() const override;
    void setCachedDocument(std::optional<std::string> document) override;
    std::optional<std::int64_t> acceptedSequence() const override;
    void setAcceptedSequence(std::optional<std::int64_t> sequence) override;
    std::optional<Clock::time_point> lastRefreshAt() const override;
    void setLastRefreshAt(std::optional<Clock::time_point> time) override;
    std::optional<std::string> country() const override;
    void setCountry(std::optional<std::string> country) override;

private:
    struct Storage {
        std::optional<std::string> lastKnownGoodHost;
        std::optional<std::string> cachedDocument;
        std::optional<std::int64_t> acceptedSequence;
        std::optional<Clock::time_point> lastRefreshAt;
        std::optional<std::string> country;
    };

    mutable std::mutex lock_;
    Storage storage_;
};

}  // namespace tavrin
