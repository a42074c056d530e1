#pragma once
#include "TAVRINMacRoutingCore/common/Result.hpp"
#include "TAVRINMacRoutingCore/settings/SettingsBackend.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace tavrin {

class SerialExecutor;

// The user's settings: JSON values by key, kept exactly as written (integers, unsigned
// integers and doubles stay apart) and read from memory under a short lock, so any thread may
// read or write. With a backend, writes change memory at once and are handed to the backend in
// batches on a serial executor; flush() waits until they are stored.
//
// The typed reads coerce like a desktop preferences database:
// - string: a string value; anything else reads as "" (optionalString tells absent apart).
// - integer: an integer; a double truncated toward zero (clamped to the 64-bit range); a
//   Boolean as 0 or 1; a text that is wholly a decimal number once white space and line breaks
//   are trimmed (an optional sign, e.g. "42", "-7", "2.9" gives 2); anything else 0.
// - doubleValue: the same sources as a double.
// - boolean: a Boolean; a number that is not zero; the texts "yes" and "true" in any case and a
//   numeric text that is not zero (so "YES", "true", "1" are true and "no", "0", "" are false);
//   anything else, and an absent key, false.
// - dictionary and array: an object or array value, else nothing.
class SettingsStore {
public:
    // An in-memory store: nothing survives the process.
    SettingsStore();
    // A store over `backend`, loaded now. Flushes run on `queue`, or on a queue of the store's
    // own ("com.tavrin.settings") when none is given. A backend that cannot be read leaves the
    // store empty (logged); later flushes still change only the keys written.
    explicit SettingsStore(std::shared_ptr<SettingsBackend> backend,
                           std::shared_ptr<SerialExecutor> queue = nullptr);
    // Flushes what is still pending. Never destroy a store on its own queue.
    virtual ~SettingsStore();
    SettingsStore(const SettingsStore&) = delete;
    SettingsStore& operator=(const SettingsStore&) = delete;

    // The stored value, or nothing when the key is absent.
    std::optional<boost::json::value> value(std::string_view key) const;
    bool contains(std::string_view key) const;

    // A string value, or the empty text when absent or not a string.
    std::string string(std::string_view key) const;
    // A string value, or nothing when absent or not a string.
    std::optional<std::string> optionalString(std::string_view key) const;
    std::int64_t integer(std::string_view key) const;
    double doubleValue(std::string_view key) const;
    bool boolean(std::string_view key) const;
    // Whether the stored value is a Boolean (not a number or a text that reads as one).
    bool isBoolean(std::string_view key) const;
    std::optional<boost::json::object> dictionary(std::string_view key) const;
    std::optional<boost::json::array> array(std::string_view key) const;
    // A copy of every key and value.
    boost::json::object snapshot() const;

    void set(std::string_view key, boost::json::value value);
    void remove(std::string_view key);

    // Blocks until every write made before the call is stored (or the attempt failed; a failed
    // batch is kept and tried again with the next flush). Without a backend it returns at once.
    // Never call it while holding a lock that the store's queue might need.
    Status flush();

    // The process-wide store that code without a view model reads (the readers' language).
    static SettingsStore& standard();
    // The same store, shared, for owners that must keep it alive (a setStandard() later does not
    // pull it from under them).
    static std::shared_ptr<SettingsStore> standardShared();
    // Replaces the process-wide store (start-up and tests); nullptr restores a fresh in-memory one.
    static void setStandard(std::shared_ptr<SettingsStore> store);

    // Coercions on a single value, as the typed reads apply them.
    static std::int64_t integerFrom(const boost::json::value& value);
    static double doubleFrom(const boost::json::value& value);
    static bool booleanFrom(const boost::json::value& value);

private:
    void recordChange(std::string_view key, std::optional<boost::json::value> value);
    // Hands the pending changes to the backend; runs on the queue. `scheduled` marks the run
    // that a write or flush posted (an inline run on the queue itself is not counted).
    void persistPending(bool scheduled);

    mutable std::mutex mutex_;
    boost::json::object values_;

    std::shared_ptr<SettingsBackend> backend_;
    std::shared_ptr<SerialExecutor> queue_;
    // Guarded by mutex_: changes not yet handed to the backend, and the bookkeeping of runs.
    SettingsChanges pending_;
    bool runScheduled_ = false;
    std::uint64_t postedRuns_ = 0;
    std::uint64_t completedRuns_ = 0;
    Status lastRun_;
    std::condition_variable runFinished_;
};

}  // namespace tavrin
