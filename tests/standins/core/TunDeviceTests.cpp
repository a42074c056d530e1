/*
 * Feeds raw IPv4 packets to echoReplyFor and looks at the bytes that come back. One valid echo
 * request serves both tests: sent as it is, it must be answered; with one byte changed or its end
 * cut off, it must not. folded checks the reply's checksums without computing them the way the
 * code under test does.
 */
#include "standins/core/TunDevice.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

using tavrin::standins::core::echoReplyFor;

namespace {

// One's-complement sum over 16-bit words; a packet part with a right checksum sums to 0xffff.
std::uint32_t folded(const std::string& bytes, std::size_t from, std::size_t to) {
    std::uint32_t sum = 0;
    // Stops before an odd last byte, which is added below as the high half of a word padded with
    // zero. The 13-byte ICMP part here ends that way: 'o' counts as 0x6f00.
    for (std::size_t i = from; i + 1 < to; i += 2)
        sum += static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i]) << 8 |
                                          static_cast<unsigned char>(bytes[i + 1]));
    if ((to - from) % 2)
        sum += static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[to - 1]) << 8);
    while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
    return sum;
}

// 198.18.0.1 -> 198.18.0.2, ICMP echo request id 0x1234 seq 1 with a 5-byte payload; the
// checksums are left zero (the reply makes its own).
std::vector<unsigned char> echoRequest() {
    // Total length 33 is 20 bytes of header, 8 of ICMP header and 5 of payload. TTL 7 is unlike
    // the 64 expected in the reply, so a copied TTL would show.
    return {0x45, 0, 0, 33, 0xab, 0xcd, 0x40, 0,    7,    1, 0, 0,   198, 18,  0,   1,  198,
            18,   0, 2, 8,  0,    0,    0,    0x12, 0x34, 0, 1, 'h', 'e', 'l', 'l', 'o'};
}

TEST(TunDeviceEcho, AnswersAnEchoRequestWithItsAddressesSwapped) {
    const auto request = echoRequest();
    const auto reply = echoReplyFor(request.data(), request.size());
    ASSERT_TRUE(reply);
    ASSERT_EQ(reply->size(), request.size());
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>((*reply)[i]); };
    // The explicit lengths keep the zero bytes, at which a plain literal would end.
    EXPECT_EQ(reply->substr(12, 4), std::string("\xc6\x12\x00\x02", 4));
    EXPECT_EQ(reply->substr(16, 4), std::string("\xc6\x12\x00\x01", 4));
    EXPECT_EQ(byte(8), 64);  // TTL
    EXPECT_EQ(byte(20), 0);  // echo reply
    EXPECT_EQ(reply->substr(24), std::string("\x12\x34\x00\x01hello", 9));
    EXPECT_EQ(folded(*reply, 0, 20), 0xffffu);
    // The ICMP checksum covers its header and payload, but no addresses.
    EXPECT_EQ(folded(*reply, 20, reply->size()), 0xffffu);
}

TEST(TunDeviceEcho, LeavesEverythingElseUnanswered) {
    struct Case {
        const char* what;
        std::size_t at;
        unsigned char value;
        std::size_t size;  // 0: the whole packet
    };
    // Each row overwrites one byte. Length 27 leaves 7 bytes after the header, one too few for
    // ICMP; 0x44 claims a 16-byte header. The last row writes the value already there and passes
    // only 20 bytes of the 33.
    for (const auto& c : {
             Case{"an echo reply", 20, 0, 0},
             Case{"UDP", 9, 17, 0},
             Case{"IPv6", 0, 0x60, 0},
             Case{"a header shorter than 20 bytes", 0, 0x44, 0},
             Case{"a total length past the data", 3, 60, 0},
             Case{"a total length too short for ICMP", 3, 27, 0},
             Case{"more fragments follow", 6, 0x20, 0},
             Case{"a later fragment", 7, 1, 0},
             Case{"a code other than 0", 21, 1, 0},
             Case{"cut short", 0, 0x45, 20},
         }) {
        SCOPED_TRACE(c.what);
        auto packet = echoRequest();
        packet[c.at] = c.value;
        EXPECT_FALSE(echoReplyFor(packet.data(), c.size ? c.size : packet.size()));
    }
}

}  // namespace
