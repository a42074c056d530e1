/*
 * Runs HTTPClient against loopback servers and proxies and checks the answers, the error kinds,
 * and the threads and contexts on which completions arrive. The fixture starts a TLS server whose
 * routes and faults each test adjusts, and options() builds a client configuration through which
 * tavrin-a.test reaches that server. Tests that need just a result call perform(), while those
 * about cancellation, racing and lifetime drive an io_context of their own. The server logs the
 * requests it receives, so a test can check what went over the wire or that nothing did. Proxy
 * tests set their environment variables before they build the client.
 */
#include "platform/http/HTTPClient.hpp"

#include "platform/http/HTTPTestSupport.hpp"
#include "standins/common/GzipCompression.hpp"
#include "standins/common/LoopbackConnectProxy.hpp"

#include <gtest/gtest.h>
#include <zlib.h>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include <algorithm>
#include <future>
#include <thread>

namespace tavrin::platform {
namespace {

namespace asio = boost::asio;
using namespace testing;
using standins::LoopbackHTTPServer;
using standins::ServerFault;
using standins::StandinRequest;
using standins::StandinResponse;

// GoogleTest builds a new fixture object for each test, so faults, added routes and the request
// log of one test do not reach the next.
class HTTPClientTest : public ::testing::Test {
protected:
    void SetUp() override {
        server = startServer();
        server->route("GET", "/hello", [](const StandinRequest&) {
            auto r = StandinResponse::text(200, "hello");
            // Two values under names that differ in case: the first test checks that lookup
            // ignores case and still returns both, in the order sent.
            r.headers.emplace_back("Set-Cookie", "a=1");
            r.headers.emplace_back("set-cookie", "b=2");
            return r;
        });
        // Takes any method and answers with the method, a space and the body, so a POST of "x"
        // gives "POST x" and a request without a body gives the method and a trailing space.
        server->route("*", "/echo", [](const StandinRequest& r) {
            return StandinResponse::text(200, r.method + " " + r.body);
        });
    }

    // Needs the server to be running, so call it after SetUp(). With trust false the client does
    // not accept the test authority, and a TLS request to the server fails as untrusted unless the
    // test supplies the root in another way.
    HTTPClient::Options options(bool trust = true) const { return optionsFor(*server, trust); }

    // Outlives the clients that are local to a test body, because the fixture is destroyed after
    // the body returns.
    std::unique_ptr<LoopbackHTTPServer> server;
};

TEST_F(HTTPClientTest, GetsThroughTheHostMapAndResumesOnTheAwaitersThread) {
    HTTPClient client(options());
    asio::io_context io;
    std::optional<Result<HTTPResponse>> out;
    std::thread::id resumedOn;
    auto body = [&]() -> asio::awaitable<void> {
        out.emplace(co_await client.send(get("https://tavrin-a.test/hello")));
        // The coroutine runs inside io.run() on the test's thread. Seeing that same thread here
        // shows that the completion came back through the awaiter's executor and did not continue
        // on the client's network thread.
        resumedOn = std::this_thread::get_id();
    };
    asio::co_spawn(io, body, asio::detached);
    io.run();

    // An empty optional means the coroutine never got its answer, which is a different failure
    // from an answer that holds an error.
    ASSERT_TRUE(out && out->ok()) << (out ? out->error().localizedDescription : "");
    const auto& response = out->value();
    EXPECT_EQ(resumedOn, std::this_thread::get_id());
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.body, "hello");
    // The response reports the URL as asked for, not the loopback address that the host map put in
    // its place.
    EXPECT_EQ(response.url, "https://tavrin-a.test/hello");
    EXPECT_EQ(response.headers.value("content-TYPE"), "text/plain; charset=utf-8");
    EXPECT_EQ(response.headers.values("SET-COOKIE"), (std::vector<std::string>{"a=1", "b=2"}));
    // Checked without waiting, so the client must have dropped the transfer by the time its
    // awaiter has resumed.
    EXPECT_EQ(client.activeTransferCount(), 0u);
}

TEST_F(HTTPClientTest, SendsMethodsHeadersAndBodies) {
    struct Case {
        const char* method;
        std::optional<std::string> body;
    };
    // nullopt means no body, while "" is a body of length zero: the latter must still send its
    // Content-Type and a Content-Length of 0. The 200000-byte body is there for the Expect check
    // below.
    const Case cases[] = {
        {"GET", std::nullopt},
        {"POST", R"({"a":1})"},
        {"POST", ""},
        {"PUT", R"({"b":[1,2]})"},
        {"DELETE", std::nullopt},
        {"PATCH", "x"},
        {"POST", std::string(200000, 'z')},
    };
    HTTPClient client(options());
    for (const auto& c : cases) {
        auto request = get("https://tavrin-a.test/echo");
        request.method = c.method;
        request.body = c.body;
        request.headers.add("Accept", "application/json");
        // libcurl reads a header line with nothing after the colon as a wish to drop that header,
        // so sending an empty value takes a form of its own.
        request.headers.add("Accept-Language", "");
        request.headers.add("X-Device-Id", "device-1");
        if (c.body) request.headers.add("Content-Type", "application/json");
        const auto result = perform(client, request);
        ASSERT_TRUE(result.ok()) << c.method << ": " << result.error().localizedDescription;
        EXPECT_EQ(result->body, std::string(c.method) + " " + c.body.value_or(""));

        // perform() has returned and the requests go out one after another, so the last one logged
        // is the one just made.
        const auto seen = server->requests().back();
        EXPECT_EQ(seen.method, c.method);
        EXPECT_EQ(seen.header("Accept"), "application/json");
        EXPECT_EQ(seen.header("Accept-Language"), "") << "an empty header is still sent";
        EXPECT_EQ(seen.header("X-Device-Id"), "device-1");
        // The name from the URL, although the connection itself goes to a loopback address and
        // another port.
        EXPECT_EQ(seen.header("Host"), "tavrin-a.test");
        // libcurl can add "Expect: 100-continue" to a large upload by itself and then hold the
        // body back for the server's go-ahead.
        EXPECT_FALSE(seen.header("Expect").has_value());
        if (c.body) {
            EXPECT_EQ(seen.header("Content-Type"), "application/json");
            EXPECT_EQ(seen.header("Content-Length"), std::to_string(c.body->size()));
        }
    }
}

TEST_F(HTTPClientTest, AServerErrorIsAnAnswerNotAFailure) {
    server->setFault(ServerFault::serverError);
    HTTPClient client(options());
    const auto result = perform(client, get("https://tavrin-a.test/hello"));
    // ok() says only that an HTTP answer arrived. Callers that care about success have to look at
    // the status as well.
    ASSERT_TRUE(result.ok());
    EXPECT_EQ(result->status, 503);
}

TEST_F(HTTPClientTest, FailuresArriveAsURLErrorKindsWithWhetherTheRequestWentOut) {
    struct Case {
        const char* name;
        ServerFault fault;
        bool trust;
        URLErrorKind kind;
        // Whether the request had left the client when the failure came. The cases that end before
        // the TLS handshake is complete expect false, and those where the server fails after
        // taking the request expect true.
        bool sent;
    };
    const Case cases[] = {
        {"untrusted certificate", ServerFault::none, false,
         URLErrorKind::serverCertificateUntrusted, false},
        {"refused", ServerFault::refuse, true, URLErrorKind::cannotConnect, false},
        {"no TLS answer", ServerFault::hangBeforeHandshake, true, URLErrorKind::timedOut, false},
        {"no HTTP answer", ServerFault::hang, true, URLErrorKind::timedOut, true},
        {"garbage", ServerFault::garbage, true, URLErrorKind::badServerResponse, true},
        {"closed mid-body", ServerFault::closeMidBody, true, URLErrorKind::networkConnectionLost,
         true},
    };
    for (const auto& c : cases) {
        server->setFault(c.fault);
        // A new client for each case: a connection kept from the case before would skip the
        // connect and the handshake, which are the steps some of these faults act on.
        HTTPClient client(options(c.trust));
        auto request = get("https://tavrin-a.test/hello");
        // A short idle limit only where the server goes silent; elsewhere a loaded machine
        // must not turn the fault into a time-out.
        const bool silent = c.kind == URLErrorKind::timedOut;
        request.idleTimeout = silent ? std::chrono::seconds(1) : std::chrono::seconds(60);
        const auto result = perform(client, request);
        ASSERT_FALSE(result.ok()) << c.name;
        EXPECT_EQ(result.error().domain, "URL") << c.name;
        EXPECT_EQ(kindOf(result), c.kind) << c.name << ": " << result.error().localizedDescription;
        EXPECT_EQ(requestWasSent(result.error()), c.sent) << c.name;
        // The error carries the failing URL under this key, again as the caller wrote it.
        EXPECT_EQ(result.error().userInfoText(failingURLKey), "https://tavrin-a.test/hello");
    }
}

TEST_F(HTTPClientTest, PlainHTTPFailuresToo) {
    auto plain = startServer(false);
    plain->setFault(ServerFault::garbage);
    // Default options are enough here, since baseURL() already names the loopback server and plain
    // HTTP needs no roots.
    HTTPClient client;
    const auto result = perform(client, get(plain->baseURL() + "/x"));
    EXPECT_EQ(kindOf(result), URLErrorKind::badServerResponse);
    plain->setFault(ServerFault::refuse);
    EXPECT_EQ(kindOf(perform(client, get(plain->baseURL() + "/x"))), URLErrorKind::cannotConnect);
}

TEST_F(HTTPClientTest, RejectsURLsItCannotSend) {
    HTTPClient client(options());
    // Text that does not parse as a URL and a well-formed URL with a scheme the client does not
    // speak are told apart by kind.
    EXPECT_EQ(kindOf(perform(client, get("not a url"))), URLErrorKind::badURL);
    EXPECT_EQ(kindOf(perform(client, get("ftp://tavrin-a.test/file"))),
              URLErrorKind::unsupportedURL);
    EXPECT_TRUE(server->requests().empty());
}

TEST_F(HTTPClientTest, LimitsTheBodySize) {
    server->route("GET", "/big", [](const StandinRequest&) {
        return StandinResponse::text(200, std::string(100000, 'b'));
    });
    HTTPClient client(options());
    auto request = get("https://tavrin-a.test/big");
    request.maxBodySize = 1000;
    EXPECT_EQ(kindOf(perform(client, request)), URLErrorKind::dataLengthExceedsMaximum);
    // The limit is inclusive: a body of exactly 100000 bytes passes with a limit of 100000, while
    // the same body failed above with a limit of 1000.
    request.maxBodySize = 100000;
    EXPECT_TRUE(perform(client, request).ok());
}

// The stand-ins' bomb is put together from copies of one compressed chunk: it must still be a
// gzip member whose contents, checksum and length agree.
TEST(GzipBombTest, DecodesToExactlyTheBytesAsked) {
    constexpr std::size_t mib = 1024 * 1024;
    // The sizes cover an empty body, a single byte, a whole mebibyte, one byte more, and several
    // mebibytes with a remainder (5 * 1048576 + 3 = 5242883), so that joins and leftovers are both
    // decoded.
    for (const std::size_t size : {std::size_t{0}, std::size_t{1}, mib, mib + 1, 5 * mib + 3}) {
        const std::string bomb = standins::gzipOfRepeatedByte(size, 'z');
        z_stream stream{};
        // 15 selects the largest window, and adding 16 makes zlib expect a gzip header and trailer
        // instead of its own wrapper.
        ASSERT_EQ(inflateInit2(&stream, 15 + 16), Z_OK);
        // The cast only satisfies zlib's non-const pointer type; inflate() reads the input and
        // does not write to it.
        stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bomb.data()));
        stream.avail_in = static_cast<uInt>(bomb.size());
        std::size_t decoded = 0;
        bool onlyFill = true;
        int status = Z_OK;
        char buffer[64 * 1024];
        // Goes on while inflate() reports Z_OK. Input that is cut short cannot loop forever: once
        // no progress is possible inflate() returns Z_BUF_ERROR, and the status check below fails.
        while (status == Z_OK) {
            stream.next_out = reinterpret_cast<Bytef*>(buffer);
            stream.avail_out = sizeof buffer;
            status = inflate(&stream, Z_NO_FLUSH);
            // The part of the buffer filled by this call. For size 0 it is 0, so all_of sees an
            // empty range, onlyFill stays true and decoded stays 0.
            const std::size_t got = sizeof buffer - stream.avail_out;
            onlyFill =
                onlyFill && std::all_of(buffer, buffer + got, [](char c) { return c == 'z'; });
            decoded += got;
        }
        inflateEnd(&stream);
        // Z_STREAM_END only after the trailer's checksum and length matched.
        EXPECT_EQ(status, Z_STREAM_END) << size;
        // Nothing may follow the first member. Bytes left over would mean a second member or stray
        // data after the trailer.
        EXPECT_EQ(stream.avail_in, 0u) << size;
        EXPECT_EQ(decoded, size);
        EXPECT_TRUE(onlyFill) << size;
    }
}

// The limit counts decoded bytes: a small gzip answer that decodes to a gibibyte ends at the
// limit, not after the whole of it is held.
TEST_F(HTTPClientTest, LimitsTheDecodedSizeOfACompressedBody) {
    const std::string bomb = standins::gzipOfRepeatedByte(std::size_t{1} << 30);
    // Deflate shrinks data by at most about 1032 to 1, so a gibibyte still takes roughly one
    // million bytes. The bound of 2 MiB confirms that the answer on the wire is small compared
    // with what it decodes to.
    ASSERT_LT(bomb.size(), std::size_t{2} << 20);
    // The handler refers to the local string instead of copying it, so requests to this route have
    // to finish before the test body returns.
    server->route("GET", "/bomb", [&](const StandinRequest&) {
        auto r = StandinResponse::text(200, bomb);
        r.headers.emplace_back("Content-Encoding", "gzip");
        return r;
    });
    HTTPClient client(options());
    auto request = get("https://tavrin-a.test/bomb");
    // 1048576 bytes, a 1024th of the decoded size.
    request.maxBodySize = 1 << 20;
    const auto result = perform(client, request);
    EXPECT_EQ(kindOf(result), URLErrorKind::dataLengthExceedsMaximum)
        << (result ? "answered" : result.error().localizedDescription);
}

TEST_F(HTTPClientTest, AcceptsAndDecodesCompressedAnswers) {
    const std::string original(50000, 'q');
    server->route("GET", "/gzip", [&](const StandinRequest&) {
        auto r = StandinResponse::text(200, standins::gzipCompress(original));
        r.headers.emplace_back("Content-Encoding", "gzip");
        return r;
    });
    server->route("GET", "/bad-gzip", [](const StandinRequest&) {
        auto r = StandinResponse::text(200, "this is not gzip at all");
        r.headers.emplace_back("Content-Encoding", "gzip");
        return r;
    });
    HTTPClient client(options());
    const auto result = perform(client, get("https://tavrin-a.test/gzip"));
    ASSERT_TRUE(result.ok()) << result.error().localizedDescription;
    // The caller gets the decoded bytes and never has to look at Content-Encoding.
    EXPECT_EQ(result->body, original);
    // The test did not set this header: the client offers gzip by itself.
    const auto acceptEncoding = server->requests().back().header("Accept-Encoding");
    ASSERT_TRUE(acceptEncoding);
    EXPECT_NE(acceptEncoding->find("gzip"), std::string::npos);

    // The header promises gzip but the bytes are plain text. The client has to report that and not
    // pass the raw bytes on as an answer.
    EXPECT_EQ(kindOf(perform(client, get("https://tavrin-a.test/bad-gzip"))),
              URLErrorKind::cannotDecodeContentData);
}

class HTTPClientRedirectTest : public HTTPClientTest {
protected:
    void SetUp() override {
        // Has to come first, because the base creates the server that the route is added to.
        HTTPClientTest::SetUp();
        // /chain/N redirects N times before answering.
        server->route("GET", "/chain/*", [](const StandinRequest& r) {
            // Takes the number after the prefix, so "/chain/10" gives 10. std::stoi throws when
            // the rest is not a number, so tests must ask for numeric paths.
            const int left = std::stoi(r.path.substr(std::string("/chain/").size()));
            if (left == 0) return StandinResponse::text(200, "end");
            // The target is absolute and keeps the test host name, so each hop goes through the
            // host map again: /chain/3 leads to /chain/2, and /chain/0 answers.
            return StandinResponse::redirect(
                302, "https://tavrin-a.test/chain/" + std::to_string(left - 1));
        });
    }
};

TEST_F(HTTPClientRedirectTest, FollowsHttpsRedirectsUpToTen) {
    HTTPClient client(options());
    // Ten redirects are followed, from /chain/10 down to /chain/0, which makes eleven requests.
    // /chain/11 needs one redirect more and fails.
    const auto ten = perform(client, get("https://tavrin-a.test/chain/10"));
    ASSERT_TRUE(ten.ok()) << ten.error().localizedDescription;
    EXPECT_EQ(ten->body, "end");
    // After redirects the response carries the URL that finally answered, not the one requested.
    EXPECT_EQ(ten->url, "https://tavrin-a.test/chain/0");

    EXPECT_EQ(kindOf(perform(client, get("https://tavrin-a.test/chain/11"))),
              URLErrorKind::tooManyRedirects);
}

TEST_F(HTTPClientRedirectTest, ACallerCanRefuseRedirects) {
    HTTPClient client(options());
    auto request = get("https://tavrin-a.test/chain/1");
    request.followRedirects = false;
    const auto result = perform(client, request);
    ASSERT_TRUE(result.ok());
    // With redirects refused, the 302 is an ordinary answer, and its Location header is left for
    // the caller to act on.
    EXPECT_EQ(result->status, 302);
    EXPECT_EQ(result->headers.value("Location"), "https://tavrin-a.test/chain/0");
    // A single logged request proves that the target was not fetched behind the caller's back.
    EXPECT_EQ(server->requests().size(), 1u);
}

TEST_F(HTTPClientRedirectTest, RefusesRedirectsToPlainHTTP) {
    auto plain = startServer(false);
    plain->route("GET", "/target", [](const StandinRequest&) {
        return StandinResponse::text(200, "should not be reached");
    });
    server->route("GET", "/to-http", [&](const StandinRequest&) {
        return StandinResponse::redirect(302, plain->baseURL() + "/target");
    });
    HTTPClient client(options());
    const auto result = perform(client, get("https://tavrin-a.test/to-http"));
    EXPECT_EQ(kindOf(result), URLErrorKind::unsupportedURL)
        << (result.ok() ? result->body : result.error().localizedDescription);
    // The redirect was turned down before any request reached the plain server, so nothing was
    // sent in the clear.
    EXPECT_TRUE(plain->requests().empty());

    // Plain HTTP may not redirect to plain HTTP either.
    plain->route("GET", "/start", [&](const StandinRequest&) {
        return StandinResponse::redirect(301, plain->baseURL() + "/target");
    });
    EXPECT_EQ(kindOf(perform(client, get(plain->baseURL() + "/start"))),
              URLErrorKind::unsupportedURL);
    // This one request is /start itself; /target was never asked for.
    EXPECT_EQ(plain->requests().size(), 1u);
}

TEST_F(HTTPClientTest, CancellationRemovesTheTransferAtOnce) {
    server->setFault(ServerFault::hang);
    HTTPClient client(options());
    asio::io_context io;
    asio::cancellation_signal signal;
    std::optional<Result<HTTPResponse>> out;

    auto transfer = [&]() -> asio::awaitable<void> {
        // The default idle limit is a minute: only cancellation can end this soon.
        out.emplace(co_await client.send(get("https://tavrin-a.test/hello")));
    };
    // The slot is bound to the completion token, so emitting the signal cancels the spawned
    // coroutine and, through it, the send it is awaiting.
    asio::co_spawn(io, transfer, asio::bind_cancellation_slot(signal.slot(), asio::detached));
    auto canceller = [&]() -> asio::awaitable<void> {
        asio::steady_timer timer(io);
        // Waits until the server has the request. Cancelling earlier could stop the transfer
        // before anything was sent, and the requestWasSent check below would no longer hold.
        // Awaiting a timer between the checks gives the transfer its turn on this single-threaded
        // context.
        while (server->requests().empty()) {
            timer.expires_after(std::chrono::milliseconds(10));
            co_await timer.async_wait(asio::use_awaitable);
        }
        // Coroutines started by co_spawn react to terminal cancellation by default, so a weaker
        // type would not get through.
        signal.emit(asio::cancellation_type::terminal);
    };
    asio::co_spawn(io, canceller, asio::detached);
    io.run();

    // Cancellation arrives as a Result like any other failure. An exception out of send() would
    // have left this empty.
    ASSERT_TRUE(out);
    EXPECT_EQ(kindOf(*out), URLErrorKind::cancelled);
    EXPECT_EQ(requestWasSent(out->error()), true);
    EXPECT_EQ(client.activeTransferCount(), 0u);
    // The server notices the closed connection on its own time, so this polls instead of checking
    // once.
    EXPECT_TRUE(LoopbackHTTPServer::waitUntil([&] { return server->openConnections() == 0; }))
        << "the connection of a cancelled transfer is closed";
}

TEST_F(HTTPClientTest, LosingARaceCancelsTheTransfer) {
    using namespace asio::experimental::awaitable_operators;
    server->setFault(ServerFault::hang);
    HTTPClient client(options());
    asio::io_context io;
    bool timerWon = false;
    auto race = [&]() -> asio::awaitable<void> {
        asio::steady_timer timer(io, std::chrono::milliseconds(200));
        // The || operator starts both operations, cancels the one that loses and resumes only
        // after both have ended. The hanging server never answers, so the timer wins after 200 ms,
        // and io.run() can return only if the cancelled send really completes.
        auto outcome = co_await (client.send(get("https://tavrin-a.test/hello")) ||
                                 timer.async_wait(asio::use_awaitable));
        // The outcome is a variant in operand order: index 0 is the send and index 1 the timer.
        timerWon = outcome.index() == 1;
    };
    asio::co_spawn(io, race, asio::detached);
    io.run();
    EXPECT_TRUE(timerWon);
    EXPECT_EQ(client.activeTransferCount(), 0u);
    EXPECT_TRUE(LoopbackHTTPServer::waitUntil([&] { return server->openConnections() == 0; }));
}

TEST_F(HTTPClientTest, DestroyingTheClientCompletesOpenTransfers) {
    server->setFault(ServerFault::hang);
    asio::io_context io;
    // Declared outside the block because the coroutine fills it in after the client is gone.
    std::optional<Result<HTTPResponse>> out;
    {
        HTTPClient client(options());
        auto transfer = [&]() -> asio::awaitable<void> {
            out.emplace(co_await client.send(get("https://tavrin-a.test/hello")));
        };
        asio::co_spawn(io, transfer, asio::detached);
        while (server->requests().empty()) io.run_for(std::chrono::milliseconds(10));
    }
    // The client has been destroyed with its transfer still open. The coroutine is still
    // suspended, and this run delivers the cancelled result that lets it finish.
    io.run();
    ASSERT_TRUE(out);
    EXPECT_EQ(kindOf(*out), URLErrorKind::cancelled);
}

// An actor that ends while a flow waits on a transfer (a session quitting with requests out):
// the flow goes with the actor's context, and the answer that comes later finds nothing to
// resume and no context to post to.
TEST_F(HTTPClientTest, AFlowWaitingOnATransferGoesWithItsEndedContext) {
    server->route("GET", "/slow", [](const StandinRequest&) {
        auto r = StandinResponse::text(200, "late");
        // Long enough for the context to be ended while the answer is still on its way.
        r.delay = std::chrono::milliseconds(300);
        return r;
    });
    // An io_context ended as the model's actor ends it, before it is destroyed.
    struct EndableContext : asio::io_context {
        // shutdown() is a protected member of Asio's execution_context, hence the derived type. It
        // destroys the handlers still waiting without calling them, and that is how a suspended
        // flow is released.
        void end() { shutdown(); }
    };
    HTTPClient client(options());
    // An awaiting coroutine's frame, and a plain callback bound to the context.
    for (const bool coroutine : {true, false}) {
        SCOPED_TRACE(coroutine ? "coroutine" : "callback");
        // Both rounds use the same server, so a new request shows as growth over this count and
        // not as a non-empty log.
        const auto requestsBefore = server->requests().size();
        // The flags are shared because a late completion could still touch them after the
        // context's block has ended, and atomic because that may happen on the network thread.
        auto flowGone = std::make_shared<std::atomic<bool>>(false);
        auto resumed = std::make_shared<std::atomic<bool>>(false);
        {
            EndableContext io;
            // Marks the flow's end: the last copy of its state going.
            struct Mark {
                explicit Mark(std::shared_ptr<std::atomic<bool>> g) : gone(std::move(g)) {}
                ~Mark() { *gone = true; }
                std::shared_ptr<std::atomic<bool>> gone;
            };
            auto mark = std::make_shared<Mark>(flowGone);
            if (coroutine) {
                // What the flow needs is passed as parameters, which are copied into the coroutine
                // frame. Lambda captures would stay in the closure object, which is gone once this
                // branch ends while the coroutine is still suspended. The held parameter ties the
                // Mark to the frame's lifetime.
                auto flow = [](HTTPClient& http, [[maybe_unused]] std::shared_ptr<Mark> held,
                               std::shared_ptr<std::atomic<bool>> out) -> asio::awaitable<void> {
                    (void)co_await http.send(get("https://tavrin-a.test/slow"));
                    *out = true;
                };
                asio::co_spawn(io, flow(client, mark, resumed), asio::detached);
            } else {
                // Here the handler itself holds the Mark. Binding it to io means its completion
                // would have to be posted to a context that has ended by the time the answer
                // comes.
                client.asyncSend(get("https://tavrin-a.test/slow"),
                                 asio::bind_executor(io, [mark, resumed](Result<HTTPResponse>) {
                                     *resumed = true;
                                 }));
            }
            // The test gives up its own reference, so that from here on only the waiting flow
            // keeps the Mark alive. Otherwise flowGone could not turn true below.
            mark.reset();
            // Ends once the request is at the server, so a transfer is truly open when the context
            // ends. For the coroutine, run_for() is also what starts the flow.
            while (server->requests().size() == requestsBefore)
                io.run_for(std::chrono::milliseconds(10));
            io.end();
            // Checked while io still exists, so it is end() and not the destructor that must have
            // released the flow.
            EXPECT_TRUE(*flowGone) << "the waiting flow outlived its context's end";
        }
        // Lets the late answer arrive first. Reading resumed before the transfer is over would
        // pass without proving anything.
        EXPECT_TRUE(
            LoopbackHTTPServer::waitUntil([&] { return client.activeTransferCount() == 0; }));
        EXPECT_FALSE(*resumed);
    }
}

TEST_F(HTTPClientTest, RunsFiftyTransfersAtOnceOnItsOneNetworkThread) {
    constexpr std::size_t count = 50;
    // The server withholds its answers until 50 requests are waiting together, so a client that
    // runs fewer at a time cannot get them through.
    server->holdAnswersUntilWaiting(count);
    HTTPClient client(options());
    asio::io_context io;
    // A plain counter is enough, since the coroutines all resume on the thread inside io.run().
    std::size_t succeeded = 0;
    for (std::size_t i = 0; i < count; ++i) {
        // i is captured by value because the coroutines first run in io.run(), after the loop and
        // its variable are gone.
        auto transfer = [&, i]() -> asio::awaitable<void> {
            auto request = get("https://tavrin-a.test/echo");
            request.method = "POST";
            request.body = std::to_string(i);
            const auto result = co_await client.send(std::move(request));
            // Comparing the body as well catches answers that went to the wrong transfer: number 7
            // must get "POST 7".
            if (result.ok() && result->body == "POST " + std::to_string(i)) ++succeeded;
        };
        asio::co_spawn(io, transfer, asio::detached);
    }
    io.run();
    EXPECT_EQ(succeeded, count);
    EXPECT_EQ(server->mostRequestsAtOnce(), count);
}

// A caller that blocks on a plain callback (the runtime's controller requests) is woken by the
// network thread itself, with no pool thread between them.
TEST_F(HTTPClientTest, APlainCallbackRunsOnTheNetworkThread) {
    HTTPClient client(options());
    std::vector<std::thread::id> threads;
    for (int i = 0; i < 6; ++i) {
        std::promise<std::pair<bool, std::thread::id>> promise;
        // The handler has no executor bound to it, so the client calls it directly. Referring to
        // the local promise works because get() below blocks until the handler has set its value.
        auto done = [&promise](Result<HTTPResponse> result) {
            promise.set_value({result.ok() && result->body == "hello", std::this_thread::get_id()});
        };
        client.asyncSend(get("https://tavrin-a.test/hello"), std::move(done));
        const auto [ok, thread] = promise.get_future().get();
        EXPECT_TRUE(ok);
        threads.push_back(thread);
    }
    EXPECT_NE(threads.front(), std::this_thread::get_id());
    // Six requests in a row report the same thread, which completions handed out to a pool would
    // be unlikely to do.
    for (const auto& thread : threads) EXPECT_EQ(thread, threads.front());
}

TEST_F(HTTPClientTest, ChecksThatARangeAnswerIsAResume) {
    const std::string file = "0123456789abcdefghij";
    server->route("GET", "/ranged", [&](const StandinRequest& r) {
        const auto range = r.header("Range");
        // rfind with position 0 is a prefix test. Without a byte range the server answers 200 with
        // the whole file.
        if (!range || range->rfind("bytes=", 0) != 0) return StandinResponse::text(200, file);
        // For "bytes=10-" the substring is "10-", and std::stoul stops at the dash, giving 10. The
        // answer is then "abcdefghij" with "bytes 10-19/20".
        const auto first = std::stoul(range->substr(6));
        auto answer = StandinResponse::text(206, file.substr(first));
        answer.headers.emplace_back("Content-Range", "bytes " + std::to_string(first) + "-" +
                                                         std::to_string(file.size() - 1) + "/" +
                                                         std::to_string(file.size()));
        return answer;
    });
    server->route("GET", "/whole",
                  [&](const StandinRequest&) { return StandinResponse::text(200, file); });
    HTTPClient client(options());
    const ByteRange from10{10, std::nullopt};

    auto request = get("https://tavrin-a.test/ranged");
    request.range = from10;
    const auto resumed = perform(client, request);
    ASSERT_TRUE(resumed.ok());
    EXPECT_EQ(server->requests().back().header("Range"), "bytes=10-");
    EXPECT_EQ(resumed->body, "abcdefghij");
    const auto range = resumedRange(*resumed, from10);
    ASSERT_TRUE(range);
    EXPECT_EQ(range->total, 20u);
    // The same answer does not count as a resume from byte 5: it starts at 10, and appending it
    // would leave a gap of five bytes.
    EXPECT_FALSE(resumedRange(*resumed, ByteRange{5, std::nullopt}));

    // The request still asks for byte 10 onwards, but this route ignores the range. Appending its
    // body to a partial file would repeat the first ten bytes.
    request.url = "https://tavrin-a.test/whole";
    const auto whole = perform(client, request);
    ASSERT_TRUE(whole.ok());
    EXPECT_EQ(whole->status, 200);
    EXPECT_FALSE(resumedRange(*whole, from10)) << "200 with the whole body is not a resume";
}

TEST_F(HTTPClientTest, TrustsExtraRootsBesideTheSystemBundle) {
    // A second authority plays the system's: its server must stay trusted once extra roots
    // are added, and an empty system bundle must lose it.
    auto other = standins::TestCertificateAuthority::create("Other Root");
    ASSERT_TRUE(other.ok());
    auto otherLeaf = other->issue({"tavrin-b.test"});
    ASSERT_TRUE(otherLeaf.ok());
    auto otherServer = LoopbackHTTPServer::start(
        {LoopbackHTTPServer::TLS{otherLeaf->certificatePEM, otherLeaf->privateKeyPEM}});
    ASSERT_TRUE(otherServer.ok());
    (*otherServer)->route("GET", "/b", [](const StandinRequest&) {
        return StandinResponse::text(200, "b");
    });

    // Declared before the clients that read from it, so the files are still there while those
    // clients live.
    tavrin::testing::TempDir dir;
    tavrin::testing::writeFile(dir / "system.pem", other->certificatePEM());
    tavrin::testing::writeFile(dir / "empty.pem", "");

    auto opts = options();
    // The fields are the host and port of the URL, followed by the address and port to connect to
    // instead.
    opts.hostMap.push_back({"tavrin-b.test", 443, "127.0.0.1", (*otherServer)->port()});
    opts.systemRootsFile = dir / "system.pem";
    {
        HTTPClient client(opts);
        // One server is trusted through the extra roots and the other through the system file, so
        // both requests succeed only if the two sets are combined.
        EXPECT_TRUE(perform(client, get("https://tavrin-a.test/hello")).ok());
        EXPECT_TRUE(perform(client, get("https://tavrin-b.test/b")).ok());
    }
    opts.systemRootsFile = dir / "empty.pem";
    {
        // The files are named when a client is built, so each change of roots here gets a new
        // client.
        HTTPClient client(opts);
        EXPECT_TRUE(perform(client, get("https://tavrin-a.test/hello")).ok());
        EXPECT_EQ(kindOf(perform(client, get("https://tavrin-b.test/b"))),
                  URLErrorKind::serverCertificateUntrusted);
    }
    // Extra roots from a file.
    tavrin::testing::writeFile(dir / "extra.pem", TestPKI::shared().ca.certificatePEM());
    // Starts without the test authority, so the file is the only thing that can make the server
    // trusted.
    auto fromFile = optionsFor(*server, false);
    fromFile.extraRootsFile = dir / "extra.pem";
    HTTPClient client(fromFile);
    EXPECT_TRUE(perform(client, get("https://tavrin-a.test/hello")).ok());

    // A roots file that cannot be read does not make the constructor throw. The client keeps the
    // problem in configurationError() and fails the request instead of going on with fewer roots.
    fromFile.extraRootsFile = dir / "missing.pem";
    HTTPClient broken(fromFile);
    EXPECT_TRUE(broken.configurationError().has_value());
    EXPECT_EQ(kindOf(perform(broken, get("https://tavrin-a.test/hello"))),
              URLErrorKind::secureConnectionFailed);
}

// Adds nothing to the fixture; it gives the proxy tests a suite name of their own.
class HTTPClientProxyTest : public HTTPClientTest {};

TEST_F(HTTPClientProxyTest, KeepingTheSystemProxyGoesThroughIt) {
    auto proxy = standins::LoopbackConnectProxy::start();
    ASSERT_TRUE(proxy.ok());
    ScopedEnvironment https("https_proxy", (*proxy)->url());
    // Replaces a value the machine may have set, which could exempt the test host and send the
    // request past the proxy.
    ScopedEnvironment noProxy("no_proxy", "");
    HTTPClient client(options());

    const auto result = perform(client, get("https://tavrin-a.test/hello"));
    ASSERT_TRUE(result.ok()) << result.error().localizedDescription;
    EXPECT_EQ(result->body, "hello");
    // The host map decides where the tunnel goes; TLS still checks the name.
    EXPECT_EQ((*proxy)->targets(),
              std::vector<std::string>{"127.0.0.1:" + std::to_string(server->port())});
    // An error that did not come from a transfer says nothing about sending, so the answer is
    // nullopt and not false.
    EXPECT_EQ(requestWasSent(Error()), std::nullopt);

    auto bypass = get("https://tavrin-a.test/hello");
    bypass.proxy = ProxyRule::bypassProxy;
    EXPECT_TRUE(perform(client, bypass).ok());
    EXPECT_EQ((*proxy)->targets().size(), 1u) << "the bypassing request went direct";
}

TEST_F(HTTPClientProxyTest, AnExplicitProxyCarriesEveryRequestOnAConnectionOfItsOwn) {
    auto proxy = standins::LoopbackConnectProxy::start();
    ASSERT_TRUE(proxy.ok());
    // The environment names no proxy and exempts the host: the request's own proxy still wins.
    ScopedEnvironment https("https_proxy", "");
    // An exemption that would keep a proxy from the environment out of the way. The proxy named in
    // the request must apply in spite of it.
    ScopedEnvironment noProxy("no_proxy", "tavrin-a.test");
    HTTPClient client(options());
    for (int i = 0; i < 2; ++i) {
        auto request = get("https://tavrin-a.test/hello");
        request.explicitProxy = (*proxy)->url();
        // Without this the second request could go through the first one's tunnel, and the proxy
        // would see one target instead of two.
        request.freshConnection = true;
        const auto result = perform(client, request);
        ASSERT_TRUE(result.ok()) << result.error().localizedDescription;
        EXPECT_EQ(result->body, "hello");
    }
    // Two requests, two tunnels: nothing was reused.
    EXPECT_EQ((*proxy)->targets().size(), 2u);
    EXPECT_TRUE(perform(client, get("https://tavrin-a.test/hello")).ok());
    EXPECT_EQ((*proxy)->targets().size(), 2u) << "without its own proxy the request went direct";
}

TEST_F(HTTPClientProxyTest, ADeadProxyOnlyStopsRequestsThatKeepIt) {
    // Nothing listens on this port, so connecting to the proxy is refused at once.
    const auto deadPort = unusedPort();
    ScopedEnvironment https("https_proxy", "http://127.0.0.1:" + std::to_string(deadPort));
    // Both spellings are set because libcurl looks for either one.
    ScopedEnvironment upper("HTTPS_PROXY", "http://127.0.0.1:" + std::to_string(deadPort));
    HTTPClient client(options());

    const auto kept = perform(client, get("https://tavrin-a.test/hello"));
    EXPECT_EQ(kindOf(kept), URLErrorKind::cannotConnect);
    // The connection failed at the proxy, before the request could leave, so a caller knows the
    // server has not acted on it.
    EXPECT_EQ(requestWasSent(kept.error()), false);

    auto bypass = get("https://tavrin-a.test/hello");
    bypass.proxy = ProxyRule::bypassProxy;
    const auto direct = perform(client, bypass);
    ASSERT_TRUE(direct.ok()) << direct.error().localizedDescription;
    EXPECT_EQ(direct->body, "hello");
}

TEST_F(HTTPClientProxyTest, LoopbackNeverGoesThroughTheProxy) {
    // A proxy that refuses connections turns a request wrongly routed through it into a visible
    // failure.
    const auto deadProxy = "http://127.0.0.1:" + std::to_string(unusedPort());
    ScopedEnvironment https("https_proxy", deadProxy);
    ScopedEnvironment http("http_proxy", deadProxy);
    // Names an unrelated host, so the environment does not exempt loopback and the direct route
    // must come from the client's own rule.
    ScopedEnvironment noProxy("no_proxy", "example.invalid");
    auto plain = startServer(false);
    plain->route("GET", "/p",
                 [](const StandinRequest&) { return StandinResponse::text(200, "p"); });
    HTTPClient client(options());
    for (const auto& url : {server->baseURL("127.0.0.1") + "/hello",
                            server->baseURL("localhost") + "/hello", plain->baseURL() + "/p"}) {
        const auto result = perform(client, get(url));
        EXPECT_TRUE(result.ok()) << url << ": " << result.error().localizedDescription;
    }
}

#if defined(TAVRIN_DEVELOPMENT_BUILD)
TEST_F(HTTPClientTest, DevelopmentBuildsReadTheHostMapAndRootsFromTheEnvironment) {
    tavrin::testing::TempDir dir;
    tavrin::testing::writeFile(dir / "ca.pem", TestPKI::shared().ca.certificatePEM());
    // Entries are separated by commas. The first has no port and gets 443; "broken" has no target
    // and "=1:2" no host, so both are skipped without losing the rest; the last has its own port
    // and an IPv6 target whose brackets are removed. Two entries remain, in their original order.
    ScopedEnvironment map("TAVRIN_DEV_HOST_MAP",
                          "tavrin-b.test=127.0.0.1:" + std::to_string(server->port()) +
                              ", broken, =1:2, tavrin-c.test:8443=[::1]:4432");
    ScopedEnvironment roots("TAVRIN_DEV_EXTRA_ROOTS", (dir / "ca.pem").string());

    // Starting from empty options shows that the entries come from the environment.
    const auto applied = HTTPClient::withDevelopmentEnvironment({});
    ASSERT_EQ(applied.hostMap.size(), 2u);
    EXPECT_EQ(applied.hostMap[0].host, "tavrin-b.test");
    EXPECT_EQ(applied.hostMap[0].port, 443);
    EXPECT_EQ(applied.hostMap[0].targetPort, server->port());
    EXPECT_EQ(applied.hostMap[1].host, "tavrin-c.test");
    EXPECT_EQ(applied.hostMap[1].port, 8443);
    EXPECT_EQ(applied.hostMap[1].targetHost, "::1");
    EXPECT_EQ(applied.hostMap[1].targetPort, 4432);

    // Given no options at all, the client must pick up both the host map and the extra root by
    // itself to reach the server.
    HTTPClient client;
    const auto result = perform(client, get("https://tavrin-b.test/hello"));
    ASSERT_TRUE(result.ok()) << result.error().localizedDescription;
    EXPECT_EQ(result->body, "hello");
}
#endif

}  // namespace
}  // namespace tavrin::platform
