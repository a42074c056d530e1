// The front's pass-through of the core's answers, against a core whose every byte and pause the
// test scripts: plain answers go on without the HTTP parser, every other form through it.
#include "support/TempDir.hpp"
#include "tavrin-service/ServiceTestClient.hpp"
#include "tavrin-service/front/ControllerServer.hpp"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tavrin::service {
namespace {

using testing::TestConnection;
using testing::TestRequest;

// One loopback listener; each request on each connection is answered by the script. Its threads
// are joined only when the fixture goes, after the test's body has returned (an assertion may end
// it early): a script owns what it reads, by value or shared, never the body's locals.
class ScriptedCore {
public:
    struct Answer {
        int fd;
        bool close = false;  // close the connection after this answer
        void send(std::string_view bytes) const {
            while (!bytes.empty()) {
                const ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
                if (sent <= 0) return;
                bytes.remove_prefix(static_cast<std::size_t>(sent));
            }
        }
        void pause(std::chrono::milliseconds time) const { std::this_thread::sleep_for(time); }
    };
    using Script = std::function<void(Answer&, const std::string& requestHeader)>;

    explicit ScriptedCore(Script script) : script_(std::move(script)) {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof address;
        if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
            ::listen(listener_, 16) != 0 ||
            ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
            ADD_FAILURE() << "cannot listen";
        }
        port_ = ntohs(address.sin_port);
        acceptor_ = std::thread([this] { acceptLoop(); });
    }
    ~ScriptedCore() {
        ::shutdown(listener_, SHUT_RDWR);
        acceptor_.join();
        {
            std::lock_guard lock(mutex_);
            for (const int fd : open_) ::shutdown(fd, SHUT_RDWR);
        }
        for (auto& thread : connections_) thread.join();
        ::close(listener_);
    }

    std::uint16_t port() const { return port_; }
    int accepted() const { return accepted_.load(); }
    std::vector<std::string> requests() {
        std::lock_guard lock(mutex_);
        return requests_;
    }

private:
    void acceptLoop() {
        while (true) {
            const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) return;
            ++accepted_;
            std::lock_guard lock(mutex_);
            open_.push_back(fd);
            connections_.emplace_back([this, fd] { serve(fd); });
        }
    }

    void serve(int fd) {
        std::string buffer;
        char chunk[4096];
        bool open = true;
        while (open) {
            const ssize_t got = ::recv(fd, chunk, sizeof chunk, 0);
            if (got <= 0) break;
            buffer.append(chunk, static_cast<std::size_t>(got));
            std::size_t end;
            while (open && (end = buffer.find("\r\n\r\n")) != std::string::npos) {
                const std::string header = buffer.substr(0, end + 4);
                buffer.erase(0, end + 4);
                {
                    std::lock_guard lock(mutex_);
                    requests_.push_back(header);
                }
                Answer answer{fd};
                script_(answer, header);
                open = !answer.close;
            }
        }
        ::shutdown(fd, SHUT_RDWR);
        std::lock_guard lock(mutex_);
        for (auto& entry : open_) {
            if (entry == fd) entry = -1;
        }
        ::close(fd);
    }

    Script script_;
    int listener_ = -1;
    std::uint16_t port_ = 0;
    std::thread acceptor_;
    std::mutex mutex_;
    std::vector<int> open_;
    std::vector<std::thread> connections_;
    std::vector<std::string> requests_;
    std::atomic<int> accepted_{0};
};

std::string firstLine(const std::string& header) {
    return header.substr(0, header.find("\r\n"));
}

std::string plain(std::string_view body, std::string_view extraFields = {}) {
    return "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n" + std::string(extraFields) +
           "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + std::string(body);
}

class PlainAnswerTest : public ::testing::Test {
protected:
    void start(ScriptedCore::Script script) {
        core_ = std::make_unique<ScriptedCore>(std::move(script));
        ControllerFrontSettings settings;
        settings.listenAddress = "127.0.0.1:0";
        settings.coreControllerAddr = "127.0.0.1:" + std::to_string(core_->port());
        settings.reload.coreConfigDirectory = dir_.path();
        settings.reload.reloadSourceDirectory = dir_.path();
        auto server = ControllerServer::start(std::move(settings), nullptr);
        ASSERT_TRUE(server) << server.error().localizedDescription;
        server_ = std::move(server.value());
    }

    std::uint16_t port() const { return server_->port(); }

    testing::TempDir dir_;
    std::unique_ptr<ScriptedCore> core_;
    std::unique_ptr<ControllerServer> server_;
};

std::string patterned(std::size_t size) {
    std::string body(size, '\0');
    for (std::size_t i = 0; i < size; ++i) body[i] = static_cast<char>('a' + (i * 7) % 26);
    return body;
}

TEST_F(PlainAnswerTest, PassesPlainAnswersWithoutTheConnectionsOwnHeadersOnKeptConnections) {
    start([](ScriptedCore::Answer& answer, const std::string& request) {
        const std::string target = firstLine(request).substr(4);
        const auto size = std::stoul(target.substr(1, target.find(' ') - 1));
        answer.send(plain(patterned(size),
                          "Connection: keep-alive, X-Private\r\nX-Private: hidden\r\n"
                          "Keep-Alive: timeout=5\r\nX-Kept: yes\r\n"));
    });
    TestConnection connection(port());
    for (const std::size_t size : {5u, 0u, 4000u, 5000u, 200000u, 1u}) {
        SCOPED_TRACE(size);
        auto response = connection.send({"GET", "/" + std::to_string(size), {}, std::nullopt});
        ASSERT_FALSE(response.failed) << response.error;
        EXPECT_EQ(response.status, 200);
        EXPECT_EQ(response.body, patterned(size));
        EXPECT_EQ(response.header("X-Kept"), "yes");
        EXPECT_EQ(response.header("Content-Type"), "text/plain");
        EXPECT_FALSE(response.header("X-Private"));
        EXPECT_FALSE(response.header("Keep-Alive"));
        EXPECT_FALSE(response.header("Connection"));
    }
    EXPECT_EQ(core_->accepted(), 1);
    // The request reached the core with the forwarding header and as HTTP/1.1.
    const auto requests = core_->requests();
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ(firstLine(requests[0]), "GET /5 HTTP/1.1");
    EXPECT_NE(requests[0].find("\r\nX-Forwarded-For: 127.0.0.1\r\n"), std::string::npos);
}

// The core's answer in several writes: a header split anywhere, a body that trickles in, a chunked
// answer. Each must arrive whole and leave the client's connection fit for the next request.
TEST_F(PlainAnswerTest, AnswersInSeveralWritesArriveWholeAndKeepTheConnection) {
    using namespace std::chrono_literals;
    const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
        {"status line split", {"HTTP/1.1 2", "00 OK\r\nContent-Length: 5\r\n\r\nhello"}},
        {"field split", {"HTTP/1.1 200 OK\r\nContent-Le", "ngth: 5\r\n\r\nhello"}},
        {"blank line split", {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r", "\nhello"}},
        {"body trickles", {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nh", "el", "lo"}},
        {"chunked",
         {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nhe\r\n", "3\r\nllo\r\n",
          "0\r\n\r\n"}},
        {"no length, closed after", {"HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nhel", "lo"}},
        {"HTTP/1.0 without keep-alive", {"HTTP/1.0 200 OK\r\nContent-Length: 5\r\n\r\nhello"}},
    };
    // The core's thread may still be in the script after its last write when the test's body
    // has returned (and its locals are gone): the script owns what it reads.
    auto current = std::make_shared<std::atomic<std::size_t>>(0);
    start([cases, current](ScriptedCore::Answer& answer, const std::string& request) {
        if (firstLine(request) == "GET /next HTTP/1.1") {
            answer.send(plain("next"));
            return;
        }
        const auto& writes = cases[current->load()].second;
        for (std::size_t i = 0; i < writes.size(); ++i) {
            if (i > 0) answer.pause(30ms);
            answer.send(writes[i]);
        }
        // Without a length or keep-alive, the end of the answer is the end of the connection.
        const std::string& head = writes.front();
        const bool delimited = head.find("Content-Length") != std::string::npos ||
                               head.find("chunked") != std::string::npos;
        answer.close = !delimited || head.rfind("HTTP/1.0", 0) == 0;
    });
    for (std::size_t index = 0; index < cases.size(); ++index) {
        SCOPED_TRACE(cases[index].first);
        current->store(index);
        TestConnection connection(port());
        auto response = connection.send({"GET", "/case", {}, std::nullopt});
        ASSERT_FALSE(response.failed) << response.error;
        EXPECT_EQ(response.status, 200);
        EXPECT_EQ(response.body, "hello");
        auto next = connection.send({"GET", "/next", {}, std::nullopt});
        ASSERT_FALSE(next.failed) << next.error;
        EXPECT_EQ(next.body, "next");
    }
}

TEST_F(PlainAnswerTest, HeadAndBodilessAnswersCarryNoBody) {
    start([](ScriptedCore::Answer& answer, const std::string& request) {
        const std::string line = firstLine(request);
        if (line == "HEAD /thing HTTP/1.1") {
            answer.send(
                "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 10\r\n\r\n");
        } else if (line == "GET /empty HTTP/1.1") {
            answer.send("HTTP/1.1 204 No Content\r\nX-A: 1\r\n\r\n");
        } else if (line == "GET /same HTTP/1.1") {
            answer.send("HTTP/1.1 304 Not Modified\r\nContent-Length: 10\r\nETag: \"x\"\r\n\r\n");
        } else {
            answer.send(plain("after"));
        }
    });
    TestConnection connection(port());
    auto head = connection.send({"HEAD", "/thing", {}, std::nullopt});
    ASSERT_FALSE(head.failed) << head.error;
    EXPECT_EQ(head.status, 200);
    EXPECT_EQ(head.header("Content-Length"), "10");
    EXPECT_TRUE(head.body.empty());
    auto empty = connection.send({"GET", "/empty", {}, std::nullopt});
    ASSERT_FALSE(empty.failed) << empty.error;
    EXPECT_EQ(empty.status, 204);
    EXPECT_EQ(empty.header("X-A"), "1");
    auto same = connection.send({"GET", "/same", {}, std::nullopt});
    ASSERT_FALSE(same.failed) << same.error;
    EXPECT_EQ(same.status, 304);
    EXPECT_EQ(same.header("ETag"), "\"x\"");
    // Had any of them been given a body, this answer would be read from its bytes.
    auto after = connection.send({"GET", "/after", {}, std::nullopt});
    ASSERT_FALSE(after.failed) << after.error;
    EXPECT_EQ(after.body, "after");
    EXPECT_EQ(core_->accepted(), 1);
}

// Bytes the core sends past an answer's body are never taken for the next answer.
TEST_F(PlainAnswerTest, BytesPastTheBodyAreNotTheNextAnswer) {
    auto answered = std::make_shared<std::atomic<int>>(0);
    start([answered](ScriptedCore::Answer& answer, const std::string&) {
        if ((*answered)++ == 0) {
            answer.send(plain("ok") + "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nforge");
        } else {
            answer.send(plain("fresh"));
        }
    });
    TestConnection connection(port());
    EXPECT_EQ(connection.send({"GET", "/a", {}, std::nullopt}).body, "ok");
    EXPECT_EQ(connection.send({"GET", "/b", {}, std::nullopt}).body, "fresh");
    EXPECT_EQ(core_->accepted(), 2);
}

// Malformed or ambiguous headers are refused as a whole; nothing smuggled in them reaches the
// client as a header of its own.
TEST_F(PlainAnswerTest, MalformedAnswersAreNotPassedOn) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"bare CR", "HTTP/1.1 200 OK\r\nX-A: a\rInjected: yes\r\nContent-Length: 2\r\n\r\nok"},
        {"NUL", "HTTP/1.1 200 OK\r\nX-A: a" + std::string(1, '\0') +
                    "Injected: yes\r\nContent-Length: 2\r\n\r\nok"},
        {"two lengths",
         "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nContent-Length: 40\r\nInjected: yes\r\n\r\nok"},
        {"bad length", "HTTP/1.1 200 OK\r\nContent-Length: 2x\r\nInjected: yes\r\n\r\nok"},
        {"space in a name",
         "HTTP/1.1 200 OK\r\nX A: a\r\nInjected: yes\r\nContent-Length: 2\r\n\r\nok"},
        {"no status", "HTTP/1.1 OK\r\nInjected: yes\r\nContent-Length: 2\r\n\r\nok"},
    };
    auto current = std::make_shared<std::atomic<std::size_t>>(0);
    start([cases, current](ScriptedCore::Answer& answer, const std::string&) {
        answer.send(cases[current->load()].second);
        answer.close = true;
    });
    for (std::size_t index = 0; index < cases.size(); ++index) {
        SCOPED_TRACE(cases[index].first);
        current->store(index);
        auto response = testing::sendOnce(port(), {"GET", "/", {}, std::nullopt});
        ASSERT_FALSE(response.failed) << response.error;
        EXPECT_EQ(response.status, 502);
        EXPECT_EQ(response.body, "TAVRINCore controller is not ready\n");
        EXPECT_FALSE(response.header("Injected"));
    }
}

// While a slow core holds back the rest of a body, what came already reaches the client, and
// the rest follows when it comes.
TEST_F(PlainAnswerTest, ASlowCoresFirstBytesReachTheClientAtOnce) {
    std::promise<void> release;
    auto released = release.get_future().share();
    const std::string body = patterned(100000);
    start([body, released](ScriptedCore::Answer& answer, const std::string&) {
        const std::string all = plain(body);
        const std::size_t first = all.size() - body.size() + 3;
        answer.send(all.substr(0, first));
        released.wait_for(std::chrono::seconds(10));
        answer.send(all.substr(first));
    });
    TestConnection connection(port());
    const std::string request = "GET /slow HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    ASSERT_EQ(::send(connection.socket().native_handle(), request.data(), request.size(), 0),
              static_cast<ssize_t>(request.size()));
    std::string received;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (received.find("\r\n\r\n" + body.substr(0, 3)) == std::string::npos &&
           std::chrono::steady_clock::now() < deadline) {
        pollfd ready{connection.socket().native_handle(), POLLIN, 0};
        if (::poll(&ready, 1, 100) <= 0) continue;
        char chunk[4096];
        const ssize_t got = ::recv(ready.fd, chunk, sizeof chunk, 0);
        if (got <= 0) break;
        received.append(chunk, static_cast<std::size_t>(got));
    }
    EXPECT_NE(received.find("\r\n\r\n" + body.substr(0, 3)), std::string::npos) << received;
    release.set_value();
    const auto end = received.find("\r\n\r\n") + 4;
    while (received.size() < end + body.size() && std::chrono::steady_clock::now() < deadline) {
        char chunk[65536];
        const ssize_t got = ::recv(connection.socket().native_handle(), chunk, sizeof chunk, 0);
        if (got <= 0) break;
        received.append(chunk, static_cast<std::size_t>(got));
    }
    EXPECT_EQ(received.substr(end), body);
}

// A request or an answer that the front does not pass on plainly (a redirect, HEAD, a chunked
// answer) moves the connection on in the middle; the requests around them are served alike, on
// the one connection to the core.
TEST_F(PlainAnswerTest, OneConnectionServesPlainAndOtherRequestsInTurn) {
    start([](ScriptedCore::Answer& answer, const std::string& request) {
        const std::string line = firstLine(request);
        const std::string target = line.substr(line.find(' ') + 1, 2);
        if (line.rfind("HEAD ", 0) == 0) {
            answer.send("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n");
        } else if (target == "/e") {
            answer.send("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\n" + target +
                        "\r\n0\r\n\r\n");
        } else {
            answer.send(plain(target));
        }
    });
    struct Step {
        TestRequest request;
        unsigned status;
        std::string body;
    };
    const std::vector<Step> steps = {
        {{"GET", "/a", {}, std::nullopt}, 200, "/a"},
        {{"GET", "/x/../b", {}, std::nullopt}, 301, "<a href=\"/b\">Moved Permanently</a>.\n\n"},
        {{"GET", "/c", {}, std::nullopt}, 200, "/c"},
        {{"HEAD", "/d", {}, std::nullopt}, 200, ""},
        {{"GET", "/e", {}, std::nullopt}, 200, "/e"},
        {{"GET", "/f", {}, std::nullopt}, 200, "/f"},
    };
    TestConnection connection(port());
    for (const auto& step : steps) {
        SCOPED_TRACE(step.request.method + " " + step.request.target);
        auto response = connection.send(step.request);
        ASSERT_FALSE(response.failed) << response.error;
        EXPECT_EQ(response.status, step.status);
        EXPECT_EQ(response.body, step.body);
    }
    EXPECT_EQ(core_->accepted(), 1);
    EXPECT_EQ(core_->requests().size(), 5u);
}

// A kept connection that the core closed while it sat idle is replaced for the next request,
// which the client never sees fail.
TEST_F(PlainAnswerTest, AKeptConnectionTheCoreClosedIsReplacedForTheNextRequest) {
    start([](ScriptedCore::Answer& answer, const std::string& request) {
        answer.send(plain(firstLine(request).substr(4, 4)));
        answer.close = true;  // without saying so in the answer
    });
    TestConnection connection(port());
    for (const std::string target : {"/one", "/two", "/thr"}) {
        SCOPED_TRACE(target);
        auto response = connection.send({"GET", target, {}, std::nullopt});
        ASSERT_FALSE(response.failed) << response.error;
        EXPECT_EQ(response.body, target);
        // Let the core's close arrive before the next request.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(core_->accepted(), 3);
}

// The stop waits for a request in progress up to its grace, and a request that outlasts it, in
// whatever step it waits, is cut off rather than waited for.
TEST_F(PlainAnswerTest, TheStopWaitsForRequestsInProgressUpToTheGrace) {
    using namespace std::chrono_literals;
    struct Case {
        std::string name;
        std::size_t sentBeforeTheHold;  // bytes of the answer the core sends before holding on
        std::chrono::milliseconds grace;
        bool finishes;
    };
    const std::string body = patterned(200000);
    const std::string all = plain(body);
    const std::size_t headerSize = all.size() - body.size();
    const std::vector<Case> cases = {
        {"answered in time", all.size(), 10s, true},
        {"no answer yet", 0, 300ms, false},
        {"in the middle of the body", headerSize + 70000, 300ms, false},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        std::promise<void> release;
        auto released = release.get_future().share();
        auto asked = std::make_shared<std::atomic<bool>>(false);
        start([test, all, released, asked](ScriptedCore::Answer& answer, const std::string&) {
            *asked = true;
            if (test.finishes) {
                answer.pause(200ms);
                answer.send(all);
                return;
            }
            answer.send(all.substr(0, test.sentBeforeTheHold));
            released.wait_for(10s);
            answer.close = true;
        });
        auto client = std::async(std::launch::async, [port = port()] {
            TestConnection connection(port);
            return connection.send({"GET", "/slow", {}, std::nullopt});
        });
        while (!*asked) std::this_thread::sleep_for(5ms);
        auto stop = std::async(std::launch::async,
                               [this, grace = test.grace] { return server_->shutdown(grace); });
        ASSERT_EQ(stop.wait_for(10s), std::future_status::ready);
        EXPECT_EQ(stop.get(), test.finishes);
        ASSERT_EQ(client.wait_for(10s), std::future_status::ready);
        const auto response = client.get();
        if (test.finishes) {
            ASSERT_FALSE(response.failed) << response.error;
            EXPECT_EQ(response.body, body);
            EXPECT_EQ(response.header("Connection"), "close");
        } else {
            EXPECT_TRUE(response.failed);
        }
        release.set_value();
        server_.reset();
        core_.reset();
    }
}

}  // namespace
}  // namespace tavrin::service
