#include "standins/common/LoopbackHTTPServer.hpp"
#include "support/TempDir.hpp"
#include "tavrin-service/ServiceTestClient.hpp"
#include "tavrin-service/front/ControllerServer.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <chrono>
#include <thread>

#include <unistd.h>

#include <atomic>

namespace tavrin::service {
namespace {

using standins::LoopbackHTTPServer;
using standins::StandinRequest;
using standins::StandinResponse;
using testing::bearer;
using testing::sendOnce;
using testing::TestRequest;

// The front in this process, in front of a loopback stand-in of the core's controller.
class ControllerServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto core = LoopbackHTTPServer::start({});
        ASSERT_TRUE(core);
        core_ = std::move(core.value());
        // Any request gets its own path back as JSON, so a test can tell from the body alone which
        // path reached the core. Tests that need another answer add a route of their own.
        core_->route("*", "/*", [](const StandinRequest& request) {
            return StandinResponse::json(200, R"({"path":")" + request.path + R"("})");
        });
        std::filesystem::create_directories(state_);
        std::filesystem::create_directories(coreDir_);
        start("127.0.0.1:" + std::to_string(core_->port()));
    }

    // Replaces the running front. The old one is destroyed before the new one starts, and port 0
    // lets the system choose a free port, so connections must be opened after this call with a
    // fresh port().
    void start(const std::string& coreAddress, std::size_t ownThreads = 64) {
        ControllerFrontSettings settings;
        settings.ownThreads = ownThreads;
        settings.listenAddress = "127.0.0.1:0";
        settings.coreControllerAddr = coreAddress;
        settings.secret = "s3";
        settings.reload.coreConfigDirectory = coreDir_;
        settings.reload.reloadSourceDirectory = state_;
        settings.reload.filePolicy =
            reloadFilePolicyFor(static_cast<std::int64_t>(::geteuid()), -1);
        // Counts the requests for a shutdown instead of ending the process. The counter is atomic
        // because the test reads it while the front may be calling this from another thread.
        settings.shutdown = [this] { ++shutdowns_; };
        server_.reset();
        auto server = ControllerServer::start(std::move(settings), nullptr);
        ASSERT_TRUE(server) << server.error().localizedDescription;
        server_ = std::move(server.value());
    }

    std::uint16_t port() const { return server_->port(); }

    // Compares the path as it was sent, still percent-encoded and without the query. The result is
    // a copy that keeps the order of core_->requests().
    std::vector<StandinRequest> coreRequests(std::string_view path) const {
        std::vector<StandinRequest> found;
        for (const auto& request : core_->requests()) {
            if (request.path == path) found.push_back(request);
        }
        return found;
    }

    // The order of these members matters: state_ and coreDir_ are computed from dir_, and server_
    // comes after core_ so that the front is destroyed before the core it forwards to.
    testing::TempDir dir_;
    std::filesystem::path state_ = dir_.path() / "state";
    std::filesystem::path coreDir_ = dir_.path() / "core";
    std::unique_ptr<LoopbackHTTPServer> core_;
    std::unique_ptr<ControllerServer> server_;
    std::atomic<int> shutdowns_{0};
};

TEST_F(ControllerServerTest, ForwardsWithoutTheConnectionsOwnHeaders) {
    TestRequest request;
    request.target = "/proxies/%E8%8A%82?x=1";
    // X-Private is dropped only because Connection names it; the Keep-Alive and
    // Proxy-Authorization headers are dropped without being named. X-Other shows that the rest
    // passes.
    request.headers = {bearer("s3"),
                       {"Connection", "keep-alive, X-Private"},
                       {"X-Private", "drop me"},
                       {"Keep-Alive", "timeout=5"},
                       {"Proxy-Authorization", "Basic eA=="},
                       {"X-Forwarded-For", "10.1.1.1"},
                       {"X-Other", "kept"}};
    auto response = sendOnce(port(), request);
    ASSERT_FALSE(response.failed) << response.error;
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.body, R"({"path":"/proxies/%E8%8A%82"})");
    auto seen = coreRequests("/proxies/%E8%8A%82");
    ASSERT_EQ(seen.size(), 1u);
    // The target arrives with its escapes and query untouched, since decoding and encoding again
    // could change its meaning.
    EXPECT_EQ(seen[0].target, "/proxies/%E8%8A%82?x=1");
    EXPECT_EQ(seen[0].header("Authorization"), "Bearer s3");
    EXPECT_EQ(seen[0].header("Host"), "127.0.0.1");
    EXPECT_EQ(seen[0].header("X-Other"), "kept");
    // The front adds the address of its own client to the list it was given and does not replace
    // it.
    EXPECT_EQ(seen[0].header("X-Forwarded-For"), "10.1.1.1, 127.0.0.1");
    EXPECT_FALSE(seen[0].header("X-Private"));
    EXPECT_FALSE(seen[0].header("Keep-Alive"));
    EXPECT_FALSE(seen[0].header("Proxy-Authorization"));
}

TEST_F(ControllerServerTest, KeepsOneConnectionForManyRequests) {
    testing::TestConnection connection(port());
    for (int i = 0; i < 5; ++i) {
        auto response = connection.send({"GET", "/version", {bearer("s3")}, std::nullopt});
        ASSERT_FALSE(response.failed) << response.error;
        EXPECT_EQ(response.status, 200);
    }
    EXPECT_EQ(coreRequests("/version").size(), 5u);
}

// Past the limit of connections on threads of their own, connections start on the event loop
// and are served the same, each keeping its own answers.
TEST_F(ControllerServerTest, ConnectionsPastTheThreadLimitAreServedOnTheEventLoop) {
    // With a limit of one thread and three open connections, at least two have to be served by the
    // event loop.
    start("127.0.0.1:" + std::to_string(core_->port()), 1);
    std::vector<std::unique_ptr<testing::TestConnection>> connections;
    for (int i = 0; i < 3; ++i)
        connections.push_back(std::make_unique<testing::TestConnection>(port()));
    // The rounds go across the connections in turn, so each one is used again after the others had
    // traffic. Paths such as /c1/2 are unique, and an answer delivered on the wrong connection
    // would show in its body.
    for (int round = 0; round < 3; ++round) {
        for (std::size_t i = 0; i < connections.size(); ++i) {
            const std::string path = "/c" + std::to_string(i) + "/" + std::to_string(round);
            auto response = connections[i]->send({"GET", path, {bearer("s3")}, std::nullopt});
            ASSERT_FALSE(response.failed) << i << ": " << response.error;
            EXPECT_EQ(response.status, 200);
            EXPECT_EQ(response.body, R"({"path":")" + path + R"("})");
        }
    }
}

// Known-length answers pass partly from the header read and partly socket to socket; every
// split must deliver the exact bytes and leave both connections fit for the next request.
TEST_F(ControllerServerTest, PassesKnownLengthBodiesExactlyOnOneConnection) {
    // The sizes run from an empty body to one far larger than a single read is likely to bring.
    // The final 2 comes right after 300000 on the same connection: one byte too many or too few
    // before it would spoil this answer.
    const std::vector<std::size_t> sizes = {0, 1, 3000, 4096, 5000, 70000, 300000, 2};
    // This must take precedence over the route for every path from SetUp, or the bodies would be
    // the JSON echo.
    core_->route("GET", "/sized/*", [](const StandinRequest& request) {
        const auto size = std::stoul(request.path.substr(std::string("/sized/").size()));
        std::string body(size, '\0');
        // The letters repeat only every 26 bytes, so a slip of any other distance is seen. Losing
        // 4096 bytes, for instance, shifts the pattern by 14 places.
        for (std::size_t i = 0; i < size; ++i) body[i] = static_cast<char>('a' + (i * 7) % 26);
        return StandinResponse::text(200, std::move(body));
    });
    testing::TestConnection connection(port());
    for (const std::size_t size : sizes) {
        SCOPED_TRACE(size);
        auto response = connection.send(
            {"GET", "/sized/" + std::to_string(size), {bearer("s3")}, std::nullopt});
        ASSERT_FALSE(response.failed) << response.error;
        EXPECT_EQ(response.status, 200);
        // A wrong size ends the test here, which keeps the loop below from reading past the end of
        // the body.
        ASSERT_EQ(response.body.size(), size);
        for (std::size_t i = 0; i < size; ++i) {
            ASSERT_EQ(response.body[i], static_cast<char>('a' + (i * 7) % 26)) << i;
        }
    }
}

TEST_F(ControllerServerTest, AnAnswerCutShortByTheCoreIsNotPassedOnAsComplete) {
    // The core closes the connection in the middle of the body. A header already passed on cannot
    // be taken back, so the client has to learn of the break from a failed read and not from a
    // short body that looks whole.
    core_->setFault(standins::ServerFault::closeMidBody);
    testing::TestConnection connection(port());
    auto response = connection.send({"GET", "/proxies", {bearer("s3")}, std::nullopt});
    EXPECT_TRUE(response.failed);
}

TEST_F(ControllerServerTest, RedirectsUncleanPathsPermanently) {
    // The doubled slash becomes one, "." disappears and "PROXY/.." cancels out, which leaves
    // /proxies/GLOBAL; the query is carried over unchanged. The request has no secret, so the
    // redirect does not depend on one.
    auto response = sendOnce(port(), {"GET", "//proxies/./PROXY/../GLOBAL?a=1", {}, std::nullopt});
    EXPECT_EQ(response.status, 301);
    EXPECT_EQ(response.header("Location"), "/proxies/GLOBAL?a=1");
    EXPECT_EQ(response.header("Content-Type"), "text/html; charset=utf-8");
    EXPECT_EQ(response.body, "<a href=\"/proxies/GLOBAL?a=1\">Moved Permanently</a>.\n\n");
    // A reload written with a doubled slash is redirected, never filtered or forwarded as is.
    auto reload = sendOnce(port(), {"PUT", "//configs", {bearer("s3")}, std::string("{}")});
    EXPECT_EQ(reload.status, 301);
    EXPECT_EQ(reload.header("Location"), "/configs");
    // Neither request was forwarded, not even the one that carried the secret.
    EXPECT_TRUE(core_->requests().empty());
}

TEST_F(ControllerServerTest, ShutdownNeedsPostAndTheSecret) {
    // The secret is right here and only the method is wrong; the next request has the right method
    // and no secret. Each condition is thus refused by itself, and neither may reach the callback.
    auto get = sendOnce(port(), {"GET", "/runtime/shutdown", {bearer("s3")}, std::nullopt});
    EXPECT_EQ(get.status, 405);
    EXPECT_EQ(get.body, "method not allowed\n");
    EXPECT_EQ(get.header("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(get.header("X-Content-Type-Options"), "nosniff");
    auto anonymous = sendOnce(port(), {"POST", "/runtime/shutdown", {}, std::nullopt});
    EXPECT_EQ(anonymous.status, 401);
    EXPECT_EQ(anonymous.body, "unauthorized\n");
    EXPECT_EQ(shutdowns_.load(), 0);
    // Each accepted request calls the callback again, so the count becomes 2: the front does not
    // merge repeated requests.
    for (int i = 0; i < 2; ++i) {
        auto accepted =
            sendOnce(port(), {"POST", "/runtime/shutdown", {bearer("s3")}, std::nullopt});
        EXPECT_EQ(accepted.status, 204);
        // An answer with status 204 has no body, and HTTP forbids a Content-Length header in it.
        EXPECT_FALSE(accepted.header("Content-Length"));
        EXPECT_TRUE(accepted.body.empty());
    }
    // The callback may run after the answer has gone out, so the count is awaited and not read
    // once.
    EXPECT_TRUE(LoopbackHTTPServer::waitUntil([&] { return shutdowns_.load() == 2; }));
    EXPECT_TRUE(core_->requests().empty());
}

TEST_F(ControllerServerTest, ReloadOfAFileBecomesAReloadOfARewrittenCopy) {
    // The address in this file is not the one the core listens on. The copy must name the core's
    // real port, or a reload would move the controller away from where the front looks for it.
    testing::writeFile(state_ / "next.yaml", "external-controller: 127.0.0.1:9090\nsecret: s3\n");
    std::string copyContent;
    std::string copyPath;
    // The copy is read while the core is still handling the request, because the front removes it
    // afterwards. The path and content are kept in locals so that they can be compared once the
    // answer is in.
    const auto reload = [&](const StandinRequest& request) {
        const auto body = boost::json::parse(request.body);
        copyPath = std::string(body.at("path").as_string());
        copyContent = testing::readFile(copyPath);
        return StandinResponse{204, {}, {}};
    };
    core_->route("PUT", "/configs", reload);
    core_->route("PUT", "/configs/", reload);
    const std::string body = R"({"path":")" + (state_ / "next.yaml").string() + R"("})";
    // A query and a trailing slash must both still be recognised as a reload; otherwise the core
    // would be given the path of the original file.
    for (const std::string path : {"/configs?force=true", "/configs/"}) {
        SCOPED_TRACE(path);
        auto response = sendOnce(port(), {"PUT", path, {bearer("s3")}, body});
        EXPECT_EQ(response.status, 204);
        EXPECT_EQ(copyContent, "external-controller: 127.0.0.1:" + std::to_string(core_->port()) +
                                   "\nsecret: s3\n");
        // The copy is made in the core's own directory and not beside the source file.
        EXPECT_EQ(std::filesystem::path(copyPath).parent_path(), coreDir_);
        // The copy lives only as long as the request; the front may remove it just after the
        // answer has gone out.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (std::filesystem::exists(copyPath) && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        EXPECT_FALSE(std::filesystem::exists(copyPath));
    }
    EXPECT_EQ(core_->requests().size(), 2u);
    EXPECT_TRUE(std::filesystem::is_empty(coreDir_));
}

TEST_F(ControllerServerTest, RefusedReloadsStayAtTheFront) {
    testing::writeFile(state_ / "next.yaml", "a: 1\n");
    struct Case {
        std::string target;
        std::vector<std::pair<std::string, std::string>> headers;
        std::string body;
        unsigned status;
        std::string text;
    };
    // The two rows with status 401 carry the same body, so only the secret decides them.
    // /etc/passwd is refused for its place, whereas gone.yaml lies in the right directory but was
    // never written, so it fails later, when the file is needed. In /config%73 the escape stands
    // for "s": the front must compare the decoded path, or this spelling would slip past as an
    // ordinary request.
    const std::vector<Case> cases = {
        {"/configs", {}, R"({"path":"x"})", 401, "unauthorized\n"},
        {"/configs", {{"Authorization", "Bearer wrong"}}, R"({"path":"x"})", 401, "unauthorized\n"},
        {"/configs?force=true", {bearer("s3")}, R"({})", 400, "invalid config reload request\n"},
        {"/configs/", {bearer("s3")}, R"({"path":""})", 400, "invalid config reload request\n"},
        {"/configs",
         {bearer("s3")},
         std::string(70000, ' '),
         400,
         "invalid config reload request\n"},
        {"/configs",
         {bearer("s3")},
         R"({"path":"/etc/passwd"})",
         400,
         "config reload file is outside the runtime state directory\n"},
        {"/config%73",
         {bearer("s3")},
         R"({"path":")" + (state_ / "gone.yaml").string() + R"("})",
         400,
         "config reload file is unavailable\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target + " " + std::to_string(c.status));
        auto response = sendOnce(port(), {"PUT", c.target, c.headers, c.body});
        ASSERT_FALSE(response.failed) << response.error;
        EXPECT_EQ(response.status, c.status);
        EXPECT_EQ(response.body, c.text);
    }
    EXPECT_TRUE(core_->requests().empty());
    // A refused reload leaves no copy behind either.
    EXPECT_TRUE(std::filesystem::is_empty(coreDir_));
}

TEST_F(ControllerServerTest, OtherConfigRequestsAreTheCoresToAnswer) {
    auto get = sendOnce(port(), {"GET", "/configs", {}, std::nullopt});
    EXPECT_EQ(get.status, 200);
    auto patch =
        sendOnce(port(), {"PATCH", "/configs", {}, std::string(R"({"tun":{"enable":false}})")});
    EXPECT_EQ(patch.status, 200);
    auto deeper = sendOnce(port(), {"PUT", "/configs/geo", {}, std::string("{}")});
    EXPECT_EQ(deeper.status, 200);
    // The GET and the PATCH share this path, and index 1 is the PATCH because it was sent second.
    ASSERT_EQ(coreRequests("/configs").size(), 2u);
    EXPECT_EQ(coreRequests("/configs")[1].body, R"({"tun":{"enable":false}})");
    EXPECT_EQ(coreRequests("/configs/geo").size(), 1u);
}

TEST_F(ControllerServerTest, AnswersNotReadyWhileTheCoreIsAway) {
    start("127.0.0.1:" + std::to_string(testing::freeLoopbackPort()));
    auto response = sendOnce(port(), {"GET", "/version", {}, std::nullopt});
    EXPECT_EQ(response.status, 502);
    EXPECT_EQ(response.body, "TAVRINCore controller is not ready\n");
}

TEST_F(ControllerServerTest, ShutdownStopsListeningAndClosesIdleConnections) {
    testing::TestConnection idle(port());
    ASSERT_TRUE(idle.connected());
    // One finished request makes this a kept connection that is idle, the kind that could hold up
    // a shutdown that waits for clients to leave.
    ASSERT_EQ(idle.send({"GET", "/version", {}, std::nullopt}).status, 200);
    // The result is true only if the shutdown finished within the ten seconds, with the idle
    // client still connected.
    EXPECT_TRUE(server_->shutdown(std::chrono::seconds(10)));
    // The server object still exists after its shutdown, so port() can be asked for the address
    // that must now refuse connections.
    EXPECT_FALSE(testing::portAccepts(port()));
    auto after = idle.send({"GET", "/version", {}, std::nullopt});
    EXPECT_TRUE(after.failed);
}

TEST(ControllerServerStart, ReportsAnAddressInUse) {
    boost::asio::io_context context;
    // Port 0 makes the system pick a free port, and the acceptor keeps it bound and listening
    // until the end of the test, so the front is certain to find it taken.
    boost::asio::ip::tcp::acceptor holder(context, {boost::asio::ip::make_address("127.0.0.1"), 0});
    const auto held = holder.local_endpoint().port();
    ControllerFrontSettings settings;
    settings.listenAddress = "127.0.0.1:" + std::to_string(held);
    // No core has to run at this address, since the start fails when the front tries to listen.
    settings.coreControllerAddr = "127.0.0.1:1";
    auto server = ControllerServer::start(std::move(settings), nullptr);
    ASSERT_FALSE(server);
    EXPECT_EQ(server.error().localizedDescription,
              "listen tcp 127.0.0.1:" + std::to_string(held) + ": bind: address already in use");
}

}  // namespace
}  // namespace tavrin::service
