/*
 * Exercises the protocol at two levels. The message tests turn requests and replies into JSON
 * bodies and back, and feed the decoders broken bodies to see which ProtocolError comes out. The
 * framing tests pass bodies over a connected socket pair with writeMessage and readMessage, where
 * a four-byte length goes before each body and one time limit covers a whole read. Raw bytes sent
 * without writeMessage stand for peers that break the format, stall or hang up.
 */
#include "TAVRINPrivilegedProtocol/PrivilegedTunServiceProtocol.hpp"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>

using namespace tavrin;
using namespace tavrin::privileged;
using namespace std::chrono_literals;

namespace {

struct SocketPair {
    int a = -1;
    int b = -1;
    SocketPair() {
        int fds[2];
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
        a = fds[0];
        b = fds[1];
    }
    ~SocketPair() {
        closeA();
        closeB();
    }
    // Setting the descriptor to -1 lets a test close this end early: the destructor then skips it
    // and cannot hit a descriptor that has since reused the number.
    void closeA() {
        if (a >= 0) ::close(a);
        a = -1;
    }
    void closeB() {
        if (b >= 0) ::close(b);
        b = -1;
    }
};

// Builds the length prefix by hand, highest byte first: head(10) gives 00 00 00 0A.
std::string head(std::uint32_t length) {
    std::string out;
    for (int shift = 24; shift >= 0; shift -= 8)
        out.push_back(static_cast<char>((length >> shift) & 0xFF));
    return out;
}

void sendRaw(int fd, const std::string& bytes) {
    ASSERT_EQ(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(bytes.size()));
}

}  // namespace

TEST(PrivilegedTunMessagesTest, RequestsRoundTripWithArbitraryConfigurationBytes) {
    // The length 34 takes in the literal's closing zero byte after its 33 characters, so the text
    // holds 0x01, 0xFF and 0x00. JSON cannot carry such bytes raw; the bad-request table shows
    // that the field is base64.
    const std::string yaml = std::string("tun:\n  enable: true\n\"quoted\": \\\x01\xff", 34);
    const Request requests[] = {StartRequest{yaml}, StopRequest{}, StatusRequest{}};
    for (const auto& request : requests) {
        auto decoded = decodeRequest(encodeRequest(request));
        ASSERT_TRUE(decoded) << decoded.error().localizedDescription;
        EXPECT_EQ(kindOf(*decoded), kindOf(request));
        if (const auto* start = std::get_if<StartRequest>(&*decoded)) {
            EXPECT_EQ(start->configuration, yaml);
        }
    }
}

TEST(PrivilegedTunMessagesTest, RepliesRoundTrip) {
    auto start = decodeStartReply(encodeReply(StartReply{4242, std::nullopt}));
    ASSERT_TRUE(start);
    EXPECT_EQ(start->pid, 4242);
    EXPECT_FALSE(start->error);
    auto failed = decodeStartReply(encodeReply(StartReply{0, "busy"}));
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->error.value_or(""), "busy");
    auto stop = decodeStopReply(encodeReply(StopReply{"did not exit"}));
    ASSERT_TRUE(stop);
    EXPECT_EQ(stop->error.value_or(""), "did not exit");
    auto status = decodeStatusReply(encodeReply(StatusReply{7, "line\n"}));
    ASSERT_TRUE(status);
    EXPECT_EQ(status->pid, 7);
    EXPECT_EQ(status->log, "line\n");
}

TEST(PrivilegedTunMessagesTest, BadRequestsAreRefusedWithTheirError) {
    // Three refusals are told apart: malformed when the body is not a complete JSON object,
    // wrongType when a field is missing or its value does not fit, unknownKind when kind is a
    // string without a match. START falls in the last group, so the comparison respects case.
    const struct {
        const char* body;
        ProtocolError expected;
    } cases[] = {
        {"not json", ProtocolError::malformed},
        {"[1,2]", ProtocolError::malformed},
        {"\"start\"", ProtocolError::malformed},
        {"{}", ProtocolError::wrongType},
        {R"({"kind":1})", ProtocolError::wrongType},
        {R"({"kind":"reload"})", ProtocolError::unknownKind},
        {R"({"kind":"START"})", ProtocolError::unknownKind},
        {R"({"kind":"start"})", ProtocolError::wrongType},
        {R"({"kind":"start","configuration":5})", ProtocolError::wrongType},
        {R"({"kind":"start","configuration":"not base64!"})", ProtocolError::wrongType},
        {R"({"kind":"start","configuration":)", ProtocolError::malformed},
    };
    for (const auto& c : cases) {
        auto decoded = decodeRequest(c.body);
        ASSERT_FALSE(decoded) << c.body;
        EXPECT_TRUE(isProtocolError(decoded.error(), c.expected))
            << c.body << ": " << decoded.error().localizedDescription;
    }
}

TEST(PrivilegedTunMessagesTest, BadRepliesAreRefused) {
    // 4294967296 is 2 to the power 32, one more than 32 bits can hold; cut down silently it would
    // turn into pid 0, so the decoder has to refuse it.
    const struct {
        const char* body;
        ProtocolError expected;
    } cases[] = {
        {R"({"kind":"stop","pid":1,"error":null})", ProtocolError::unknownKind},
        {R"({"kind":"start","pid":"1","error":null})", ProtocolError::wrongType},
        {R"({"kind":"start","pid":4294967296,"error":null})", ProtocolError::wrongType},
        {R"({"kind":"start","pid":1.5,"error":null})", ProtocolError::wrongType},
        {R"({"kind":"start","pid":1,"error":3})", ProtocolError::wrongType},
    };
    for (const auto& c : cases) {
        auto decoded = decodeStartReply(c.body);
        ASSERT_FALSE(decoded) << c.body;
        EXPECT_TRUE(isProtocolError(decoded.error(), c.expected)) << c.body;
    }
    auto noLog = decodeStatusReply(R"({"kind":"status","pid":1})");
    ASSERT_FALSE(noLog);
    EXPECT_TRUE(isProtocolError(noLog.error(), ProtocolError::wrongType));
}

TEST(PrivilegedTunFramingTest, MessagesCrossASocketInOrder) {
    SocketPair pair;
    // Both messages are written before the first read, so the stream holds them back to back;
    // readMessage must take exactly one frame and leave the rest.
    ASSERT_TRUE(writeMessage(pair.a, "first", 1s));
    ASSERT_TRUE(writeMessage(pair.a, "second", 1s));
    auto one = readMessage(pair.b, 1s);
    auto two = readMessage(pair.b, 1s);
    ASSERT_TRUE(one);
    ASSERT_TRUE(two);
    EXPECT_EQ(*one, "first");
    EXPECT_EQ(*two, "second");
}

TEST(PrivilegedTunFramingTest, BrokenFramesAreRefused) {
    // A hang-up and a silence give different errors: head(10) plus three bytes ends as truncated
    // if the peer closes and as timedOut if it stays open. No body follows the two oversized
    // heads, so that refusal must rest on the length alone.
    const struct {
        const char* name;
        std::string bytes;
        bool closeAfter;
        ProtocolError expected;
    } cases[] = {
        {"closed before any byte", "", true, ProtocolError::closed},
        {"closed inside the head", std::string("\0\0", 2), true, ProtocolError::truncated},
        {"closed inside the body", head(10) + "abc", true, ProtocolError::truncated},
        {"zero length", head(0), false, ProtocolError::oversized},
        {"length above the cap",
         head(static_cast<std::uint32_t>(PrivilegedTunConstants::maxMessageBytes + 1)), false,
         ProtocolError::oversized},
        {"announces more than it sends", head(10) + "abc", false, ProtocolError::timedOut},
        {"never sends", "", false, ProtocolError::timedOut},
    };
    for (const auto& c : cases) {
        SocketPair pair;
        if (!c.bytes.empty()) sendRaw(pair.a, c.bytes);
        if (c.closeAfter) pair.closeA();
        auto read = readMessage(pair.b, 100ms);
        ASSERT_FALSE(read) << c.name;
        EXPECT_TRUE(isProtocolError(read.error(), c.expected))
            << c.name << ": " << read.error().localizedDescription;
    }
}

TEST(PrivilegedTunFramingTest, OneDeadlineCoversHeadAndBody) {
    // A peer that sends one byte at a time, each well inside any per-read wait, still runs
    // out of the one deadline.
    SocketPair pair;
    const int writer = pair.a;
    std::thread trickle([writer] {
        // The frame is 4 + 50 = 54 bytes, which at 20 ms each takes over a second, while the read
        // allows 300 ms. The limit therefore runs out in the body, after the head has arrived.
        const std::string frame = head(50) + std::string(50, 'x');
        for (const char c : frame) {
            if (::send(writer, &c, 1, MSG_NOSIGNAL) != 1) return;
            std::this_thread::sleep_for(20ms);
        }
    });
    auto read = readMessage(pair.b, 300ms);
    // Closing the reading end makes the next send fail, so the thread stops early and join does
    // not wait for the whole frame.
    pair.closeB();
    trickle.join();
    ASSERT_FALSE(read);
    EXPECT_TRUE(isProtocolError(read.error(), ProtocolError::timedOut));
}

TEST(PrivilegedTunFramingTest, WritingToAPeerThatNeverReadsTimesOut) {
    SocketPair pair;
    // A body of exactly the cap is not oversized; it fails here because the unread bytes fill the
    // socket's buffers and the time runs out.
    const std::string big(PrivilegedTunConstants::maxMessageBytes, 'y');
    auto written = writeMessage(pair.a, big, 200ms);
    ASSERT_FALSE(written);
    EXPECT_TRUE(isProtocolError(written.error(), ProtocolError::timedOut));
}

TEST(PrivilegedTunFramingTest, WritingToAClosedPeerFailsWithoutSignal) {
    SocketPair pair;
    // With the other end closed, a plain write would raise SIGPIPE, whose default action ends the
    // test process; the failure has to come back as closed instead.
    pair.closeB();
    auto written = writeMessage(pair.a, "hello", 200ms);
    ASSERT_FALSE(written);
    EXPECT_TRUE(isProtocolError(written.error(), ProtocolError::closed));
}
