/*
 * Checks that a byte stream is cut into lines of bounded length, first with the splitter fed from
 * memory and then with readers on real descriptors. The table test goes through split, which
 * replays one input in pieces of a given size. The pipe tests put a writer on a second thread and
 * read on the test's own. The writer closes its end, which is how the reader learns that input is
 * over, and is joined before the read end closes.
 */
#include "platform/process/LineReader.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <thread>

namespace tavrin::platform {
namespace {

using ::testing::ElementsAre;

// chunk must be above zero, or the loop would not advance. finish comes after the last feed
// because a last line without a break is only handed over then.
std::vector<std::string> split(std::string_view input, std::size_t maxLine, std::size_t chunk) {
    LineSplitter splitter(maxLine);
    std::vector<std::string> lines;
    const LineCallback collect = [&lines](std::string_view line) { lines.emplace_back(line); };
    for (std::size_t at = 0; at < input.size(); at += chunk)
        splitter.feed(input.substr(at, chunk), collect);
    splitter.finish(collect);
    return lines;
}

TEST(LineSplitter, CutsLinesAndBoundsTheirLength) {
    struct Case {
        const char* name;
        std::string input;
        std::size_t maxLine;
        std::vector<std::string> expected;
    };
    // With a bound of 4, "ab" and the three-byte sequence make 5 bytes, so the cut falls back to
    // before the sequence: "ab", then the sequence with "c" (4 bytes), then "d".
    const Case cases[] = {
        {"lines", "a\nbc\n", 64, {"a", "bc"}},
        {"last line without a break", "a\nlast", 64, {"a", "last"}},
        {"carriage returns before breaks", "a\r\nb\r\n\r", 64, {"a", "b", ""}},
        {"empty lines", "\n\n", 64, {"", ""}},
        {"nothing", "", 64, {}},
        {"long line in pieces", "abcdefgh\ni", 3, {"abc", "def", "gh", "i"}},
        {"line of exactly the bound", "abc\nd", 3, {"abc", "d"}},
        {"bound plus its break", "abcd\n", 3, {"abc", "d"}},
        {"two-byte sequence not split", "a\xc3\xa9\n", 2, {"a", "\xc3\xa9"}},
        {"three-byte sequence not split",
         "ab\xe2\x82\xac"
         "cd",
         4,
         {"ab",
          "\xe2\x82\xac"
          "c",
          "d"}},
        {"invalid bytes still bounded",
         std::string(5, '\xff'),
         2,
         {"\xff\xff", "\xff\xff", "\xff"}},
        {"a lone lead byte is cut", "\xe2\xe2\xe2", 1, {"\xe2", "\xe2", "\xe2"}},
    };
    for (const auto& c : cases) {
        // The pieces do not depend on how the bytes arrive.
        for (const std::size_t chunk : {std::size_t{1}, std::size_t{2}, std::size_t{1000}}) {
            // Chunks of 1 part each multi-byte sequence and each "\r\n" between two feeds; a chunk
            // of 1000 holds any of these inputs whole.
            EXPECT_EQ(split(c.input, c.maxLine, chunk), c.expected)
                << c.name << ", chunk " << chunk;
        }
    }
}

TEST(LineReader, ReadsLinesUntilTheEndOfInput) {
    int ends[2];
    ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    std::thread writer([fd = ends[1]] {
        const std::string text = "one\ntwo\n" + std::string(100'000, 'x') + "\nthree";
        std::size_t written = 0;
        // A pipe may take only part of the text, so the rest is offered again from where the last
        // write stopped.
        while (written < text.size()) {
            const auto n = ::write(fd, text.data() + written, text.size() - written);
            if (n <= 0) break;
            written += static_cast<std::size_t>(n);
        }
        ::close(fd);
    });
    std::vector<std::string> lines;
    const LineCallback collect = [&lines](std::string_view line) {
        lines.push_back(line.size() > 10 ? std::to_string(line.size()) : std::string(line));
    };
    // The bound is 65536 bytes, so the run of 100000 arrives as 65536 and 34464.
    const auto status = readLines(ends[0], collect, 64 * 1024);
    writer.join();
    ::close(ends[0]);
    EXPECT_TRUE(status.ok());
    EXPECT_THAT(lines, ElementsAre("one", "two", "65536", "34464", "three"));
}

TEST(LineReader, WaitsOnANonBlockingDescriptor) {
    int ends[2];
    // For the first 20 ms the pipe is empty but open, where a plain read fails with EAGAIN. next
    // must wait instead of reporting that as an error or as the end.
    ASSERT_EQ(::pipe2(ends, O_CLOEXEC | O_NONBLOCK), 0);
    LineReader reader(ends[0]);
    std::thread writer([fd = ends[1]] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        [[maybe_unused]] const auto n = ::write(fd, "late\n", 5);
        ::close(fd);
    });
    const auto first = reader.next();
    const auto second = reader.next();
    writer.join();
    ::close(ends[0]);
    ASSERT_TRUE(first.ok() && first->has_value());
    EXPECT_EQ(**first, "late");
    ASSERT_TRUE(second.ok());
    EXPECT_FALSE(second->has_value());
}

TEST(LineReader, ReportsAReadError) {
    LineReader reader(-1);
    EXPECT_FALSE(reader.next().ok());
}

}  // namespace
}  // namespace tavrin::platform
