/*
 * Checks how the text printed by ping becomes a round-trip time in whole milliseconds. Two tables
 * drive parseEchoReplyRTT(), one with output that yields a number and one with output that yields
 * an error and its exact message. The last test calls matchEchoReplyRTT(), which returns the
 * matched number as text, before any rounding, on a very long line.
 */
#include "tavrin-service/latency/EchoReplyParser.hpp"

#include <gtest/gtest.h>

namespace tavrin::service {
namespace {

// What iputils ping prints for one echo (-n -c 1), and variants the expression still accepts.
TEST(ParseEchoReplyRTT, ReadsTheFirstReplyLine) {
    struct Case {
        const char* name;
        std::string output;
        std::int64_t expected;
    };
    // Times are rounded to the nearest millisecond, halves upwards, and never below 1: 1.52 gives
    // 2, 2.4 gives 2, 2.5 gives 3 and 0.043 gives 1. The pair 1.5 and 2.5 tells this apart from
    // rounding halves to even, which would give 2 for both. With several replies the first
    // matching line counts, so the DUP! case takes 0.062 and gives 1, not 8.
    const Case cases[] = {
        {"IPv4",
         "PING 10.0.0.2 (10.0.0.2) from 10.0.0.1 eth0: 56(84) bytes of data.\n"
         "64 bytes from 10.0.0.2: icmp_seq=1 ttl=64 time=12.3 ms\n\n"
         "--- 10.0.0.2 ping statistics ---\n"
         "1 packets transmitted, 1 received, 0% packet loss, time 0ms\n"
         "rtt min/avg/max/mdev = 12.312/12.312/12.312/0.000 ms\n",
         12},
        {"IPv6",
         "PING 2001:db8::2(2001:db8::2) from 2001:db8::1 eth0: 56 data bytes\n"
         "64 bytes from 2001:db8::2: icmp_seq=1 ttl=64 time=1.52 ms\n",
         2},
        {"below one millisecond", "64 bytes from 10.0.0.2: icmp_seq=1 ttl=64 time=0.043 ms\n", 1},
        {"time<1", "64 bytes from 10.0.0.2: icmp_seq=1 ttl=64 time<1 ms\n", 1},
        {"half rounds up", "64 bytes from 10.0.0.2: icmp_seq=1 ttl=64 time=1.5 ms\n", 2},
        {"2.4 rounds down", "64 bytes from 10.0.0.2: icmp_seq=1 ttl=64 time=2.4 ms\n", 2},
        {"2.5 rounds up", "64 bytes from 10.0.0.2: icmp_seq=1 ttl=64 time=2.5 ms\n", 3},
        {"whole milliseconds", "64 bytes from 10.0.0.2: icmp_seq=1 ttl=52 time=123 ms\n", 123},
        {"DUP!",
         "64 bytes from 10.0.0.3: icmp_seq=1 ttl=64 time=0.062 ms\n"
         "64 bytes from 10.0.0.4: icmp_seq=1 ttl=64 time=7.9 ms (DUP!)\n",
         1},
        {"DUP! first", "64 bytes from 10.0.0.4: icmp_seq=1 ttl=64 time=7.9 ms (DUP!)\n", 8},
        {"no line end", "64 bytes from 10.0.0.2: icmp_seq=1 ttl=64 time=4 ms", 4},
        {"CRLF", "64 bytes from 10.0.0.2: icmp_seq=1 ttl=64 time=4.0 ms\r\n", 4},
        {"unit attached", "64 bytes from 10.0.0.2: icmp_seq=1 ttl=64 time=6.6ms\n", 7},
        {"blank after time=", "64 bytes from 10.0.0.2: icmp_seq=1 ttl=64 time= 9 ms\n", 9},
        {"the last time of a line",
         "64 bytes from 10.0.0.2: icmp_seq=1 ttl=64 time=1 ms time=2 ms\n", 2},
        {"a later line when the first does not match",
         "64 bytes from 10.0.0.2: icmp_seq=1 ttl=64 time=3 msec\n"
         "64 bytes from 10.0.0.2: icmp_seq=2 ttl=64 time=5 ms\n",
         5},
        {"white space after icmp_seq may cross a line end",
         "64 bytes from 10.0.0.2: icmp_seq=1\ntime=3 ms\n", 3},
        {"upper bound", "64 bytes from 10.0.0.2: icmp_seq=1 ttl=64 time=10000 ms\n", 10000},
    };
    for (const auto& c : cases) {
        auto rtt = parseEchoReplyRTT(c.output);
        // Stops the test before `*rtt` is read from a failed result. The streamed text is
        // evaluated only on failure, so error() is not called on a good result.
        ASSERT_TRUE(rtt.ok()) << c.name << ": " << rtt.error().localizedDescription;
        EXPECT_EQ(*rtt, c.expected) << c.name;
    }
}

// Two errors are told apart: "no ICMP echo reply" when no line matches, and "invalid ICMP RTT"
// when a line matches but its number is out of range.
TEST(ParseEchoReplyRTT, RefusesOutputWithoutAUsableReply) {
    struct Case {
        const char* name;
        std::string output;
        std::string message;
    };
    // The bound applies before rounding: 10000 is accepted in the test above, while 10000.1 is
    // refused although it would round to 10000. The 400 nines exceed the largest double, about
    // 1.8e308, and must end in the same error.
    const Case cases[] = {
        {"no reply",
         "PING 10.0.0.9 (10.0.0.9) from 10.0.0.1 eth0: 56(84) bytes of data.\n\n"
         "--- 10.0.0.9 ping statistics ---\n"
         "1 packets transmitted, 0 received, 100% packet loss, time 0ms\n",
         "no ICMP echo reply"},
        {"unreachable", "From 10.0.0.1 icmp_seq=1 Destination Host Unreachable\n",
         "no ICMP echo reply"},
        {"empty", "", "no ICMP echo reply"},
        {"not at a line start", "x 64 bytes from 10.0.0.2: icmp_seq=1 ttl=64 time=1 ms\n",
         "no ICMP echo reply"},
        {"no word boundary before time", "64 bytes from 10.0.0.2: icmp_seq=1 ttl=64 xtime=1 ms\n",
         "no ICMP echo reply"},
        {"no blank after the sequence", "64 bytes from 10.0.0.2: icmp_seq=1ttl=64 time=1 ms\n",
         "no ICMP echo reply"},
        {"unit runs on", "64 bytes from 10.0.0.2: icmp_seq=1 ttl=64 time=3 msec\n",
         "no ICMP echo reply"},
        {"no number", "64 bytes from 10.0.0.2: icmp_seq=1 ttl=64 time=. ms\n",
         "no ICMP echo reply"},
        {"above 10 s", "64 bytes from 10.0.0.2: icmp_seq=1 ttl=64 time=10000.1 ms\n",
         "invalid ICMP RTT"},
        {"huge",
         "64 bytes from 10.0.0.2: icmp_seq=1 ttl=64 time=" + std::string(400, '9') + " ms\n",
         "invalid ICMP RTT"},
    };
    for (const auto& c : cases) {
        auto rtt = parseEchoReplyRTT(c.output);
        ASSERT_FALSE(rtt.ok()) << c.name;
        EXPECT_EQ(rtt.error().localizedDescription, c.message) << c.name;
    }
}

TEST(ParseEchoReplyRTT, StaysLinearOnLongRepetitiveLines) {
    std::string line = "64 bytes from 10.0.0.2: ";
    // Each of the 4000 repeats is 20 characters long and offers a sequence number and a time whose
    // unit breaks off at "m", so the line has about 80,000 characters of near matches. A matcher
    // that tried each sequence with each later time would face millions of pairs. No duration is
    // asserted; such a matcher would show as a very slow run.
    for (int i = 0; i < 4000; ++i) line += "icmp_seq=1 time=1 m ";
    EXPECT_FALSE(matchEchoReplyRTT(line).has_value());
    // One complete time at the end is enough for a match, and it is found behind all the failed
    // candidates.
    line += "time=4 ms";
    EXPECT_EQ(matchEchoReplyRTT(line), std::optional<std::string_view>("4"));
}

}  // namespace
}  // namespace tavrin::service
