// Mutates seed inputs for a bounded number of rounds and feeds them to the message reader,
// the request decoder and the controller gate's allow-list. A sanitizer report or a crash is
// the failure; the decisions themselves are checked by the unit tests.
//   PrivilegedInputFuzz [rounds] [seed]
#include "TAVRINPrivilegedHelper/ControllerGate.hpp"
#include "TAVRINPrivilegedHelper/ControllerGatePolicy.hpp"
#include "TAVRINPrivilegedHelper/ControllerGateResponse.hpp"
#include "TAVRINPrivilegedProtocol/PrivilegedTunServiceProtocol.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

using namespace tavrin;
using namespace tavrin::privileged;

namespace {

// Requests and replies are mixed: each mutated message goes to all three decoders, so each decoder
// also meets messages meant for another.
const std::vector<std::string> kMessages = {
    R"({"kind":"start","configuration":"dHVuOgogIGVuYWJsZTogdHJ1ZQo="})",
    R"({"kind":"stop"})",
    R"({"kind":"status"})",
    R"({"kind":"start","pid":1,"error":null})",
    R"({"kind":"status","pid":7,"log":"x"})",
};
// Plain paths beside percent escapes: a space, slashes around a dot-dot segment, and multi-byte
// text.
const std::vector<std::string> kPaths = {"/version", "/proxies/A%20B/delay", "/connections/1",
                                         "/configs", "/proxies/a%2F..%2Fb",  "/group/%E6%97%A5"};
const std::vector<std::string> kBodies = {"", R"({"name":"A"})", R"({"tun":{"enable":false}})"};
const std::vector<std::string> kMethods = {"GET", "PUT", "DELETE", "PATCH", "POST"};

// Makes one to eight edits, each an insertion, a deletion, an overwrite or a cut. All choices come
// from `random`, so the same seed in the same build repeats the same run.
std::string mutate(std::string input, std::mt19937& random) {
    std::uniform_int_distribution<int> action(0, 3);
    std::uniform_int_distribution<int> byte(0, 255);
    const int edits = 1 + static_cast<int>(random() % 8);
    for (int i = 0; i < edits; ++i) {
        // The position may equal the length: for "abc" it is 0 to 3. An insertion at 3 appends,
        // while the deletion and the overwrite have to check for it and then change nothing.
        const std::size_t at = input.empty() ? 0 : random() % (input.size() + 1);
        switch (action(random)) {
            case 0:
                input.insert(input.begin() + static_cast<std::ptrdiff_t>(at),
                             static_cast<char>(byte(random)));
                break;
            case 1:
                if (at < input.size()) input.erase(at, 1);
                break;
            case 2:
                if (at < input.size()) input[at] = static_cast<char>(byte(random));
                break;
            default:
                // A cut at 0 empties the input, after which only an insertion still has an effect.
                input = input.substr(0, at);
                break;
        }
    }
    return input;
}

// Sends the bytes and closes the sending end before reading, so a frame that promises more than it
// holds meets the end of the stream. Everything runs on one thread, so the bytes must fit the
// socket's buffer.
void readFramed(const std::string& bytes) {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) std::abort();
    if (!bytes.empty()) (void)!::send(fds[0], bytes.data(), bytes.size(), MSG_NOSIGNAL);
    ::close(fds[0]);
    auto body = readMessage(fds[1], std::chrono::milliseconds(50), 4096);
    if (body) (void)decodeRequest(*body);
    ::close(fds[1]);
}

}  // namespace

int main(int argc, char** argv) {
    const long rounds = argc > 1 ? std::strtol(argv[1], nullptr, 10) : 200000;
    // Without a seed argument each run starts from 1.
    std::mt19937 random(argc > 2 ? static_cast<unsigned>(std::strtoul(argv[2], nullptr, 10)) : 1u);
    for (long round = 0; round < rounds; ++round) {
        const std::string message = mutate(kMessages[random() % kMessages.size()], random);
        (void)decodeRequest(message);
        (void)decodeStartReply(message);
        (void)decodeStatusReply(message);
        // Rounds 0, 16, 32 and so on take the socket path: 12500 times in the default 200000
        // rounds.
        if (round % 16 == 0) {
            std::string frame;
            // The length goes first, as four bytes with the highest first: a message of 15 bytes
            // gets 00 00 00 0F.
            for (int shift = 24; shift >= 0; shift -= 8) {
                frame.push_back(static_cast<char>((message.size() >> shift) & 0xFF));
            }
            // The prefix is mutated along with the body, so the announced length and the real one
            // can disagree.
            readFramed(mutate(frame + message, random));
        }
        const std::string path = mutate(kPaths[random() % kPaths.size()], random);
        // About half the rounds have no body. The same body sets the Content-Length below, which
        // is right until the head itself is mutated.
        const std::string body =
            random() % 2 ? mutate(kBodies[random() % kBodies.size()], random) : "";
        (void)helper::ControllerGatePolicy::allows(kMethods[random() % kMethods.size()], path, body,
                                                   random() % 4 == 0);
        // The gate's request head: a request line and headers, mutated as a whole.
        const std::string head =
            mutate(std::string(kMethods[random() % kMethods.size()]) + " " + path +
                       " HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer s" +
                       "\r\nContent-Length: " + std::to_string(body.size()),
                   random);
        if (auto request = helper::ControllerGate::parse(head)) (void)request->values("host");
        // The controller's answer as the gate reads it, in random pieces.
        const std::string answer = mutate(
            random() % 2 ? std::string("HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nbody")
                         : std::string("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
                                       "4;a=b\r\nbody\r\n0\r\nT: 1\r\n\r\n"),
            random);
        helper::ControllerGateResponse response(random() % 8 == 0);
        for (std::size_t at = 0; at < answer.size();) {
            // Pieces of 1 to 16 bytes, cut to what is left, so a header line or a chunk size can
            // be split at any byte.
            const std::size_t size = std::min<std::size_t>(1 + random() % 16, answer.size() - at);
            const std::size_t took = response.feed(std::string_view(answer).substr(at, size));
            // The reader may take less than it was offered but not more; a larger count would mean
            // it had gone past the piece.
            if (took > size) std::abort();
            at += size;
            // A short take means the reader wants nothing further, so the rest of the answer is
            // not fed.
            if (took < size || response.broken()) break;
        }
    }
    // Reached only when no round has crashed or aborted.
    std::printf("%ld rounds without a fault\n", rounds);
    return 0;
}
