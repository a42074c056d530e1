#pragma once
#include "TAVRINMacRoutingCore/concurrency/SerialExecutor.hpp"
#include "TAVRINMacRoutingCore/telemetry/UsageReportRetryState.hpp"
#include "TAVRINMacRoutingCore/telemetry/UsageReportRetryStorage.hpp"

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>

namespace tavrin {

// The pending usage reports' store with its own serial queue: an fsync'd replace takes tens of
// milliseconds on a loaded disk, so no call runs on the main actor, and every call, whoever
// makes it, runs one after another in the order it was asked.
class UsageReportOutbox {
public:
    explicit UsageReportOutbox(std::shared_ptr<UsageReportRetryStorage> storage);

    // Runs `block(storage)` on the queue after everything asked before.
    template <class F>
    boost::asio::awaitable<std::remove_cvref_t<std::invoke_result_t<F&, UsageReportRetryStorage&>>>
    run(F block) {
        auto storage = storage_;
        auto job = [storage, block = std::move(block)]() mutable { return block(*storage); };
        co_return co_await queue_.run(std::move(job));
    }

    // Clean-ups asked so far. A writer takes it when it checks that its report is still wanted
    // and hands it to persist().
    std::uint64_t cleanups() const { return cleanups_.load(); }
    // Stores `report` unless a clean-up was asked since `cleanupsAtCheck`; then nothing is
    // written and the result is a "Cancellation" error.
    boost::asio::awaitable<Status> persist(UsageReportRetryState report, std::string key,
                                           std::uint64_t cleanupsAtCheck);
    // Removes the key's report once everything asked before has run; a persist already queued
    // with an older count writes nothing. Returns at once.
    void clear(std::string key);
    // Waits until everything asked so far has run (tests, the quit).
    void drain() { queue_.drain(); }

    UsageReportRetryStorage& storage() { return *storage_; }

private:
    std::shared_ptr<UsageReportRetryStorage> storage_;
    std::atomic<std::uint64_t> cleanups_{0};
    SerialExecutor queue_{"com.tavrin.usage-outbox"};
};

}  // namespace tavrin
