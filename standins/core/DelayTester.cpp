#include "standins/core/DelayTester.hpp"

#include "TAVRINMacRoutingCore/text/Text.hpp"
#include "standins/core/outbound/Outbound.hpp"

#include <boost/asio.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/url/parse.hpp>

#include <array>
#include <charconv>
#include <memory>

namespace tavrin::standins::core {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

constexpr auto tokenNoThrow = asio::as_tuple(asio::use_awaitable);

std::optional<unsigned> parseStatus(std::string_view text) {
    unsigned value = 0;
    const auto* end = text.data() + text.size();
    auto [ptr, ec] = std::from_chars(text.data(), end, value);
    if (ec != std::errc() || ptr != end || text.empty()) return std::nullopt;
    return value;
}

struct Attempt {
    std::optional<unsigned> status;
    std::string error;
};

asio::awaitable<Attempt> headRequest(std::string host, std::string port, std::string target,
                                     std::string hostHeader) {
    auto executor = co_await asio::this_coro::executor;
    const auto endpoints = co_await lookUp(host, port);
    if (!endpoints) {
        co_return Attempt{std::nullopt, "dial tcp: lookup " + host + ": no such host"};
    }
    beast::tcp_stream stream(executor);
    auto [connectError, endpoint] = co_await stream.async_connect(*endpoints, tokenNoThrow);
    if (connectError) {
        co_return Attempt{std::nullopt, "dial tcp " + host + ":" + port + ": connect: " +
                                            text::lowercased(connectError.message())};
    }
    http::request<http::empty_body> request{http::verb::head, target, 11};
    request.set(http::field::host, hostHeader);
    request.set(http::field::user_agent, "TAVRINCore");
    request.set(http::field::connection, "close");
    auto [writeError, written] = co_await http::async_write(stream, request, tokenNoThrow);
    if (writeError) co_return Attempt{std::nullopt, writeError.message()};
    beast::flat_buffer buffer;
    http::response_parser<http::empty_body> parser;
    parser.skip(true);  // the answer to HEAD has no body
    auto [readError, read] = co_await http::async_read_header(stream, buffer, parser, tokenNoThrow);
    if (readError) co_return Attempt{std::nullopt, readError.message()};
    co_return Attempt{parser.get().result_int(), {}};
}

// The same through a node server. The stream is closed at the deadline: a server that holds a
// bad stream open (Shadowsocks does) must not keep the test alive.
asio::awaitable<Attempt> headRequestThrough(OutboundSettings settings, std::string host,
                                            std::uint16_t port, std::string target,
                                            std::string hostHeader,
                                            std::chrono::milliseconds timeout) {
    const std::string request = "HEAD " + target + " HTTP/1.1\r\nHost: " + hostHeader +
                                "\r\nUser-Agent: TAVRINCore\r\nConnection: close\r\n\r\n";
    auto dialled = co_await dialThrough(settings, host, port, request);
    if (!dialled.stream) co_return Attempt{std::nullopt, dialled.error};
    std::shared_ptr<OutboundStream> stream = std::move(dialled.stream);
    asio::steady_timer deadline(co_await asio::this_coro::executor, timeout);
    deadline.async_wait([stream](const boost::system::error_code& ec) {
        if (!ec) stream->close();
    });
    std::string received;
    std::array<char, 4096> chunk;
    while (received.find("\r\n") == std::string::npos && received.size() < 64 * 1024) {
        auto [readError, n] = co_await stream->readSome(asio::buffer(chunk));
        if (readError) {
            deadline.cancel();
            stream->close();
            co_return Attempt{std::nullopt, "EOF"};
        }
        received.append(chunk.data(), n);
    }
    deadline.cancel();
    stream->close();
    // "HTTP/1.1 204 No Content"
    const auto line = std::string_view(received).substr(0, received.find("\r\n"));
    const auto space = line.find(' ');
    if (line.rfind("HTTP/1.", 0) != 0 || space == std::string_view::npos) {
        co_return Attempt{std::nullopt, "malformed HTTP response"};
    }
    const auto status = parseStatus(line.substr(space + 1, 3));
    if (!status) co_return Attempt{std::nullopt, "malformed HTTP response"};
    co_return Attempt{*status, {}};
}

}  // namespace

bool statusExpected(unsigned status, std::string_view expected) {
    expected = text::trimWhitespace(expected);
    if (expected.empty() || expected == "*") return true;
    std::size_t start = 0;
    for (;;) {
        const auto slash = expected.find('/', start);
        const auto part = expected.substr(
            start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
        const auto dash = part.find('-');
        const auto low = parseStatus(part.substr(0, dash));
        const auto high = dash == std::string_view::npos ? low : parseStatus(part.substr(dash + 1));
        if (low && high && status >= *low && status <= *high) return true;
        if (slash == std::string_view::npos) return false;
        start = slash + 1;
    }
}

asio::awaitable<DelayResult> measureDelay(std::string url, std::chrono::milliseconds timeout,
                                          std::string expected,
                                          std::optional<OutboundSettings> through) {
    using namespace asio::experimental::awaitable_operators;
    auto parsed = boost::urls::parse_uri(url);
    if (!parsed) co_return DelayResult{DelayResult::Kind::failed, 0, "invalid URL " + url};
    const auto& uri = *parsed;
    if (text::asciiLowercased(uri.scheme()) != "http") {
        co_return DelayResult{DelayResult::Kind::failed, 0,
                              "unsupported scheme " + std::string(uri.scheme())};
    }
    std::string host = uri.host_type() == boost::urls::host_type::ipv6
                           ? std::string(uri.host_address())
                           : std::string(uri.host());
    if (host.empty()) co_return DelayResult{DelayResult::Kind::failed, 0, "missing host"};
    const std::string port = uri.has_port() ? std::string(uri.port()) : "80";
    std::string target = std::string(uri.encoded_path());
    if (target.empty()) target = "/";
    if (uri.has_query()) target += "?" + std::string(uri.encoded_query());
    std::string hostHeader = std::string(uri.encoded_host_and_port());

    auto executor = co_await asio::this_coro::executor;
    asio::steady_timer deadline(executor, timeout);
    const auto start = std::chrono::steady_clock::now();
    const std::uint16_t portNumber = uri.port_number() != 0 ? uri.port_number() : 80;
    auto attempt = through ? headRequestThrough(std::move(*through), host, portNumber,
                                                std::move(target), std::move(hostHeader), timeout)
                           : headRequest(host, port, std::move(target), std::move(hostHeader));
    auto expiry = deadline.async_wait(asio::use_awaitable);
    auto outcome = co_await (std::move(attempt) || std::move(expiry));
    if (outcome.index() == 1) co_return DelayResult{DelayResult::Kind::timedOut, 0, "timeout"};
    const auto& result = std::get<0>(outcome);
    if (!result.status) co_return DelayResult{DelayResult::Kind::failed, 0, result.error};
    if (!statusExpected(*result.status, expected)) {
        co_return DelayResult{DelayResult::Kind::failed, 0,
                              "unexpected status " + std::to_string(*result.status)};
    }
    const auto elapsed = std::chrono::steady_clock::now() - start;
    // A whole millisecond at least: a delay of 0 reads as a failed test.
    const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(elapsed).count();
    co_return DelayResult{
        DelayResult::Kind::measured, std::max<std::int64_t>(1, (micros + 999) / 1000), {}};
}

}  // namespace tavrin::standins::core
