/*
 * Runs a real gate on loopback between test clients and a small fake controller, and checks what
 * reaches each side. A client sends raw bytes to the public port with the app's secret; the gate
 * refuses them itself or passes them on with the private secret, and the fake controller records
 * what arrived. The tests then compare the client's answer with that record and with the number of
 * upstream connections. Further tests cover deadlines, crowds of slow clients and shutdown, and
 * the last one checks how a configuration is rewritten to move the controller to a private port.
 */
#include "TAVRINPrivilegedHelper/ControllerGate.hpp"
#include "TAVRINPrivilegedHelper/TunControllerIsolation.hpp"
#include "TAVRINPrivilegedHelper/TunHelperError.hpp"
#include "support/LoopbackPorts.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <poll.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <set>
#include <thread>

using namespace tavrin;
using namespace tavrin::helper;

namespace {

// Gives reads a limit of 5 seconds, so a gate that never answers fails a test instead of hanging
// it. A failed connect is returned as a negative descriptor for the caller to check.
int connectTo(std::uint16_t port) {
    const int fd = tavrin::testing::connectLoopback(port);
    timeval tv{5, 0};
    if (fd >= 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    return fd;
}

// Loops because send may take only part of the bytes. An error just ends it: the gate may refuse
// and close before the whole request is out, and MSG_NOSIGNAL keeps that from killing the process
// with SIGPIPE.
void sendAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n <= 0) return;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

// Collects bytes until the peer closes. An error or the receive timeout ends it in the same way,
// so callers judge by the content and not by how the reading ended.
std::string readAll(int fd) {
    std::string out;
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) return out;
        out.append(buffer, static_cast<std::size_t>(n));
    }
}

// The private controller: records each request head and answers it, or echoes what it gets
// once a WebSocket upgrade arrived.
struct Upstream {
    int listenFd = -1;
    std::uint16_t port = 0;
    // Guards requests and open, which the connection threads change while a test reads or the
    // destructor runs.
    std::mutex lock;
    std::vector<std::string> requests;
    std::thread thread;
    std::atomic<bool> done{false};
    // Keeps a connection open for the next request, as the core does, answering each with
    // `answer`; otherwise answers once and closes.
    bool keepAlive = false;
    std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
    std::atomic<int> connections{0};
    std::atomic<int> ended{0};  // kept connections the gate closed
    // Descriptors still being served. One is removed and closed under the same lock, so the
    // destructor can't shut down a number that has since been given to another socket.
    std::set<int> open;
    std::vector<std::thread> served;  // joined once the accept thread has ended

    explicit Upstream(bool keepConnections = false,
                      std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok")
        : keepAlive(keepConnections), answer(std::move(reply)) {
        // Port 0 lets the system choose a free port, which getsockname then reads back. Both must
        // be done before the thread starts accepting and before a gate is told the port.
        listenFd = ControllerGate::listen(0).value();
        sockaddr_in address{};
        socklen_t length = sizeof address;
        ::getsockname(listenFd, reinterpret_cast<sockaddr*>(&address), &length);
        port = ntohs(address.sin_port);
        thread = std::thread([this] { serve(); });
    }
    // The order matters. Once the accept thread is joined, neither served nor open can gain an
    // entry. Shutting the sockets down then wakes threads blocked in recv, and they can be joined.
    // The lock is released before the joins because each of those threads takes it in finish.
    ~Upstream() {
        done = true;
        thread.join();
        {
            std::lock_guard guard(lock);
            for (const int fd : open) ::shutdown(fd, SHUT_RDWR);
        }
        for (auto& connection : served) connection.join();
        ::close(listenFd);
    }
    void finish(int fd) {
        std::lock_guard guard(lock);
        open.erase(fd);
        ::close(fd);
    }
    void serve() {
        // The flag is read only between accepts, and the destructor joins this thread before it
        // closes the listening socket, so the loop depends on accept4 returning when no client is
        // waiting.
        while (!done) {
            const int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) {
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
                continue;
            }
            // Counted before the connection's thread exists, so a test that has read its answer
            // already sees the connection in the number.
            ++connections;
            {
                std::lock_guard guard(lock);
                open.insert(fd);
            }
            if (keepAlive) {
                served.emplace_back([this, fd] { serveKeptConnection(fd); });
                continue;
            }
            served.emplace_back([this, fd] {
                std::string request;
                char buffer[4096];
                // Reading stops at the blank line. Body bytes are recorded only if they came in
                // the same read as the end of the head.
                while (request.find("\r\n\r\n") == std::string::npos) {
                    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
                    if (n <= 0) break;
                    request.append(buffer, static_cast<std::size_t>(n));
                }
                {
                    // Recorded before the answer goes out, so a test may look at last() or count()
                    // as soon as it has its answer. A connection that ended before its head was
                    // whole is recorded too, with whatever arrived.
                    std::lock_guard guard(lock);
                    requests.push_back(request);
                }
                if (request.find("Upgrade: websocket") != std::string::npos) {
                    sendAll(fd, "HTTP/1.1 101 Switching Protocols\r\n\r\n");
                    for (;;) {
                        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
                        if (n <= 0) break;
                        sendAll(fd, std::string_view(buffer, static_cast<std::size_t>(n)));
                    }
                } else {
                    sendAll(fd, answer);
                }
                finish(fd);
            });
        }
    }
    // Serves requests in turn until the peer closes. It looks for blank lines only and reads no
    // lengths, so a body would stay in the buffer in front of the next head; it suits requests
    // without a body, or a body on the last request.
    void serveKeptConnection(int fd) {
        std::string bytes;
        char buffer[4096];
        for (;;) {
            std::size_t end;
            while ((end = bytes.find("\r\n\r\n")) == std::string::npos) {
                const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
                if (n <= 0) {
                    finish(fd);
                    ++ended;
                    return;
                }
                bytes.append(buffer, static_cast<std::size_t>(n));
            }
            {
                std::lock_guard guard(lock);
                requests.push_back(bytes.substr(0, end + 4));
            }
            // Keeps what came after this head, as it may be the start of the next one.
            bytes.erase(0, end + 4);
            sendAll(fd, answer);
        }
    }
    std::string last() {
        std::lock_guard guard(lock);
        return requests.empty() ? std::string() : requests.back();
    }
    std::size_t count() {
        std::lock_guard guard(lock);
        return requests.size();
    }
};

// A running gate with its fake controller. Members are destroyed in reverse order, so the gate
// goes first and its upstream connections have a live peer until then. By default the controller
// closes after each answer; the second constructor can make it keep connections.
struct Gate {
    Upstream upstream;
    TunControllerIsolation isolation;
    std::unique_ptr<ControllerGate> gate;
    explicit Gate(ControllerGate::UpstreamCheck check = {}, ControllerGate::Limits limits = {}) {
        open(std::move(check), limits);
    }
    Gate(bool keepAlive, std::string answer, ControllerGate::UpstreamCheck check = {})
        : upstream(keepAlive, std::move(answer)) {
        open(std::move(check), {});
    }
    // Needs a started Upstream, whose port becomes the private one. The two secrets differ, so a
    // test can tell which of them was accepted or forwarded.
    void open(ControllerGate::UpstreamCheck check, ControllerGate::Limits limits) {
        isolation.publicPort = ControllerGate::reserveLoopbackPort().value();
        isolation.publicSecret = "app-secret";
        isolation.upstreamPort = upstream.port;
        isolation.upstreamSecret = "private-secret";
        gate = ControllerGate::open(isolation, std::move(check), limits).value();
    }
    // One client connection per request, read until the gate closes it. The answer therefore
    // includes stray bytes after the response, and a gate that left the client open would cost the
    // full 5 second timeout.
    std::string exchange(std::string_view request) {
        const int fd = connectTo(isolation.publicPort);
        EXPECT_GE(fd, 0);
        sendAll(fd, request);
        std::string answer = readAll(fd);
        ::close(fd);
        return answer;
    }
};

// Without a line end find gives npos and the whole answer is returned, so an empty answer yields
// an empty status and fails the comparison.
std::string statusOf(const std::string& answer) {
    return answer.substr(0, answer.find("\r\n"));
}

// A full header line but no blank line: a request can add headers after it, and needs one more
// line end to finish its head.
constexpr const char* kAuth = "Authorization: Bearer app-secret\r\n";

TEST(ControllerGate, AnswersEveryRefusalWithItsStatusAndForwardsNothing) {
    Gate g;
    // Valid up to here and left open, so a case built on it fails only for what it appends.
    const std::string get = std::string("GET /version HTTP/1.1\r\nHost: x\r\n") + kAuth;
    struct Case {
        const char* what;
        std::string request;
        const char* status;
    };
    // Cases that should get 400, 403 or 413 carry the right secret, so that a 401 can't hide the
    // check they are meant for. The length 65537 is one above 65536 and is sent without a body:
    // the header alone must bring the refusal. The oversized head has 40,000 bytes of value and no
    // blank line, so the gate has to answer without waiting for its end.
    const std::vector<Case> cases = {
        {"no authorization", "GET /version HTTP/1.1\r\nHost: x\r\n\r\n",
         "HTTP/1.1 401 Unauthorized"},
        {"two authorizations", get + kAuth + "\r\n", "HTTP/1.1 401 Unauthorized"},
        {"bearer in lower case",
         "GET /version HTTP/1.1\r\nAuthorization: bearer app-secret\r\n\r\n",
         "HTTP/1.1 401 Unauthorized"},
        {"wrong secret", "GET /version HTTP/1.1\r\nAuthorization: Bearer app-secreT\r\n\r\n",
         "HTTP/1.1 401 Unauthorized"},
        {"the private secret",
         "GET /version HTTP/1.1\r\nAuthorization: Bearer private-secret\r\n\r\n",
         "HTTP/1.1 401 Unauthorized"},
        {"transfer-encoding", get + "Transfer-Encoding: chunked\r\n\r\n",
         "HTTP/1.1 400 Bad Request"},
        {"two content-lengths", get + "Content-Length: 0\r\nContent-Length: 0\r\n\r\n",
         "HTTP/1.1 400 Bad Request"},
        {"content-length 65537", get + "Content-Length: 65537\r\n\r\n",
         "HTTP/1.1 413 Payload Too Large"},
        {"content-length negative", get + "Content-Length: -1\r\n\r\n",
         "HTTP/1.1 413 Payload Too Large"},
        {"content-length a word", get + "Content-Length: ten\r\n\r\n",
         "HTTP/1.1 413 Payload Too Large"},
        {"bytes past the body", get + "Content-Length: 1\r\n\r\nab", "HTTP/1.1 400 Bad Request"},
        {"underscore in a name", get + "X_Y: 1\r\n\r\n", "HTTP/1.1 400 Bad Request"},
        {"space in a name", get + "X Y: 1\r\n\r\n", "HTTP/1.1 400 Bad Request"},
        {"two spaces", std::string("GET  /version HTTP/1.1\r\n") + kAuth + "\r\n",
         "HTTP/1.1 400 Bad Request"},
        {"HTTP/2", std::string("GET /version HTTP/2\r\n") + kAuth + "\r\n",
         "HTTP/1.1 400 Bad Request"},
        {"lower-case method", std::string("get /version HTTP/1.1\r\n") + kAuth + "\r\n",
         "HTTP/1.1 400 Bad Request"},
        {"target not a path", std::string("GET version HTTP/1.1\r\n") + kAuth + "\r\n",
         "HTTP/1.1 400 Bad Request"},
        {"tab in target", std::string("GET /ver\tsion HTTP/1.1\r\n") + kAuth + "\r\n",
         "HTTP/1.1 400 Bad Request"},
        {"DEL in target", std::string("GET /ver\x7Fsion HTTP/1.1\r\n") + kAuth + "\r\n",
         "HTTP/1.1 400 Bad Request"},
        {"non-ASCII target", std::string("GET /proxies/\xC3\xA9 HTTP/1.1\r\n") + kAuth + "\r\n",
         "HTTP/1.1 400 Bad Request"},
        {"not UTF-8", get + "X: \xff\r\n\r\n", "HTTP/1.1 400 Bad Request"},
        {"a bare LF in a header", get + "X: a\nb\r\n\r\n", "HTTP/1.1 400 Bad Request"},
        {"a refused route",
         std::string("PUT /configs HTTP/1.1\r\n") + kAuth + "Content-Length: 2\r\n\r\n{}",
         "HTTP/1.1 403 Forbidden"},
        {"POST", std::string("POST /version HTTP/1.1\r\n") + kAuth + "\r\n",
         "HTTP/1.1 403 Forbidden"},
        {"a WebSocket for /version",
         std::string("GET /version HTTP/1.1\r\n") + kAuth + "Upgrade: websocket\r\n\r\n",
         "HTTP/1.1 403 Forbidden"},
        {"a head too large", "GET /version HTTP/1.1\r\nX: " + std::string(40'000, 'a'),
         "HTTP/1.1 431 Request Header Fields Too Large"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string answer = g.exchange(c.request);
        EXPECT_EQ(statusOf(answer), c.status);
        // An explicit zero length and the close tell the client that the refusal is whole and that
        // the connection won't take another request.
        EXPECT_NE(answer.find("\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"),
                  std::string::npos);
    }
    EXPECT_EQ(g.upstream.count(), 0u);
}

TEST(ControllerGate, ForwardsAllowedRequestsWithThePrivateSecretOnly) {
    Gate g;
    // The request uses HTTP/1.0 and connection headers on purpose. The expected record shows the
    // version raised to 1.1, Connection, Keep-Alive and Expect dropped, the blanks around the
    // X-Trace value trimmed, and the app's Authorization replaced by the private one after the
    // other headers.
    const std::string answer = g.exchange(
        std::string("GET /proxies/A%20B/delay?url=x&timeout=5 HTTP/1.0\r\nHost: h\r\n") + kAuth +
        "Connection: keep-alive\r\nKeep-Alive: 5\r\nExpect: 100-continue\r\n"
        "X-Trace:   spaced   \r\n\r\n");
    EXPECT_EQ(answer, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
    EXPECT_EQ(g.upstream.last(),
              "GET /proxies/A%20B/delay?url=x&timeout=5 HTTP/1.1\r\nHost: h\r\nX-Trace: spaced\r\n"
              "Authorization: Bearer private-secret\r\n\r\n");

    // These are 15 bytes. The length is sent with extra blanks around it and must come out as a
    // plain 15, written after the private Authorization.
    const std::string body = R"({"name":"node"})";
    (void)g.exchange(std::string("PUT /proxies/GLOBAL HTTP/1.1\r\n") + kAuth +
                     "Content-Length:  " + std::to_string(body.size()) + " \r\n\r\n" + body);
    EXPECT_EQ(g.upstream.last(),
              "PUT /proxies/GLOBAL HTTP/1.1\r\nAuthorization: Bearer private-secret\r\n"
              "Content-Length: 15\r\n\r\n" +
                  body);
    // The body may arrive after the head.
    const int fd = connectTo(g.isolation.publicPort);
    sendAll(fd, std::string("PATCH /configs HTTP/1.1\r\n") + kAuth + "Content-Length: 24\r\n\r\n");
    // The pause makes the 24 body bytes arrive in a read of their own, so the gate must wait for
    // them before it can forward the request.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    sendAll(fd, R"({"tun":{"enable":false}})");
    EXPECT_EQ(statusOf(readAll(fd)), "HTTP/1.1 200 OK");
    ::close(fd);
    EXPECT_EQ(g.upstream.count(), 3u);
}

TEST(ControllerGate, KeepsTheUpstreamConnectionForTheNextRequestWhenTheResponseEnds) {
    struct Case {
        const char* what;
        std::string answer;
        std::string request;
        bool reused;
    };
    const std::string get = std::string("GET /proxies/A HTTP/1.1\r\n") + kAuth + "\r\n";
    const std::string chunked =
        "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n4;x=y\r\nabcd\r\n"
        "0\r\nTrailer: t\r\n\r\n";
    const std::string ok = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
    // A connection can be kept only if the end of the response is known without a close and the
    // controller did not ask for one. The PATCH case has such a response but still expects new
    // connections: a kept one may turn out to be dead only after the request was written, and
    // sending a PATCH again could apply it twice.
    for (const auto& c : {
             Case{"a length", ok, get, true},
             Case{"chunks", chunked, get, true},
             Case{"no body", "HTTP/1.1 204 No Content\r\n\r\n",
                  std::string("DELETE /connections HTTP/1.1\r\n") + kAuth + "\r\n", true},
             Case{"the controller asks to close",
                  "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok", get,
                  false},
             Case{"no length: the body ends with the connection", "HTTP/1.1 200 OK\r\n\r\nunframed",
                  get, false},
             Case{"a request that may not be sent twice", ok,
                  std::string("PATCH /configs HTTP/1.1\r\n") + kAuth +
                      "Content-Length: 24\r\n\r\n{\"tun\":{\"enable\":false}}",
                  false},
         }) {
        SCOPED_TRACE(c.what);
        // Declared before the gate, which calls the lambda that refers to it, so it outlives the
        // gate's threads.
        std::atomic<int> checks{0};
        // The unframed answer ends only when the controller closes: this one closes after it.
        const bool keep = c.answer.find("unframed") == std::string::npos;
        // The comma expression counts the call and then accepts the connection.
        Gate g(keep, c.answer, [&](std::uint16_t) { return ++checks, true; });
        for (int i = 0; i < 3; ++i) {
            // Passed on byte for byte, up to the response's end.
            EXPECT_EQ(g.exchange(c.request), c.answer);
        }
        EXPECT_EQ(g.upstream.count(), 3u);
        // Three requests share one connection if it is kept, and take three if it is not.
        EXPECT_EQ(g.upstream.connections, c.reused ? 1 : 3);
        // Every new upstream connection was checked as the session's.
        EXPECT_EQ(checks, g.upstream.connections);
    }
}

TEST(ControllerGate, AKeptConnectionTheControllerClosedIsReplaced) {
    // This controller closes every connection after its answer.
    Gate g;
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(g.exchange(std::string("GET /version HTTP/1.1\r\n") + kAuth + "\r\n"),
                  "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
    }
    // Four records on four connections mean that no request was lost or delivered a second time.
    EXPECT_EQ(g.upstream.count(), 4u);
    EXPECT_EQ(g.upstream.connections, 4);
}

TEST(ControllerGate, ClosingTheGateEndsItsKeptConnections) {
    Gate g(true, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
    EXPECT_EQ(statusOf(g.exchange(std::string("GET /version HTTP/1.1\r\n") + kAuth + "\r\n")),
              "HTTP/1.1 200 OK");
    g.gate->close();
    // The controller sees its kept connection end.
    for (int i = 0; i < 200 && g.upstream.ended < 1; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // The fake controller counts the end on its own thread a little after the close, hence the
    // wait above of up to 200 times 10 ms, or 2 seconds.
    EXPECT_EQ(g.upstream.connections, 1);
    EXPECT_EQ(g.upstream.ended, 1);
}

TEST(ControllerGate, RelaysAnAllowedWebSocketBothWays) {
    Gate g;
    const int fd = connectTo(g.isolation.publicPort);
    sendAll(fd, std::string("GET /logs?level=info HTTP/1.1\r\n") + kAuth +
                    "Connection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Key: k\r\n\r\n");
    char buffer[256];
    std::string got;
    // Reads only up to the blank line, since an upgraded connection stays open and reading to its
    // end would run into the timeout.
    while (got.find("\r\n\r\n") == std::string::npos) {
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        ASSERT_GT(n, 0);
        got.append(buffer, static_cast<std::size_t>(n));
    }
    EXPECT_EQ(statusOf(got), "HTTP/1.1 101 Switching Protocols");
    // Connection and Upgrade are taken out of their old place and written anew after the private
    // Authorization, while the WebSocket key passes through in order.
    EXPECT_EQ(g.upstream.last(),
              "GET /logs?level=info HTTP/1.1\r\nSec-WebSocket-Key: k\r\n"
              "Authorization: Bearer private-secret\r\nConnection: Upgrade\r\nUpgrade: "
              "websocket\r\n\r\n");
    // Plain text instead of real WebSocket frames is enough, as the gate relays the bytes as they
    // are. Waiting for each echo before the next send keeps the two from merging into one read.
    for (const char* frame : {"first", "second"}) {
        sendAll(fd, frame);
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        ASSERT_GT(n, 0);
        EXPECT_EQ(std::string(buffer, static_cast<std::size_t>(n)), frame);
    }
    // Closing the gate ends the relay in progress.
    g.gate->close();
    // Zero is an orderly end of the stream; a relay left open would give -1 after the timeout.
    EXPECT_EQ(::recv(fd, buffer, sizeof buffer, 0), 0);
    ::close(fd);
    // The port is free at once (a connect could reach itself on a free loopback port).
    auto free = ControllerGate::listen(g.isolation.publicPort);
    // Binding the same port would fail if a listener of the gate still held it.
    ASSERT_TRUE(free);
    ::close(*free);
    g.gate->close();  // again: nothing
}

TEST(ControllerGate, OpenWebSocketRelaysHoldNoOtherClientUp) {
    Gate g;
    std::vector<int> relays;
    for (int i = 0; i < 4; ++i) {
        const int fd = connectTo(g.isolation.publicPort);
        sendAll(fd, std::string("GET /traffic HTTP/1.1\r\n") + kAuth +
                        "Connection: Upgrade\r\nUpgrade: websocket\r\n\r\n");
        char buffer[256];
        // Having bytes of the 101 answer shows that this relay is running before the ordinary
        // requests start.
        ASSERT_GT(::recv(fd, buffer, sizeof buffer, 0), 0);
        relays.push_back(fd);
    }
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(statusOf(g.exchange(std::string("GET /version HTTP/1.1\r\n") + kAuth + "\r\n")),
                  "HTTP/1.1 200 OK");
    }
    // The relay clients are still open here, so close must end the relays itself and not wait for
    // the clients to leave.
    g.gate->close();
    for (const int fd : relays) ::close(fd);
}

TEST(ControllerGate, ClientsAtOnceAreEachAnsweredOnKeptConnectionsAndCloseFreesThePort) {
    const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
    std::atomic<int> checks{0};
    // The controller keeps its connections, and each one the gate opens is counted by the check.
    Gate g(true, answer, [&](std::uint16_t) { return ++checks, true; });
    constexpr int kClients = 8;
    constexpr int kRequests = 25;
    std::atomic<int> answered{0};
    std::vector<std::thread> clients;
    for (int i = 0; i < kClients; ++i) {
        // The index is copied because the loop changes it while the threads run; the rest is
        // shared by reference and outlives them, as they are joined below.
        clients.emplace_back([&, i] {
            const std::string request =
                "GET /proxies/P" + std::to_string(i) + " HTTP/1.1\r\n" + kAuth + "\r\n";
            for (int n = 0; n < kRequests; ++n) {
                if (g.exchange(request) == answer) ++answered;
            }
        });
    }
    for (auto& client : clients) client.join();
    EXPECT_EQ(answered, kClients * kRequests);
    // Exactly 8 × 25 = 200 records: none lost, and none repeated when a kept connection is shared
    // between clients.
    EXPECT_EQ(g.upstream.count(), static_cast<std::size_t>(kClients * kRequests));
    // Threads and their upstream connections are reused from one client to the next.
    EXPECT_LT(g.upstream.connections, kClients * kRequests / 2);
    EXPECT_EQ(checks, g.upstream.connections);

    // Threads waiting for a client let go of the port at once, and every kept connection ends.
    const int connections = g.upstream.connections;
    // The number of connections was taken just before, as the target that ended has to reach once
    // the gate has let go of them.
    g.gate->close();
    auto free = ControllerGate::listen(g.isolation.publicPort);
    ASSERT_TRUE(free);
    ::close(*free);
    for (int i = 0; i < 200 && g.upstream.ended < connections; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(g.upstream.ended, connections);
}

namespace {

// The threads of this process: the gate's are among them.
int threadCount() {
    int count = 0;
    for ([[maybe_unused]] const auto& entry :
         std::filesystem::directory_iterator("/proc/self/task"))
        ++count;
    return count;
}

// Whether the gate ended the connection (end of stream or a reset) while `feed` kept sending.
bool endedWhileFed(int fd, std::chrono::milliseconds limit, const std::function<void()>& feed) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        // The wait of up to 50 ms also sets the pace of feed: while the gate is silent, about 20
        // calls a second.
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 50) > 0) {
            char byte;
            // Reads a single byte and goes on, so an answer sent before the close is drained and
            // not mistaken for the end. Zero or an error such as a reset counts as ended.
            const ssize_t got = ::recv(fd, &byte, 1, MSG_DONTWAIT);
            if (got <= 0) return true;
        }
        feed();
    }
    return false;
}

}  // namespace

// One deadline for the whole request: neither a byte now and then nor silence holds a place.
TEST(ControllerGate, ASlowOrSilentClientLeavesAtItsRequestDeadline) {
    ControllerGate::Limits limits;
    // Far below the 5 seconds that endedWhileFed allows, so a slow machine still passes while a
    // deadline restarted by each byte does not.
    limits.requestDeadline = std::chrono::milliseconds(300);
    Gate g({}, limits);
    const int trickling = connectTo(g.isolation.publicPort);
    const int silent = connectTo(g.isolation.publicPort);
    const std::string head = "GET /version HTTP/1.1\r\nX-Slow: ";
    std::size_t sent = 0;
    const auto trickle = [&] {
        // The head has 31 bytes; at about 20 a second it isn't even out when the 300 ms are over.
        // After it the header value just grows, so the request never completes.
        const char byte = sent < head.size() ? head[sent] : 'a';
        if (::send(trickling, &byte, 1, MSG_NOSIGNAL) == 1) ++sent;
    };
    EXPECT_TRUE(endedWhileFed(trickling, std::chrono::seconds(5), trickle));
    // This client connected before the first check began, so its own deadline has been running all
    // along.
    EXPECT_TRUE(endedWhileFed(silent, std::chrono::seconds(5), [] {}));
    ::close(trickling);
    ::close(silent);
    EXPECT_EQ(g.upstream.count(), 0u);
}

// Any local user may connect: a thousand clients that trickle their requests cost no thread
// each, the longest-waiting give up their places, and the app's request is still answered.
TEST(ControllerGate, AThousandSlowClientsHoldNoThreadsAndTheAppIsStillAnswered) {
    ControllerGate::Limits limits;
    // With 64 places for 1000 clients, at least 936 have to be turned out.
    limits.maxArriving = 64;
    Gate g({}, limits);
    // Taken with the gate already open, so the threads it starts with are part of the base.
    const int before = threadCount();
    std::vector<int> slow;
    for (int i = 0; i < 1000; ++i) {
        const int fd = connectTo(g.isolation.publicPort);
        if (fd < 0) break;
        // A request line without the final blank line, which leaves the request unfinished and its
        // client waiting in a place.
        sendAll(fd, "GET /version HTTP/1.1\r\n");
        slow.push_back(fd);
    }
    EXPECT_EQ(slow.size(), 1000u);
    // Gives the gate time to take in the clients, so that the count below sees any threads they
    // would cost.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_LE(threadCount(), before + 2) << "a thread per slow client";
    EXPECT_EQ(statusOf(g.exchange(std::string("GET /version HTTP/1.1\r\n") + kAuth + "\r\n")),
              "HTTP/1.1 200 OK");
    for (const int fd : slow) ::close(fd);
    // Only the app's request reached the controller; none of the unfinished ones was forwarded.
    EXPECT_EQ(g.upstream.count(), 1u);
}

TEST(ControllerGate, AnswersBadGatewayWhenTheUpstreamIsMissingOrNotTheSessions) {
    // The controller is running, but the check disowns it. A valid request must then get 502, and
    // the controller must not receive it or the private secret.
    Gate mine([](std::uint16_t) { return false; });
    EXPECT_EQ(statusOf(mine.exchange(std::string("GET /version HTTP/1.1\r\n") + kAuth + "\r\n")),
              "HTTP/1.1 502 Bad Gateway");
    EXPECT_EQ(mine.upstream.count(), 0u);

    TunControllerIsolation isolation;
    isolation.publicPort = ControllerGate::reserveLoopbackPort().value();
    isolation.publicSecret = "app-secret";
    // A reserved port on which nothing listens, so connecting to it fails.
    isolation.upstreamPort = ControllerGate::reserveLoopbackPort().value();
    isolation.upstreamSecret = "private";
    // Opening succeeds without a controller behind it; the missing upstream shows only when a
    // request has to be forwarded.
    auto gate = ControllerGate::open(isolation).value();
    const int fd = connectTo(isolation.publicPort);
    sendAll(fd, std::string("GET /version HTTP/1.1\r\n") + kAuth + "\r\n");
    EXPECT_EQ(statusOf(readAll(fd)), "HTTP/1.1 502 Bad Gateway");
    ::close(fd);
}

TEST(ControllerGate, OpenFailsWhenThePublicPortIsTaken) {
    // Used only for its listening socket, which already holds the port the gate is asked to take.
    Upstream taken;
    TunControllerIsolation isolation;
    isolation.publicPort = taken.port;
    isolation.publicSecret = "s";
    isolation.upstreamPort = 1;
    isolation.upstreamSecret = "p";
    auto gate = ControllerGate::open(isolation);
    ASSERT_FALSE(gate);
    EXPECT_TRUE(isHelperError(gate.error(), TunHelperError::invalidConfiguration));
}

TEST(TunControllerIsolation, MovesTheControllerAndKeepsEveryOtherValueAsWritten) {
    // Mixes quoting styles, a flow mapping, an unindented list and an explicit tag, all of which
    // would change if the text were parsed and written out again. Only the controller address and
    // the secret may differ in the result.
    const std::string configuration =
        "mixed-port: 7890\n"
        "mode: 'rule'\n"
        "external-controller: 127.0.0.1:9090\n"
        "secret: app-secret\n"
        "tun:\n  enable: true\n"
        "dns: {enable: true}\n"
        "rules:\n- \"MATCH,node\"\n- !!str 123\n";
    // Port and secret are passed in so that the whole text can be compared; the public values are
    // the ones read from the configuration.
    auto isolated = TunControllerIsolation::isolate(configuration, 40000, std::string("p"));
    ASSERT_TRUE(isolated);
    EXPECT_EQ(isolated->publicPort, 9090);
    EXPECT_EQ(isolated->publicSecret, "app-secret");
    EXPECT_EQ(isolated->configuration,
              "mixed-port: 7890\n"
              "mode: 'rule'\n"
              "external-controller: \"127.0.0.1:40000\"\n"
              "secret: \"p\"\n"
              "tun:\n  enable: true\n"
              "dns: {enable: true}\n"
              "rules:\n- \"MATCH,node\"\n- !!str 123\n");

    // Without those arguments a private port and secret are made up, so only their form can be
    // checked: 64 hexadecimal digits, which is 32 bytes, and a value that differs from another
    // draw.
    auto fresh = TunControllerIsolation::isolate(configuration);
    ASSERT_TRUE(fresh);
    EXPECT_NE(fresh->upstreamPort, 9090);
    EXPECT_EQ(fresh->upstreamSecret.size(), 64u);
    EXPECT_EQ(fresh->upstreamSecret.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_NE(fresh->upstreamSecret, TunControllerIsolation::randomSecret().value());

    // 1023 is the highest privileged port, just below the first allowed to ordinary users. An
    // equal port would leave public and private side in each other's way, and an equal secret
    // would let the app's secret open the private controller directly.
    for (const auto& [what, text, port, secret] :
         std::vector<std::tuple<const char*, std::string, std::uint16_t, std::string>>{
             {"port 1023", "external-controller: 127.0.0.1:1023\nsecret: s\n", 40000, "p"},
             {"no secret", "external-controller: 127.0.0.1:9090\n", 40000, "p"},
             {"same port", "external-controller: 127.0.0.1:9090\nsecret: s\n", 9090, "p"},
             {"same secret", "external-controller: 127.0.0.1:9090\nsecret: s\n", 40000, "s"},
             {"not a mapping", "- a\n", 40000, "p"},
         }) {
        SCOPED_TRACE(what);
        auto refused = TunControllerIsolation::isolate(text, port, secret);
        ASSERT_FALSE(refused);
        EXPECT_TRUE(isHelperError(refused.error(), TunHelperError::invalidConfiguration));
    }
}

}  // namespace
