// The subscription download over the real HTTP client against a loopback server.
#include "TAVRINMacRoutingCore/common/Base64.hpp"
#include "TAVRINMacRoutingCore/ownnodes/OwnNodeImportCoordinator.hpp"
#include "platform/http/HTTPTestSupport.hpp"
#include "standins/common/GzipCompression.hpp"

#include <gtest/gtest.h>
#include <boost/asio.hpp>

namespace tavrin::platform {
namespace {

using namespace testing;
using standins::ServerFault;
using standins::StandinRequest;
using standins::StandinResponse;

// The boundary comes from the downloader's own constant, so the size cases below follow a change
// to it. The expected message spells out "2 MB" as text and would have to be edited by hand.
constexpr std::size_t kLimit = OwnNodeSubscriptionDownloader::maximumBytes;

// Declaration order matters here: the client's initialiser reads the port of `server`, so both
// servers have to be declared, and therefore started, before it. Destruction runs the other way
// round, so the client goes away while the servers still exist.
struct DownloadFixture : ::testing::Test {
    std::unique_ptr<standins::LoopbackHTTPServer> server = startServer();
    std::unique_ptr<standins::LoopbackHTTPServer> plain = startServer(false);
    // A lambda called on the spot builds the options, because they need one more entry before the
    // client is constructed. That entry maps a second host name to the same loopback port, so a
    // redirect between two hosts can be tested with one server and no DNS.
    HTTPClient client{[this] {
        auto options = optionsFor(*server);
        options.hostMap.push_back({"tavrin-b.test", 443, "127.0.0.1", server->port()});
        return options;
    }()};

    // The downloader sends through a plain function that holds a raw pointer to the fixture's
    // client, so it must not outlive the fixture. Tests that need a short wait pass their own
    // timeout.
    OwnNodeSubscriptionDownloader downloader(
        std::chrono::milliseconds timeout = OwnNodeSubscriptionDownloader::defaultTimeout) {
        HTTPClient* c = &client;
        return OwnNodeSubscriptionDownloader(
            [c](HTTPRequest request) { return c->send(std::move(request)); }, timeout);
    }

    // Runs a coroutine to its end on a private io_context and hands back its value. The flow has
    // to finish by returning a value, since the optional is read without a check; a flow expected
    // to throw needs its own loop, as in the cancellation test.
    template <class T>
    T run(boost::asio::awaitable<T> flow) {
        boost::asio::io_context io;
        std::optional<T> out;
        // Both captures are references into this frame, which stays alive because io.run() does
        // not return until the coroutine has finished.
        auto body = [&]() -> boost::asio::awaitable<void> {
            out.emplace(co_await std::move(flow));
        };
        boost::asio::co_spawn(io, body, boost::asio::detached);
        io.run();
        return std::move(*out);
    }

    // The handle is created here and nobody keeps it, so a fetch can end by success, error or
    // timeout but not by cancellation.
    Result<std::string> fetch(const std::string& url, const OwnNodeSubscriptionDownloader& d) {
        return run(d.download(url, CancellationHandle()));
    }
    Result<std::string> fetch(const std::string& url) { return fetch(url, downloader()); }
};

TEST_F(DownloadFixture, EachFormatBecomesARecord) {
    // Two links on separate lines, used once as they are and once more as a whole in base64. The
    // ss link carries its method and password in base64 of its own, so the last body is encoded
    // twice in that place.
    const std::string links = "trojan://pw@t.example:443#A\nss://" +
                              base64::encode("aes-256-gcm:p") + "@s.example:8388#B\n";
    const std::vector<std::pair<std::string, std::string>> bodies = {
        {"/wg",
         "[Interface]\nPrivateKey=k\nAddress=10.0.0.2/32\n[Peer]\nPublicKey=K\n"
         "Endpoint=w.example:51820\n"},
        {"/clash", "proxies:\n  - {name: a, type: trojan, server: t, port: 443, password: p}\n"},
        {"/json", R"({"outbounds":[{"protocol":"trojan","settings":{"servers":[)"
                  R"({"address":"t","port":443,"password":"p"}]}}]})"},
        {"/links", links},
        {"/base64", base64::encode(links)},
    };
    for (const auto& [path, body] : bodies) {
        server->route("GET", path,
                      [body](const StandinRequest&) { return StandinResponse::text(200, body); });
    }
    for (const auto& [path, body] : bodies) {
        const auto d = downloader();
        const auto url = "https://tavrin-a.test" + path;
        // The address is padded with a space and a newline, while name and source are compared
        // with the bare URL. The import therefore has to trim its input before it downloads and
        // stores it.
        auto record =
            run(loadOwnNodeImport(OwnNodeSourceType::subscription, " " + url + "\n", "", d, {}));
        ASSERT_TRUE(record) << path << ": " << record.error().localizedDescription;
        EXPECT_EQ(record->name, url);
        EXPECT_EQ(record->source, url);
        EXPECT_FALSE(record->nodes.empty()) << path;
    }
    server->route("GET", "/empty",
                  [](const StandinRequest&) { return StandinResponse::text(200, ""); });
    // An empty body with status 200 is a successful download. The failure has to come from the
    // parsing step, which is why the expected text speaks of nodes and not of HTTP.
    const auto d = downloader();
    auto empty = run(loadOwnNodeImport(OwnNodeSourceType::subscription,
                                       "https://tavrin-a.test/empty", "", d, {}));
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error().localizedDescription,
              "No supported WireGuard, V2Ray, or Shadowsocks nodes were found");
}

TEST_F(DownloadFixture, StatusSizeAndEncodingFailures) {
    // The limit is inclusive: exactly kLimit bytes are accepted and kLimit + 1 are refused.
    server->route("GET", "/exact", [](const StandinRequest&) {
        return StandinResponse::text(200, std::string(kLimit, 'a'));
    });
    server->route("GET", "/over", [](const StandinRequest&) {
        return StandinResponse::text(200, std::string(kLimit + 1, 'a'));
    });
    // A run of one repeated letter compresses to a small fraction of the limit, so a check of the
    // transferred bytes alone would let it through. The size error can only come from counting the
    // decoded bytes.
    server->route("GET", "/gzip-over", [](const StandinRequest&) {
        auto r = StandinResponse::text(200, standins::gzipCompress(std::string(kLimit + 1, 'a')));
        r.headers.emplace_back("Content-Encoding", "gzip");
        return r;
    });
    // The byte E9 is a whole letter in Latin-1, but in UTF-8 it opens a three-byte sequence. Here
    // the text ends right after it, so the body cannot be valid UTF-8.
    server->route("GET", "/latin1",
                  [](const StandinRequest&) { return StandinResponse::text(200, "caf\xE9"); });
    server->route("GET", "/to-https", [](const StandinRequest&) {
        return StandinResponse::redirect(302, "https://tavrin-b.test/exact");
    });
    server->route("GET", "/to-http", [this](const StandinRequest&) {
        return StandinResponse::redirect(302, plain->baseURL() + "/exact");
    });
    // The plain server really answers this path with 200. If the redirect were followed, the fetch
    // would succeed and the test would fail, so a missing route cannot hide the mistake.
    plain->route("GET", "/exact",
                 [](const StandinRequest&) { return StandinResponse::text(200, "plain"); });

    // The upper-case scheme shows that the check for HTTP or HTTPS ignores case.
    const auto exact = fetch("HTTPS://tavrin-a.test/exact");
    ASSERT_TRUE(exact) << exact.error().localizedDescription;
    EXPECT_EQ(exact->size(), kLimit);
    EXPECT_TRUE(fetch("https://tavrin-a.test/to-https"));
    EXPECT_FALSE(fetch("https://tavrin-a.test/to-http"));  // never down to plain http

    struct Case {
        std::string url;
        std::string text;
    };
    // The last two rows share one message: a foreign scheme and an address with no scheme at all
    // are refused alike.
    for (const auto& c : std::vector<Case>{
             {"https://tavrin-a.test/missing", "Subscription request failed with HTTP 404"},
             {"https://tavrin-a.test/over", "Subscription is larger than 2 MB"},
             {"https://tavrin-a.test/gzip-over", "Subscription is larger than 2 MB"},
             {"https://tavrin-a.test/latin1", "Subscription is not valid UTF-8"},
             {"ftp://tavrin-a.test/x", "Subscription URL must use HTTP or HTTPS"},
             {"tavrin-a.test/x", "Subscription URL must use HTTP or HTTPS"},
         }) {
        const auto result = fetch(c.url);
        ASSERT_FALSE(result) << c.url;
        EXPECT_EQ(result.error().localizedDescription, c.text) << c.url;
    }
}

TEST_F(DownloadFixture, APartialOrStalledBodyIsAnError) {
    // The first line is a complete link, so a body cut off after it could still be imported as a
    // shorter list. This is why a partial transfer has to be reported as an error.
    server->route("GET", "/body", [](const StandinRequest&) {
        return StandinResponse::text(200, "trojan://pw@t.example:443\n" + std::string(4096, '#'));
    });
    server->setFault(ServerFault::closeMidBody);
    const auto partial = fetch("https://tavrin-a.test/body");
    ASSERT_FALSE(partial);
    // The domain tells a transport failure from the downloader's own complaints about status, size
    // or encoding.
    EXPECT_EQ(partial.error().domain, "URL");

    // The new fault replaces the previous one, while the route stays registered. The short timeout
    // below ends the wait after half a second instead of the default.
    server->setFault(ServerFault::hang);
    const auto stalled =
        fetch("https://tavrin-a.test/body", downloader(std::chrono::milliseconds(500)));
    ASSERT_FALSE(stalled);
    // kindOf is given a Result, so the error is wrapped in one again before its kind is read.
    EXPECT_EQ(kindOf(Result<HTTPResponse>(stalled.error())), URLErrorKind::timedOut);
}

TEST_F(DownloadFixture, CancellationStopsTheTransfer) {
    server->setFault(ServerFault::hang);
    CancellationHandle handle;
    boost::asio::io_context io;
    bool cancelled = false;
    const auto d = downloader();
    // Cancellation arrives as an exception, not as a failed Result, so the flow catches it and
    // leaves a flag. The run() helper does not fit, because the timer has to share the io_context
    // with the download.
    auto body = [&]() -> boost::asio::awaitable<void> {
        try {
            (void)co_await d.download("https://tavrin-a.test/x", handle);
        } catch (const CancellationError&) {
            cancelled = true;
        }
    };
    boost::asio::co_spawn(io, body, boost::asio::detached);
    boost::asio::steady_timer timer(io, std::chrono::milliseconds(200));
    // The callback runs on the same thread as the download, 200 ms after the timer is set, when
    // the request is already waiting on the hanging server.
    timer.async_wait([&](auto) { handle.cancel(); });
    // Returns once both the timer and the coroutine are done. If the download ended in another
    // way, the flag would stay false.
    io.run();
    EXPECT_TRUE(cancelled);
}

}  // namespace
}  // namespace tavrin::platform
