#include "TAVRINMacRoutingCore/concurrency/PartCrew.hpp"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

namespace tavrin::concurrency {

namespace {

// The helper threads, made when first needed and parked between pieces of work. They are never
// ended: the process's exit lets them go.
class HelperThreads {
public:
    static HelperThreads& shared() {
        // Never destroyed: its threads may still be parked in it at the exit.
        static HelperThreads* const threads = new HelperThreads;
        return *threads;
    }

    // Hands the crew to up to `helpers` threads; how many there are to take it.
    std::size_t offer(const std::shared_ptr<PartCrew>& crew, std::size_t helpers) {
        std::lock_guard lock(mutex_);
        while (made_ < helpers) {
            try {
                std::thread([this] { serve(); }).detach();
            } catch (const std::system_error&) {
                break;
            }
            ++made_;
        }
        helpers = std::min(helpers, made_);
        for (std::size_t i = 0; i < helpers; ++i) waiting_.push_back(crew);
        if (helpers > 0) wake_.notify_all();
        return helpers;
    }

private:
    HelperThreads() = default;

    void serve() {
        for (;;) {
            std::shared_ptr<PartCrew> crew;
            {
                std::unique_lock lock(mutex_);
                wake_.wait(lock, [this] { return !waiting_.empty(); });
                crew = std::move(waiting_.front());
                waiting_.pop_front();
            }
            crew->takeParts();
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::shared_ptr<PartCrew>> waiting_;
    std::size_t made_ = 0;
};

}  // namespace

void PartCrew::runPart(std::size_t i) {
    try {
        part_(i);
    } catch (...) {
        failures_[i] = std::current_exception();
    }
    if (done_.fetch_add(1) + 1 == count_) done_.notify_all();
}

void PartCrew::run(std::size_t count, std::size_t helpers, std::function<void(std::size_t)> part) {
    if (count == 0) return;
    helpers = std::min(helpers, count - 1);
    if (helpers == 0) {
        for (std::size_t i = 0; i < count; ++i) part(i);
        return;
    }
    const auto crew = std::make_shared<PartCrew>(count, std::move(part));
    HelperThreads::shared().offer(crew, helpers);
    crew->runPart(0);
    crew->takeParts();
    for (std::size_t done = crew->done_.load(); done != count; done = crew->done_.load()) {
        crew->done_.wait(done);
    }
    for (const std::exception_ptr& failure : crew->failures_) {
        if (failure) std::rethrow_exception(failure);
    }
}

}  // namespace tavrin::concurrency
