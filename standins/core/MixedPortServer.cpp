#include "standins/core/MixedPortServer.hpp"
#include "standins/core/ProcessLookup.hpp"

#include "standins/core/ListenError.hpp"
#include "standins/core/outbound/Outbound.hpp"
#include "standins/core/outbound/ProxyAddress.hpp"

#include "TAVRINMacRoutingCore/text/Text.hpp"

#include <boost/asio.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/url/parse.hpp>

#include <array>

namespace tavrin::standins::core {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

constexpr auto tokenNoThrow = asio::as_tuple(asio::use_awaitable);
constexpr std::uint8_t kSocksVersion = 5;

// "host:port" and "[v6]:port".
bool splitHostPort(std::string_view text, std::string& host, std::uint16_t& port) {
    std::string_view portText;
    if (!text.empty() && text.front() == '[') {
        const auto close = text.find(']');
        if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') {
            return false;
        }
        host = std::string(text.substr(1, close - 1));
        portText = text.substr(close + 2);
    } else {
        const auto colon = text.rfind(':');
        if (colon == std::string_view::npos) return false;
        host = std::string(text.substr(0, colon));
        portText = text.substr(colon + 1);
    }
    if (host.empty() || portText.empty() || portText.size() > 5 ||
        portText.find_first_not_of("0123456789") != std::string_view::npos) {
        return false;
    }
    const int value = std::stoi(std::string(portText));
    if (value < 1 || value > 65535) return false;
    port = static_cast<std::uint16_t>(value);
    return true;
}

}  // namespace

struct MixedPortServer::Impl : std::enable_shared_from_this<Impl> {
    Impl(asio::io_context& context, MixedPortContext mixedContext)
        : io(context), acceptor(context), ctx(std::move(mixedContext)) {}

    asio::io_context& io;
    tcp::acceptor acceptor;
    MixedPortContext ctx;

    asio::awaitable<void> acceptLoop() {
        auto self = shared_from_this();
        for (;;) {
            auto [ec, socket] = co_await acceptor.async_accept(tokenNoThrow);
            if (ec) co_return;
            boost::system::error_code ignored;
            socket.set_option(tcp::no_delay(true), ignored);
            auto session = serve(std::move(socket));
            asio::co_spawn(io, std::move(session), asio::detached);
        }
    }

    // Reads until `buffer` holds at least `count` bytes.
    static asio::awaitable<bool> fill(tcp::socket& socket, beast::flat_buffer& buffer,
                                      std::size_t count) {
        while (buffer.size() < count) {
            auto [ec, n] = co_await socket.async_read_some(buffer.prepare(4096), tokenNoThrow);
            if (ec) co_return false;
            buffer.commit(n);
        }
        co_return true;
    }

    static std::uint8_t byteAt(const beast::flat_buffer& buffer, std::size_t index) {
        return static_cast<const std::uint8_t*>(buffer.data().data())[index];
    }

    asio::awaitable<void> serve(tcp::socket socket) {
        auto self = shared_from_this();
        beast::flat_buffer buffer;
        if (!co_await fill(socket, buffer, 1)) co_return;
        if (byteAt(buffer, 0) == kSocksVersion) {
            co_await serveSocks(std::move(socket), buffer);
        } else {
            co_await serveHTTP(std::move(socket), buffer);
        }
    }

    asio::awaitable<void> serveSocks(tcp::socket socket, beast::flat_buffer& buffer) {
        if (!co_await fill(socket, buffer, 2)) co_return;
        const std::size_t methods = byteAt(buffer, 1);
        if (!co_await fill(socket, buffer, 2 + methods)) co_return;
        bool noAuth = false;
        for (std::size_t i = 0; i < methods; ++i) noAuth = noAuth || byteAt(buffer, 2 + i) == 0;
        buffer.consume(2 + methods);
        std::array<std::uint8_t, 2> choice{kSocksVersion,
                                           static_cast<std::uint8_t>(noAuth ? 0 : 0xFF)};
        auto [choiceError, choiceBytes] =
            co_await asio::async_write(socket, asio::buffer(choice), tokenNoThrow);
        if (choiceError || !noAuth) co_return;

        if (!co_await fill(socket, buffer, 5)) co_return;
        const auto command = byteAt(buffer, 1);
        const auto addressType = byteAt(buffer, 3);
        std::size_t length = 0;
        if (addressType == 1) {
            length = 4 + 4 + 2;
        } else if (addressType == 4) {
            length = 4 + 16 + 2;
        } else if (addressType == 3) {
            length = 4 + 1 + std::size_t{byteAt(buffer, 4)} + 2;
        }
        auto reply = [&socket](std::uint8_t code) -> asio::awaitable<bool> {
            std::array<std::uint8_t, 10> answer{kSocksVersion, code, 0, 1, 0, 0, 0, 0, 0, 0};
            auto [ec, n] = co_await asio::async_write(socket, asio::buffer(answer), tokenNoThrow);
            co_return !ec;
        };
        if (length == 0) {
            co_await reply(8);  // address type not supported
            co_return;
        }
        if (!co_await fill(socket, buffer, length)) co_return;
        std::string host;
        if (addressType == 1) {
            asio::ip::address_v4::bytes_type bytes;
            for (std::size_t i = 0; i < 4; ++i) bytes[i] = byteAt(buffer, 4 + i);
            host = asio::ip::address_v4(bytes).to_string();
        } else if (addressType == 4) {
            asio::ip::address_v6::bytes_type bytes;
            for (std::size_t i = 0; i < 16; ++i) bytes[i] = byteAt(buffer, 4 + i);
            host = asio::ip::address_v6(bytes).to_string();
        } else {
            const auto* data = static_cast<const char*>(buffer.data().data());
            host.assign(data + 5, byteAt(buffer, 4));
        }
        const auto port = static_cast<std::uint16_t>((byteAt(buffer, length - 2) << 8) |
                                                     byteAt(buffer, length - 1));
        buffer.consume(length);
        if (command != 1) {
            co_await reply(7);  // only CONNECT
            co_return;
        }
        auto ready = [&reply](bool ok, std::uint8_t code) -> asio::awaitable<bool> {
            co_return co_await reply(ok ? 0 : code);
        };
        co_await connectAndRelay(socket, buffer, host, port, "Socks5", ready);
    }

    asio::awaitable<void> serveHTTP(tcp::socket socket, beast::flat_buffer& buffer) {
        beast::tcp_stream stream(std::move(socket));
        http::request_parser<http::empty_body> parser;
        parser.header_limit(64 * 1024);
        auto [readError, n] =
            co_await http::async_read_header(stream, buffer, parser, tokenNoThrow);
        auto client = stream.release_socket();
        auto answer = [&client](std::string_view text) -> asio::awaitable<bool> {
            auto [ec, written] =
                co_await asio::async_write(client, asio::buffer(text), tokenNoThrow);
            co_return !ec;
        };
        if (readError) {
            co_await answer(
                "HTTP/1.1 400 Bad Request\r\nConnection: close\r\nContent-Length: 0\r\n\r\n");
            co_return;
        }
        const auto& request = parser.get();
        static constexpr std::string_view badGateway =
            "HTTP/1.1 502 Bad Gateway\r\nConnection: close\r\nContent-Length: 0\r\n\r\n";
        std::string host;
        std::uint16_t port = 0;
        if (request.method() == http::verb::connect) {
            if (!splitHostPort(request.target(), host, port)) {
                co_await answer(
                    "HTTP/1.1 400 Bad Request\r\nConnection: close\r\nContent-Length: 0\r\n\r\n");
                co_return;
            }
            auto ready = [&answer](bool ok, std::uint8_t) -> asio::awaitable<bool> {
                co_return co_await answer(
                    ok ? std::string_view("HTTP/1.1 200 Connection established\r\n\r\n")
                       : badGateway);
            };
            co_await connectAndRelay(client, buffer, host, port, "HTTPS", ready);
            co_return;
        }
        auto uri = boost::urls::parse_absolute_uri(request.target());
        if (!uri || text::asciiLowercased(uri->scheme()) != "http" || uri->host().empty()) {
            co_await answer(
                "HTTP/1.1 400 Bad Request\r\nConnection: close\r\nContent-Length: 0\r\n\r\n");
            co_return;
        }
        host = uri->host_type() == boost::urls::host_type::ipv6 ? std::string(uri->host_address())
                                                                : std::string(uri->host());
        port = uri->has_port() ? uri->port_number() : 80;
        if (port == 0) port = 80;
        // The request goes on in origin form, one request per connection.
        std::string head = std::string(request.method_string()) + " ";
        head += uri->encoded_path().empty() ? std::string("/") : std::string(uri->encoded_path());
        if (uri->has_query()) head += "?" + std::string(uri->encoded_query());
        head += " HTTP/1.1\r\n";
        bool hasHost = false;
        for (const auto& field : request) {
            const auto name = text::asciiLowercased(field.name_string());
            if (name == "proxy-connection" || name == "proxy-authorization" ||
                name == "connection" || name == "keep-alive") {
                continue;
            }
            hasHost = hasHost || name == "host";
            head += std::string(field.name_string()) + ": " + std::string(field.value()) + "\r\n";
        }
        if (!hasHost) head += "Host: " + std::string(uri->encoded_host_and_port()) + "\r\n";
        head += "Connection: close\r\n\r\n";
        // The rewritten head goes before whatever of the body has already arrived.
        beast::flat_buffer pending;
        auto out = pending.prepare(head.size() + buffer.size());
        asio::buffer_copy(out, std::array{asio::const_buffer(head.data(), head.size()),
                                          asio::const_buffer(buffer.data())});
        pending.commit(head.size() + buffer.size());
        auto ready = [&answer](bool ok, std::uint8_t) -> asio::awaitable<bool> {
            if (!ok) co_await answer(badGateway);
            co_return ok;
        };
        co_await connectAndRelay(client, pending, host, port, "HTTP", ready);
    }

    // Routes and dials the target, tells the client (`ready`), then relays both ways with the
    // bytes already read from the client (`pending`) sent first. The caller keeps `client`, which
    // its `ready` writes to.
    template <class Ready>
    asio::awaitable<void> connectAndRelay(tcp::socket& client, beast::flat_buffer& pending,
                                          const std::string& host, std::uint16_t port,
                                          const std::string& inboundType, Ready& ready) {
        using namespace asio::experimental::awaitable_operators;
        boost::system::error_code ec;
        const auto source = client.remote_endpoint(ec);
        const auto inbound = client.local_endpoint(ec);
        const std::string sourceIP = source.address().to_string();
        const std::string sourceDetail = joinHostPort(sourceIP, source.port());
        const std::string remote = joinHostPort(host, port);
        const auto processName = [source, inbound]() {
            return connectionProcessName(source.address().to_string(), source.port(),
                                         inbound.address().to_string(), inbound.port());
        };
        const auto decision = ctx.route(host, port, sourceIP, processName);
        const std::string& targetName = decision.chains.back();

        if (ctx.broken && ctx.broken()) {
            ctx.log->warning("[TCP] dial " + remote + " error: mixed port broken by a fault");
            co_await ready(false, 1);
            co_return;
        }
        if (decision.rejected) {
            ctx.log->info("[TCP] " + sourceDetail + " --> " + remote + " " + decision.logText);
            co_await ready(false, 2);
            co_return;
        }
        // Bytes the client sent before the dial go out with the node's request.
        std::string firstPayload(static_cast<const char*>(pending.data().data()), pending.size());
        pending.consume(pending.size());
        OutboundDial outcome;
        std::optional<ProxyEntry> proxy;
        if (ctx.proxyEntry) proxy = ctx.proxyEntry(decision.chains.front());
        const auto plan = proxy ? planOutbound(*proxy) : OutboundPlan{};
        if (plan.settings) {
            outcome = co_await dialThrough(*plan.settings, host, port, firstPayload);
        } else {
            outcome = co_await dialDirect(host, port);
        }
        if (!outcome.stream) {
            if (decision.ruleType.empty()) {
                ctx.log->warning("[TCP] dial " + targetName + " " + sourceDetail + " --> " +
                                 remote + " error: " + outcome.error);
            } else {
                ctx.log->warning("[TCP] dial " + targetName + " (match " + decision.ruleType + "/" +
                                 decision.rulePayload + ") " + sourceDetail + " --> " + remote +
                                 " error: " + outcome.error);
            }
            co_await ready(false, outcome.socksReply);
            co_return;
        }
        std::unique_ptr<OutboundStream> upstream = std::move(outcome.stream);
        ctx.log->info("[TCP] " + sourceDetail + " --> " + remote + " " + decision.logText);
        const bool sentWithRequest = plan.settings.has_value();

        TrackedConnection entry;
        entry.type = inboundType;
        entry.sourceIP = sourceIP;
        entry.sourcePort = source.port();
        const std::string remoteIP = upstream->remoteIP();
        if (isIPLiteral(host)) {
            entry.destinationIP = host;
        } else {
            entry.host = host;
            entry.destinationIP = remoteIP;
        }
        entry.remoteDestination = remoteIP;
        entry.destinationPort = port;
        entry.inboundIP = inbound.address().to_string();
        entry.inboundPort = inbound.port();
        entry.chains = decision.chains;
        entry.rule = decision.ruleType;
        entry.rulePayload = decision.rulePayload;
        entry.start = std::chrono::system_clock::now();
        entry.close = [&client, &upstream] {
            boost::system::error_code ignored;
            client.shutdown(tcp::socket::shutdown_both, ignored);
            client.close(ignored);
            upstream->close();
        };
        auto tracked = ctx.connections->add(std::move(entry));
        auto tracker = ctx.connections;
        struct Untrack {
            std::shared_ptr<ConnectionTracker> tracker;
            std::shared_ptr<TrackedConnection> connection;
            ~Untrack() {
                connection->close = nullptr;
                tracker->remove(connection->id);
            }
        } untrack{tracker, tracked};

        if (!co_await ready(true, 0)) co_return;
        if (!firstPayload.empty()) {
            if (!sentWithRequest) {
                if (co_await upstream->writeAll(asio::buffer(firstPayload))) co_return;
            }
            tracker->countUpload(*tracked, firstPayload.size());
        }
        auto clientToUpstream = [&]() -> asio::awaitable<void> {
            std::array<char, 16 * 1024> chunk;
            for (;;) {
                auto [readError, n] =
                    co_await client.async_read_some(asio::buffer(chunk), tokenNoThrow);
                if (readError) break;
                if (co_await upstream->writeAll(asio::buffer(chunk.data(), n))) break;
                tracker->countUpload(*tracked, n);
            }
            upstream->shutdownSend();
        };
        auto upstreamToClient = [&]() -> asio::awaitable<void> {
            std::array<char, 16 * 1024> chunk;
            for (;;) {
                auto [readError, n] = co_await upstream->readSome(asio::buffer(chunk));
                if (readError) break;
                auto [writeError, written] =
                    co_await asio::async_write(client, asio::buffer(chunk.data(), n), tokenNoThrow);
                if (writeError) break;
                tracker->countDownload(*tracked, written);
            }
            // The target is done: whatever the client still sends has nowhere to go.
            boost::system::error_code ignored;
            client.shutdown(tcp::socket::shutdown_both, ignored);
            client.close(ignored);
            upstream->close();
        };
        auto up = clientToUpstream();
        auto down = upstreamToClient();
        co_await (std::move(up) && std::move(down));
    }
};

MixedPortServer::MixedPortServer(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

MixedPortServer::~MixedPortServer() {
    stop();
}

std::uint16_t MixedPortServer::port() const {
    boost::system::error_code ec;
    return impl_->acceptor.local_endpoint(ec).port();
}

void MixedPortServer::stop() {
    boost::system::error_code ignored;
    impl_->acceptor.close(ignored);
}

Result<std::unique_ptr<MixedPortServer>> MixedPortServer::start(asio::io_context& io,
                                                                const std::string& host,
                                                                std::uint16_t port,
                                                                MixedPortContext context) {
    auto impl = std::make_shared<Impl>(io, std::move(context));
    boost::system::error_code ec;
    const tcp::endpoint endpoint(asio::ip::make_address(host, ec), port);
    const auto address = joinHostPort(host, port);
    if (ec) return listenError(address, ec);
    auto& acceptor = impl->acceptor;
    acceptor.open(endpoint.protocol(), ec);
    if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) acceptor.bind(endpoint, ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return listenError(address, ec);
    auto loop = impl->acceptLoop();
    asio::co_spawn(io, std::move(loop), asio::detached);
    return std::unique_ptr<MixedPortServer>(new MixedPortServer(std::move(impl)));
}

}  // namespace tavrin::standins::core
