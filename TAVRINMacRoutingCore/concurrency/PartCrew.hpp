#pragma once
// Work cut into independent parts, done by the caller's thread with the help of a few threads
// that are made once and parked between pieces of work, so that large lists are read or
// written side by side without waiting for threads to be made.
#include <atomic>
#include <cstddef>
#include <exception>
#include <functional>
#include <vector>

namespace tavrin::concurrency {

// The parts of one piece of work, taken in turn by the caller's thread and the helpers it was
// offered to. A helper that comes to the crew only after the work is done finds no part left and
// lets it go without touching anything else (the crew is kept alive by whoever holds it).
class PartCrew {
public:
    PartCrew(std::size_t count, std::function<void(std::size_t)> part)
        : count_(count), part_(std::move(part)), failures_(count) {}

    // Runs part(i) for every i below `count`: part 0 and every part no helper took on the
    // caller's thread, the rest on up to `helpers` of the kept threads (a thread that cannot be
    // made is done without). The first failure, in the parts' order, is thrown once every part
    // is done.
    static void run(std::size_t count, std::size_t helpers, std::function<void(std::size_t)> part);

    void takeParts() {
        for (std::size_t i = next_.fetch_add(1); i < count_; i = next_.fetch_add(1)) runPart(i);
    }

private:
    void runPart(std::size_t i);

    const std::size_t count_;
    const std::function<void(std::size_t)> part_;
    std::vector<std::exception_ptr> failures_;
    std::atomic<std::size_t> next_{1};  // part 0 is the caller's
    std::atomic<std::size_t> done_{0};
};

}  // namespace tavrin::concurrency
