/*
 * Gives passThroughAnswerHead raw bytes as a core would send them and examines the rewritten
 * header with the facts the relay needs: where the body starts, how long it is and whether the
 * core's connection can be used again. An answer in the plain form gets a new header without the
 * connection's own fields; for anything else the result is empty and the caller must use the
 * general parser. Nothing here touches a socket.
 */
#include "tavrin-service/front/AnswerHead.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tavrin::service {
namespace {

TEST(PassThroughAnswerHead, RewritesAPlainAnswerWithoutTheConnectionsOwnHeaders) {
    // Connection names X-Private, so that header goes together with the fixed connection headers.
    // Spaces and tabs around a value are trimmed, while the two spaces inside "with  spaces"
    // belong to the value and stay.
    const std::string core =
        "HTTP/1.1 200 OK\r\n"
        "Content-Type: application/json\r\n"
        "Connection: keep-alive, X-Private\r\n"
        "X-Private: hidden\r\n"
        "Keep-Alive: timeout=5\r\n"
        "Proxy-Authenticate: Basic\r\n"
        "Content-Length:   5  \r\n"
        "X-Kept:\tvalue with  spaces\t\r\n"
        "\r\n"
        "hello";
    const auto head = passThroughAnswerHead(core, false);
    ASSERT_TRUE(head);
    EXPECT_EQ(head->header,
              "HTTP/1.1 200 OK\r\n"
              "Content-Type: application/json\r\n"
              "Content-Length: 5\r\n"
              "X-Kept: value with  spaces\r\n"
              "\r\n");
    // The size is that of the header as received, not as rewritten: all the bytes but the five of
    // "hello". It is the offset at which the body starts in the core's bytes.
    EXPECT_EQ(head->headerSize, core.size() - 5);
    EXPECT_EQ(head->contentLength, 5u);
    EXPECT_TRUE(head->coreKeepsConnection);

    // The flag adds a Connection header for the client's side, after the headers kept from the
    // core.
    const auto closing = passThroughAnswerHead(core, true);
    ASSERT_TRUE(closing);
    EXPECT_EQ(closing->header,
              "HTTP/1.1 200 OK\r\n"
              "Content-Type: application/json\r\n"
              "Content-Length: 5\r\n"
              "X-Kept: value with  spaces\r\n"
              "Connection: close\r\n"
              "\r\n");
}

TEST(PassThroughAnswerHead, KnowsWhetherTheCoreKeepsTheConnection) {
    struct Case {
        std::string statusLine;
        std::string connection;
        bool keeps;
    };
    // HTTP/1.1 keeps the connection unless told to close, and HTTP/1.0 closes it unless told to
    // keep it. The words are matched in any case, and close wins when both are listed, as in the
    // last row.
    const std::vector<Case> cases = {
        {"HTTP/1.1 200 OK", "", true},
        {"HTTP/1.1 200 OK", "Connection: Close\r\n", false},
        {"HTTP/1.1 404 Not Found", "Connection: keep-alive\r\n", true},
        {"HTTP/1.0 200 OK", "", false},
        {"HTTP/1.0 200 OK", "Connection: Keep-Alive\r\n", true},
        {"HTTP/1.0 200 OK", "Connection: keep-alive, close\r\n", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.statusLine + " / " + c.connection);
        const auto head = passThroughAnswerHead(
            c.statusLine + "\r\n" + c.connection + "Content-Length: 0\r\n\r\n", false);
        ASSERT_TRUE(head);
        EXPECT_EQ(head->coreKeepsConnection, c.keeps);
        // Always passed on as HTTP/1.1, with the reason as the core gave it.
        EXPECT_EQ(head->header.substr(0, 9), "HTTP/1.1 ");
        // "HTTP/1.0 " is nine characters long, so what follows is the status and reason, for
        // example "404 Not Found", and it must come through unchanged.
        EXPECT_EQ(head->header.substr(9, c.statusLine.size() - 9), c.statusLine.substr(9));
        // Leaving out the first letter finds the header name with either a capital or a small c.
        EXPECT_EQ(head->header.find("onnection"), std::string::npos);
    }
}

// Every header not in the plain form is left to the general parser, which knows the rules for
// it (or refuses it), rather than being passed on by a reading that could differ.
TEST(PassThroughAnswerHead, LeavesEveryOtherFormToTheGeneralParser) {
    const std::string length = "Content-Length: 2\r\n";
    // Each row departs from the plain form in its status line, its framing or one header line. The
    // huge length has 22 digits, more than 64 bits can hold, so reading it without an overflow
    // check would give a wrong number. The row with a NUL passes its length, 12, because a string
    // built from the bare literal would end at the NUL and lose the line end after it.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"incomplete", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n"},
        {"chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"},
        {"chunked and a length",
         "HTTP/1.1 200 OK\r\n" + length + "Transfer-Encoding: chunked\r\n\r\n"},
        {"no length (a stream)", "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n\r\n"},
        {"two lengths", "HTTP/1.1 200 OK\r\n" + length + length + "\r\n"},
        {"empty length", "HTTP/1.1 200 OK\r\nContent-Length: \r\n\r\n"},
        {"signed length", "HTTP/1.1 200 OK\r\nContent-Length: +2\r\n\r\n"},
        {"list length", "HTTP/1.1 200 OK\r\nContent-Length: 2, 2\r\n\r\n"},
        {"huge length", "HTTP/1.1 200 OK\r\nContent-Length: 1234567890123456789012\r\n\r\n"},
        {"no content", "HTTP/1.1 204 No Content\r\n" + length + "\r\n"},
        {"not modified", "HTTP/1.1 304 Not Modified\r\n" + length + "\r\n"},
        {"interim", "HTTP/1.1 100 Continue\r\n\r\n"},
        {"switching", "HTTP/1.1 101 Switching Protocols\r\n" + length + "\r\n"},
        {"status above 599", "HTTP/1.1 600 Odd\r\n" + length + "\r\n"},
        {"status of two digits", "HTTP/1.1 20 OK\r\n" + length + "\r\n"},
        {"status with a letter", "HTTP/1.1 2x0 OK\r\n" + length + "\r\n"},
        {"no reason", "HTTP/1.1 200\r\n" + length + "\r\n"},
        {"empty reason", "HTTP/1.1 200 \r\n" + length + "\r\n"},
        {"other version", "HTTP/2.0 200 OK\r\n" + length + "\r\n"},
        {"lower-case version", "http/1.1 200 OK\r\n" + length + "\r\n"},
        {"not HTTP", "ICY 200 OK\r\n" + length + "\r\n"},
        {"folded line", "HTTP/1.1 200 OK\r\n" + length + "X-A: a\r\n b\r\n\r\n"},
        {"space before the colon", "HTTP/1.1 200 OK\r\n" + length + "X-A : a\r\n\r\n"},
        {"no colon", "HTTP/1.1 200 OK\r\n" + length + "X-A a\r\n\r\n"},
        {"empty name", "HTTP/1.1 200 OK\r\n" + length + ": a\r\n\r\n"},
        {"bare LF in a value", "HTTP/1.1 200 OK\r\n" + length + "X-A: a\nInjected: b\r\n\r\n"},
        {"bare CR in a value", "HTTP/1.1 200 OK\r\n" + length + "X-A: a\rInjected: b\r\n\r\n"},
        {"bare LF line end", "HTTP/1.1 200 OK\n" + length + "\r\n"},
        {"NUL in a value", "HTTP/1.1 200 OK\r\n" + length + std::string("X-A: a\0b\r\n\r\n", 12)},
        {"control byte in the reason", "HTTP/1.1 200 O\x01K\r\n" + length + "\r\n"},
        {"byte above ASCII", "HTTP/1.1 200 OK\r\n" + length + "X-A: \xc3\xa9\r\n\r\n"},
    };
    for (const auto& [name, core] : cases) {
        SCOPED_TRACE(name);
        // The two bytes added match the length of 2 that most rows state, so a missing body is not
        // what makes those rows fail.
        EXPECT_FALSE(passThroughAnswerHead(core + "ok", false));
    }
}

TEST(PassThroughAnswerHead, TakesOnlyTheFirstHeaderOfTheBytes) {
    const std::string first = "HTTP/1.1 201 Created\r\nContent-Length: 3\r\n\r\n";
    const std::string second = "HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\n";
    // The bytes after the header contain a second complete answer with another length. The size
    // and the length must both come from the first one, 3 and not 9, or the relay would lose its
    // place in the stream.
    const auto head = passThroughAnswerHead(first + "abc" + second, false);
    ASSERT_TRUE(head);
    EXPECT_EQ(head->headerSize, first.size());
    EXPECT_EQ(head->contentLength, 3u);
    // This header is already in the form the rewriting produces, so it comes out byte for byte the
    // same.
    EXPECT_EQ(head->header, first);
}

}  // namespace
}  // namespace tavrin::service
