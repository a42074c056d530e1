// The scheduling request of the front's server threads.
#include "tavrin-service/front/BlockingRelay.hpp"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <thread>

namespace tavrin::service {
namespace {

// What a thread saw of itself around the request.
struct Observed {
    int niceBefore = 0;
    int niceAfter = 0;
    std::uint64_t runtime = 0;
};

// The kernel's scheduling attributes of the calling thread: its requested runtime (the slice).
std::uint64_t requestedSlice() {
    struct {
        std::uint32_t size, policy;
        std::uint64_t flags;
        std::int32_t nice;
        std::uint32_t priority;
        std::uint64_t runtime, deadline, period;
    } attributes{};
    if (::syscall(SYS_sched_getattr, 0, &attributes, sizeof attributes, 0u) != 0) return 0;
    return attributes.runtime;
}

bool kernelHasCustomSlices() {
    utsname name{};
    if (::uname(&name) != 0) return false;
    int major = 0;
    int minor = 0;
    if (std::sscanf(name.release, "%d.%d", &major, &minor) != 2) return false;
    return major > 6 || (major == 6 && minor >= 12);
}

TEST(AskForShortTurns, SetsTheSliceAndKeepsTheThreadsNiceValue) {
    Observed observed;
    // On a thread of its own, since the request stays with the thread.
    std::thread([&observed] {
        const auto self = static_cast<id_t>(::gettid());
        // Raising the nice value needs no privilege; the request must not lower it back.
        ASSERT_EQ(::setpriority(PRIO_PROCESS, self, 7), 0);
        observed.niceBefore = ::getpriority(PRIO_PROCESS, self);
        askForShortTurns(std::chrono::microseconds(100));
        observed.niceAfter = ::getpriority(PRIO_PROCESS, self);
        observed.runtime = requestedSlice();
    }).join();
    EXPECT_EQ(observed.niceBefore, 7);
    EXPECT_EQ(observed.niceAfter, 7);
    if (kernelHasCustomSlices()) {
        EXPECT_EQ(observed.runtime, 100000u);
    }
}

}  // namespace
}  // namespace tavrin::service
