#include "TAVRINMac/runtime/RuntimeOutput.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <mutex>
#include <thread>

namespace tavrin::runtime {
namespace {

using Lines = std::vector<std::string>;

// Two pipes in place of the service's output and error, and the lines the readers store.
struct ServiceOutputPipes {
    ServiceOutputPipes() {
        if (::pipe(out) != 0 || ::pipe(err) != 0) ADD_FAILURE() << "no pipes";
    }
    ServiceOutputReaders::Append append() {
        return [this](std::string line) {
            std::lock_guard guard(lock);
            stored.push_back(std::move(line));
        };
    }
    Lines lines() {
        std::lock_guard guard(lock);
        return stored;
    }
    int out[2] = {-1, -1};
    int err[2] = {-1, -1};
    std::mutex lock;
    Lines stored;
};

TEST(ServiceOutput, SplitsChunksAtEveryLineBreakAndDropsEmptyLines) {
    const std::pair<std::string, Lines> cases[] = {
        {"one\r\n\nsecond\n", {"one", "second"}},
        {"   \t\n", {}},
        {"a\vb\fc\rd", {"a", "b", "c", "d"}},
        {"x\u0085y\u2028z\u2029w", {"x", "y", "z", "w"}},
        {"  padded  ", {"padded"}},
        {"half \xff line\n", {}},  // a chunk that is not UTF-8 is dropped whole
    };
    for (const auto& [chunk, expected] : cases) {
        EXPECT_EQ(outputLines(chunk), expected) << chunk;
    }
}

TEST(ServiceOutput, HidesPerConnectionLinesAndKeepsALevelTheLineNames) {
    EXPECT_EQ(presentationLevel("[TCP] 127.0.0.1:5 --> a:443", "info"), std::nullopt);
    EXPECT_EQ(presentationLevel("[udp] x", "warn"), std::nullopt);
    EXPECT_EQ(presentationLevel("time=1 level=warning msg=x", "info"), "warn");
    EXPECT_EQ(presentationLevel("level=error msg=bind", "info"), "err");
    EXPECT_EQ(presentationLevel("RESTful API listening", "warn"), "warn");
}

TEST(ServiceOutput, ReadersCarryLinesUntilDetached) {
    int out[2];
    int err[2];
    ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(err, O_CLOEXEC), 0);
    std::mutex lock;
    Lines stored;
    std::vector<std::pair<std::string, std::string>> logged;
    auto append = [&](std::string line) {
        std::lock_guard guard(lock);
        stored.push_back(std::move(line));
    };
    auto log = [&](std::string_view level, std::string_view message) {
        std::lock_guard guard(lock);
        logged.emplace_back(level, message);
    };
    ServiceOutputReaders readers{platform::UniqueFd(out[0]), platform::UniqueFd(err[0]), append,
                                 log};
    ASSERT_EQ(::write(out[1], "ready\n[TCP] hidden\n", 19), 19);
    ASSERT_EQ(::write(err[1], "oops\n", 5), 5);
    for (int i = 0; i < 200; ++i) {
        {
            std::lock_guard guard(lock);
            if (stored.size() == 3) break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    readers.detach();
    // The writers stay open: detach must not wait for their end.
    ASSERT_EQ(::write(out[1], "late\n", 5), 5);
    ::close(out[1]);
    ::close(err[1]);
    std::lock_guard guard(lock);
    EXPECT_EQ(stored.size(), 3u);
    EXPECT_EQ(std::count(stored.begin(), stored.end(), "late"), 0);
    const std::pair<std::string, std::string> ready{"info", "TAVRINService: ready"};
    const std::pair<std::string, std::string> oops{"warn", "TAVRINService: oops"};
    EXPECT_NE(std::find(logged.begin(), logged.end(), ready), logged.end());
    EXPECT_NE(std::find(logged.begin(), logged.end(), oops), logged.end());
    EXPECT_EQ(logged.size(), 2u);
}

// A start that sees the service gone reads its last lines only once both pipes have ended.
TEST(ServiceOutput, TheEndOfBothPipesCanBeAwaited) {
    ServiceOutputPipes pipes;
    ServiceOutputReaders readers{platform::UniqueFd(pipes.out[0]), platform::UniqueFd(pipes.err[0]),
                                 pipes.append(), nullptr};
    ASSERT_EQ(::write(pipes.err[1], "bind: address already in use\n", 29), 29);
    ::close(pipes.err[1]);
    // One writer is still open: no end yet.
    EXPECT_FALSE(readers.waitForEnd(std::chrono::milliseconds(50)));
    ::close(pipes.out[1]);
    EXPECT_TRUE(readers.waitForEnd(std::chrono::seconds(5)));
    EXPECT_EQ(pipes.lines(), Lines{"bind: address already in use"});
}

// The start's readiness wait wakes on output: by then the chunk's lines are in the buffer, so a
// ping or a look at the tail right after sees them.
TEST(ServiceOutput, AWaitForOutputEndsOnceTheChunksLinesAreStored) {
    ServiceOutputPipes pipes;
    ServiceOutputReaders readers{platform::UniqueFd(pipes.out[0]), platform::UniqueFd(pipes.err[0]),
                                 pipes.append(), nullptr};
    const std::uint64_t before = readers.activity();
    EXPECT_EQ(readers.waitForActivity(before, std::chrono::milliseconds(20)), before);
    ASSERT_EQ(::write(pipes.out[1], "RESTful API listening at: 127.0.0.1:9\n", 38), 38);
    const std::uint64_t afterLine = readers.waitForActivity(before, std::chrono::seconds(10));
    ASSERT_GT(afterLine, before);
    EXPECT_EQ(pipes.lines(), Lines{"RESTful API listening at: 127.0.0.1:9"});
    // The end of the input wakes a wait too, once: the service's exit is seen at once.
    ::close(pipes.out[1]);
    ::close(pipes.err[1]);
    ASSERT_TRUE(readers.waitForEnd(std::chrono::seconds(10)));
    const std::uint64_t ended = readers.activity();
    EXPECT_GT(ended, afterLine);
    EXPECT_EQ(readers.waitForActivity(ended, std::chrono::milliseconds(20)), ended);
}

}  // namespace
}  // namespace tavrin::runtime
