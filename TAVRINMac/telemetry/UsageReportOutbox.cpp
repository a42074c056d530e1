/*
 * Puts the writes and removals of usage reports on one serial queue, with a counter by which a
 * clean-up cancels the writes asked before it.
 */
#include "TAVRINMac/telemetry/UsageReportOutbox.hpp"

namespace tavrin {

UsageReportOutbox::UsageReportOutbox(std::shared_ptr<UsageReportRetryStorage> storage)
    : storage_(std::move(storage)) {}

boost::asio::awaitable<Status> UsageReportOutbox::persist(UsageReportRetryState report,
                                                          std::string key,
                                                          std::uint64_t cleanupsAtCheck) {
    auto job = [this, report = std::move(report), key = std::move(key),
                cleanupsAtCheck]() -> Status {
        // Compared when the job runs, not when it is queued: a write that took the count 3 gives
        // up if clear() has made it 4 meanwhile.
        if (cleanups_.load() != cleanupsAtCheck) return Error("Cancellation", 0, "cleared");
        return report.persist(*storage_, key);
    };
    co_return co_await queue_.run(std::move(job));
}

void UsageReportOutbox::clear(std::string key) {
    // Raised before the removal is queued, so writes still waiting see it at once.
    ++cleanups_;
    auto storage = storage_;
    queue_.post([storage, key = std::move(key)] { (void)storage->removeObject(key); });
}

}  // namespace tavrin
