/*
 * Opens outbound connections, either straight to a target or through a VLESS, Trojan or
 * Shadowsocks server. planOutbound turns a configured entry into dial settings, or into a reason
 * to carry its traffic directly. dialThrough builds the protocol's request, has openTransport
 * connect over TCP and where needed TLS, sends the request together with the first payload, and
 * returns a stream whose reads and writes deal in the target's plain bytes. The protocol streams
 * wrap and own the transport beneath them. Network failures travel as values, an error text and a
 * SOCKS reply code in OutboundDial, not as exceptions.
 */
#include "standins/core/outbound/Outbound.hpp"

#include "standins/core/outbound/ProxyAddress.hpp"
#include "standins/core/outbound/ProxyUUID.hpp"
#include "standins/core/outbound/ShadowsocksCipher.hpp"

#include "TAVRINMacRoutingCore/text/Text.hpp"

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>

#include <openssl/evp.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <array>
#include <cstdlib>

namespace tavrin::standins::core {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

// Makes an asynchronous operation return its error_code inside a tuple, where plain use_awaitable
// would throw it; hence the structured bindings at the co_await lines.
constexpr auto tokenNoThrow = asio::as_tuple(asio::use_awaitable);

// The configuration's loose Booleans: the core reads its options weakly typed.
bool truthy(const ProxyEntry& entry, const std::string& key) {
    auto found = entry.options.find(key);
    if (found == entry.options.end()) return false;
    const auto word = text::asciiLowercased(found->second);
    return word == "true" || word == "yes" || word == "on" || word == "1";
}

// A missing option reads the same as an empty one, so callers test both with empty().
std::string option(const ProxyEntry& entry, const std::string& key) {
    auto found = entry.options.find(key);
    return found == entry.options.end() ? std::string() : std::string(found->second);
}

error_code protocolError() {
    return make_error_code(boost::system::errc::protocol_error);
}

// One implementation for plain TCP and for TLS: get_lowest_layer reaches the tcp_stream in both
// cases, so closing and asking for the peer's address need no second version.
template <class Stream>
class SocketStream final : public OutboundStream {
public:
    explicit SocketStream(Stream stream) : stream_(std::move(stream)) {}
    template <class... Args>
    explicit SocketStream(std::unique_ptr<ssl::context> context, Args&&... args)
        : context_(std::move(context)), stream_(std::forward<Args>(args)..., *context_) {}

    Stream& stream() { return stream_; }

    asio::awaitable<std::pair<error_code, std::size_t>> readSome(
        asio::mutable_buffer buffer) override {
        auto [ec, n] = co_await stream_.async_read_some(buffer, tokenNoThrow);
        co_return std::pair{ec, n};
    }
    asio::awaitable<error_code> writeAll(asio::const_buffer buffer) override {
        auto [ec, n] = co_await asio::async_write(stream_, buffer, tokenNoThrow);
        co_return ec;
    }
    void shutdownSend() override {
        // A TLS stream cannot be half-closed; its server ends it when the target does.
        if constexpr (std::is_same_v<Stream, beast::tcp_stream>) {
            error_code ignored;
            stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
        }
    }
    // Works on the socket itself, under any TLS layer, so it does not wait for the peer. Errors
    // are dropped because the connection may already be gone.
    void close() override {
        error_code ignored;
        auto& socket = beast::get_lowest_layer(stream_).socket();
        socket.shutdown(tcp::socket::shutdown_both, ignored);
        socket.close(ignored);
    }
    std::string remoteIP() const override {
        error_code ec;
        const auto endpoint =
            beast::get_lowest_layer(const_cast<Stream&>(stream_)).socket().remote_endpoint(ec);
        // An unconnected or closed socket has no remote endpoint and gives an empty string.
        return ec ? std::string() : endpoint.address().to_string();
    }

private:
    // Must stay declared before stream_: members are built in this order, and the TLS constructor
    // makes stream_ from *context_. It also outlives the stream on destruction. Null for plain
    // TCP.
    std::unique_ptr<ssl::context> context_;
    Stream stream_;
};

using TCPStream = SocketStream<beast::tcp_stream>;
using TLSStream = SocketStream<ssl::stream<beast::tcp_stream>>;

// Strips the VLESS response header (version 0, addons length, addons) off the first bytes.
class VLESSStream final : public OutboundStream {
public:
    explicit VLESSStream(std::unique_ptr<OutboundStream> inner) : inner_(std::move(inner)) {}

    asio::awaitable<std::pair<error_code, std::size_t>> readSome(
        asio::mutable_buffer buffer) override {
        // The header may arrive split over several reads, or together with payload, so bytes
        // gather in held_ until it is complete. With 00 02 x y h i, headerSize is 4, four bytes go
        // and "hi" stays for the caller.
        while (!headerRead_) {
            if (held_.size() >= 2) {
                if (held_[0] != 0) co_return std::pair{protocolError(), std::size_t{0}};
                // The cast keeps an addons length above 127 from turning negative where char is
                // signed: 200 gives a header of 202 bytes.
                const std::size_t headerSize = 2 + static_cast<unsigned char>(held_[1]);
                if (held_.size() >= headerSize) {
                    held_.erase(0, headerSize);
                    headerRead_ = true;
                    break;
                }
            }
            std::array<char, 4096> chunk;
            auto [ec, n] = co_await inner_->readSome(asio::buffer(chunk));
            if (ec) co_return std::pair{ec, std::size_t{0}};
            held_.append(chunk.data(), n);
        }
        // Payload that came along with the header goes out first, over several calls if the buffer
        // is small; only then do reads go straight to the inner stream. Another order would
        // shuffle the bytes.
        if (!held_.empty()) {
            const std::size_t n = asio::buffer_copy(buffer, asio::buffer(held_));
            held_.erase(0, n);
            co_return std::pair{error_code(), n};
        }
        co_return co_await inner_->readSome(buffer);
    }
    // Passes through unchanged, since dialThrough has already sent the request header and VLESS
    // adds no framing to the payload here.
    asio::awaitable<error_code> writeAll(asio::const_buffer buffer) override {
        return inner_->writeAll(buffer);
    }
    void shutdownSend() override { inner_->shutdownSend(); }
    void close() override { inner_->close(); }
    std::string remoteIP() const override { return inner_->remoteIP(); }

private:
    std::unique_ptr<OutboundStream> inner_;
    std::string held_;
    bool headerRead_ = false;
};

// Encrypts what is written and decrypts what is read. The two directions keep separate state, made
// from the same method and master key.
class ShadowsocksStream final : public OutboundStream {
public:
    ShadowsocksStream(std::unique_ptr<OutboundStream> inner, const ShadowsocksMethod& method,
                      const std::string& masterKey)
        : inner_(std::move(inner)), encoder_(method, masterKey), decoder_(method, masterKey) {}

    // Ask this before the first write; dialThrough gives up the connection when it is false.
    bool valid() const { return encoder_.valid(); }
    std::string encode(std::string_view plain) { return encoder_.encode(plain); }

    asio::awaitable<std::pair<error_code, std::size_t>> readSome(
        asio::mutable_buffer buffer) override {
        // A read may bring too little for the decoder to yield any plain text, so the loop reads
        // on instead of handing the caller zero bytes without an error.
        while (plain_.empty()) {
            std::array<char, 16 * 1024> chunk;
            auto [ec, n] = co_await inner_->readSome(asio::buffer(chunk));
            if (ec) co_return std::pair{ec, std::size_t{0}};
            if (!decoder_.feed(std::string_view(chunk.data(), n), plain_)) {
                co_return std::pair{protocolError(), std::size_t{0}};
            }
        }
        // What does not fit stays in plain_: 1000 decoded bytes read with a 600-byte buffer come
        // as 600, then 400, and the second call does not touch the network.
        const std::size_t n = asio::buffer_copy(buffer, asio::buffer(plain_));
        plain_.erase(0, n);
        co_return std::pair{error_code(), n};
    }
    asio::awaitable<error_code> writeAll(asio::const_buffer buffer) override {
        // The sealed copy lives in the coroutine's frame, so it outlasts the awaited write below.
        const std::string sealed = encoder_.encode(
            std::string_view(static_cast<const char*>(buffer.data()), buffer.size()));
        // An empty result for non-empty input is taken as a failed encryption, and nothing is
        // sent.
        if (sealed.empty() && buffer.size() > 0) co_return protocolError();
        co_return co_await inner_->writeAll(asio::buffer(sealed));
    }
    void shutdownSend() override { inner_->shutdownSend(); }
    void close() override { inner_->close(); }
    std::string remoteIP() const override { return inner_->remoteIP(); }

private:
    std::unique_ptr<OutboundStream> inner_;
    ShadowsocksEncoder encoder_;
    ShadowsocksDecoder decoder_;
    std::string plain_;
};

// The form in which a Trojan request carries its password: 28 digest bytes as 56 lower-case hex
// digits, high half first, so 0xaf becomes "af". Empty if the digest fails.
std::string sha224Hex(const std::string& text) {
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int length = 0;
    if (EVP_Digest(text.data(), text.size(), digest.data(), &length, EVP_sha224(), nullptr) != 1) {
        return {};
    }
    static constexpr char hex[] = "0123456789abcdef";
    std::string out;
    for (unsigned int i = 0; i < length; ++i) {
        out.push_back(hex[digest[i] >> 4]);
        out.push_back(hex[digest[i] & 15]);
    }
    return out;
}

// The codes are SOCKS5 replies: 1 general failure, 4 host unreachable, 5 connection refused, and 6
// TTL expired, which stands for time-outs here.
OutboundDial failed(std::string error, std::uint8_t socksReply = 1) {
    OutboundDial out;
    out.error = std::move(error);
    out.socksReply = socksReply;
    return out;
}

}  // namespace

// Reads name=value pairs parted by commas, spaces, tabs or newlines. "A=x, b=y=z,=q,c=" gives a to
// x and b to "y=z": the first equals sign splits, and pieces without a name or a value are
// skipped, as is the empty piece between comma and space. Of duplicate names the last wins.
std::map<std::string, std::string> parseHostTable(std::string_view text) {
    std::map<std::string, std::string> table;
    std::size_t at = 0;
    while (at < text.size()) {
        const auto end = text.find_first_of(", \t\n", at);
        const auto entry =
            text.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at);
        at = end == std::string_view::npos ? text.size() : end + 1;
        const auto equals = entry.find('=');
        if (equals == std::string_view::npos || equals == 0 || equals + 1 == entry.size()) continue;
        table[text::asciiLowercased(entry.substr(0, equals))] =
            std::string(entry.substr(equals + 1));
    }
    return table;
}

// The environment is read once, at the first call; a later change to the variable has no effect.
// Lookups ignore ASCII case because parseHostTable stores its keys lower-cased. An unlisted host
// comes back as it was given.
std::string dialAddress(const std::string& host) {
    static const auto table = [] {
        const char* listed = std::getenv("TAVRIN_CORE_HOSTS");
        return listed != nullptr ? parseHostTable(listed) : std::map<std::string, std::string>();
    }();
    const auto found = table.find(text::asciiLowercased(host));
    return found != table.end() ? found->second : host;
}

namespace {

// Resolves and connects, bounded by the dial time-out; the stream keeps that deadline for the
// handshake and the request, which the caller lifts.
asio::awaitable<std::pair<std::optional<beast::tcp_stream>, OutboundDial>> connectTCP(
    const std::string& host, std::uint16_t port) {
    auto executor = co_await asio::this_coro::executor;
    const auto endpoints = co_await lookUp(dialAddress(host), std::to_string(port));
    if (!endpoints) {
        // The message names the host the caller asked for, even where dialAddress put another in
        // its place.
        co_return std::pair{std::nullopt, failed("dial tcp: lookup " + host + ": no such host", 4)};
    }
    beast::tcp_stream stream(executor);
    stream.expires_after(kOutboundDialTimeout);
    auto [connectError, endpoint] = co_await stream.async_connect(*endpoints, tokenNoThrow);
    if (connectError) {
        // Beast reports an expired deadline with its own error, which tells a slow server from one
        // that refused.
        const bool timedOut = connectError == beast::error::timeout;
        const auto prefix = "dial tcp " + joinHostPort(host, port) + ": ";
        co_return std::pair{
            std::nullopt,
            failed(timedOut ? prefix + "i/o timeout"
                            : prefix + "connect: " + text::lowercased(connectError.message()),
                   connectError == asio::error::connection_refused ? 5
                   : timedOut                                      ? 6
                                                                   : 4)};
    }
    // Small writes go out at once, as the real core's sockets send them.
    error_code ignored;
    stream.socket().set_option(tcp::no_delay(true), ignored);
    co_return std::pair{std::optional<beast::tcp_stream>(std::move(stream)), OutboundDial{}};
}

// The list as TLS wants it, each name behind a length byte: "h2" and "http/1.1" become 12 bytes, 2
// h2 8 http/1.1. Names that are empty or longer than 255 cannot be written so and are left out.
std::string alpnWire(const std::vector<std::string>& protocols) {
    std::string out;
    for (const auto& protocol : protocols) {
        if (protocol.empty() || protocol.size() > 255) continue;
        out.push_back(static_cast<char>(protocol.size()));
        out += protocol;
    }
    return out;
}

asio::awaitable<std::pair<std::unique_ptr<OutboundStream>, OutboundDial>> openTransport(
    const OutboundSettings& settings) {
    auto [tcpStream, failure] = co_await connectTCP(settings.server, settings.port);
    if (!tcpStream) co_return std::pair{nullptr, std::move(failure)};
    if (!settings.tls) {
        // Lifts the deadline set in connectTCP. Left in place, it would end later reads and writes
        // on a healthy connection with a time-out.
        tcpStream->expires_never();
        co_return std::pair{std::make_unique<TCPStream>(std::move(*tcpStream)), OutboundDial{}};
    }
    // Verification is set up before the stream is made, because OpenSSL copies the mode and
    // callback from the context into a new connection. Being on the heap, the context keeps its
    // address when its ownership moves into the stream.
    auto context = std::make_unique<ssl::context>(ssl::context::tls_client);
    const std::string name = settings.serverName.empty() ? settings.server : settings.serverName;
    error_code ec;
    if (settings.skipCertVerify) {
        context->set_verify_mode(ssl::verify_none);
    } else {
        // The system's roots, or SSL_CERT_FILE / SSL_CERT_DIR where they are set, as the real
        // core's TLS library reads them.
        context->set_default_verify_paths(ec);
        context->set_verify_mode(ssl::verify_peer);
        // verify_peer checks the chain of trust; this callback adds the check that the certificate
        // belongs to the name.
        context->set_verify_callback(ssl::host_name_verification(name));
    }
    auto stream = std::make_unique<TLSStream>(std::move(context), std::move(*tcpStream));
    auto& tls = stream->stream();
    // SNI for names only, as TLS clients do; an address is checked against the certificate's
    // IP entries instead.
    if (!isIPLiteral(name)) {
        SSL_ctrl(tls.native_handle(), SSL_CTRL_SET_TLSEXT_HOSTNAME, TLSEXT_NAMETYPE_host_name,
                 const_cast<char*>(name.c_str()));
    }
    const std::string alpn = alpnWire(settings.alpn);
    if (!alpn.empty()) {
        // Like the server name above, this has to be set before the handshake, whose first message
        // carries both.
        SSL_set_alpn_protos(tls.native_handle(),
                            reinterpret_cast<const unsigned char*>(alpn.data()),
                            static_cast<unsigned>(alpn.size()));
    }
    auto [handshakeError] = co_await tls.async_handshake(ssl::stream_base::client, tokenNoThrow);
    if (handshakeError) {
        // The deadline still runs from the start of the connect, so the handshake gets what time
        // that left.
        const bool timedOut = handshakeError == beast::error::timeout;
        co_return std::pair{nullptr, failed(timedOut ? "tls handshake: i/o timeout"
                                                     : "tls handshake: " + handshakeError.message(),
                                            timedOut ? 6 : 1)};
    }
    beast::get_lowest_layer(tls).expires_never();
    co_return std::pair{std::move(stream), OutboundDial{}};
}

}  // namespace

// An entry this core cannot speak for is no error: the plan then holds just a reason, and
// plan.direct is not set to false. The UUID is not checked here; a malformed one fails in
// dialThrough.
OutboundPlan planOutbound(const ProxyEntry& entry) {
    OutboundPlan plan;
    auto carriedDirectly = [&](std::string reason) {
        plan.reason = std::move(reason);
        return plan;
    };
    const std::string network = text::asciiLowercased(option(entry, "network"));
    OutboundSettings settings;
    settings.name = entry.name;
    settings.server = entry.server;
    settings.port = static_cast<std::uint16_t>(entry.port);
    settings.skipCertVerify = truthy(entry, "skip-cert-verify");
    if (auto alpn = entry.listOptions.find("alpn"); alpn != entry.listOptions.end()) {
        settings.alpn = alpn->second;
    }
    if (entry.type == "vless" || entry.type == "trojan") {
        // An absent network option counts as tcp.
        if (!network.empty() && network != "tcp") return carriedDirectly("network " + network);
        const auto& mappings = entry.mappingOptions;
        // The presence of the key decides; its contents are not looked at.
        if (std::find(mappings.begin(), mappings.end(), "reality-opts") != mappings.end()) {
            return carriedDirectly("REALITY");
        }
    }
    if (entry.type == "vless") {
        if (!option(entry, "flow").empty()) return carriedDirectly("flow " + option(entry, "flow"));
        settings.protocol = OutboundProtocol::vless;
        settings.uuid = option(entry, "uuid");
        settings.tls = truthy(entry, "tls");
        settings.serverName = option(entry, "servername");
    } else if (entry.type == "trojan") {
        settings.protocol = OutboundProtocol::trojan;
        settings.password = option(entry, "password");
        // Trojan runs over TLS whatever the entry's "tls" option says, whereas VLESS follows that
        // option. The two also take the server name from different keys, "sni" and "servername".
        settings.tls = true;
        settings.serverName = option(entry, "sni");
    } else if (entry.type == "ss") {
        if (!option(entry, "plugin").empty()) return carriedDirectly("plugin");
        settings.protocol = OutboundProtocol::shadowsocks;
        settings.cipher = text::asciiLowercased(option(entry, "cipher"));
        settings.password = option(entry, "password");
        if (!shadowsocksMethod(settings.cipher))
            return carriedDirectly("cipher " + settings.cipher);
    } else {
        return carriedDirectly("type " + entry.type);
    }
    plan.direct = false;
    plan.settings = std::move(settings);
    return plan;
}

// True for "invalid" itself and names under it, in any case and with or without a final dot.
// "node.invalid." loses its dot and has a '.' before the last seven characters; "notinvalid" has a
// 't' there and is false.
bool isReservedInvalidName(std::string_view host) {
    if (!host.empty() && host.back() == '.') host.remove_suffix(1);
    constexpr std::string_view tld = "invalid";
    if (host.size() < tld.size()) return false;
    const auto tail = text::asciiLowercased(host.substr(host.size() - tld.size()));
    return tail == tld && (host.size() == tld.size() || host[host.size() - tld.size() - 1] == '.');
}

asio::awaitable<std::optional<tcp::resolver::results_type>> lookUp(const std::string& host,
                                                                   const std::string& port) {
    // Such names fail at once, without a query to the resolver. connectTCP applies dialAddress
    // first, so a host table entry can still give one a real destination.
    if (isReservedInvalidName(host)) co_return std::nullopt;
    tcp::resolver resolver(co_await asio::this_coro::executor);
    auto [error, endpoints] = co_await resolver.async_resolve(host, port, tokenNoThrow);
    if (error) co_return std::nullopt;
    co_return endpoints;
}

asio::awaitable<OutboundDial> dialDirect(const std::string& host, std::uint16_t port) {
    auto [stream, failure] = co_await connectTCP(host, port);
    if (!stream) co_return std::move(failure);
    // connectTCP leaves its deadline running, so it is lifted here as openTransport does for
    // proxied connections.
    stream->expires_never();
    OutboundDial out;
    out.stream = std::make_unique<TCPStream>(std::move(*stream));
    out.socksReply = 0;
    co_return out;
}

asio::awaitable<OutboundDial> dialThrough(const OutboundSettings& settings, const std::string& host,
                                          std::uint16_t port, std::string firstPayload) {
    // The request is built before any connection is opened, so a bad UUID, address or cipher fails
    // without touching the network.
    std::string request;
    std::optional<ShadowsocksMethod> method;
    std::string uuid;
    switch (settings.protocol) {
        case OutboundProtocol::vless: {
            const auto id = proxyUUIDFromText(settings.uuid);
            if (!id) co_return failed("vless: invalid UUID");
            // Raw bytes, which may include zeros; assigning by iterators keeps them.
            uuid.assign(id->begin(), id->end());
            const std::string address = vlessAddress(host, port);
            if (address.empty()) co_return failed("vless: invalid address " + host);
            // Version 0, the 16-byte id, addons length 0, command 1 for TCP, then the target. The
            // zeros are made by count because a "\0" literal would convert to an empty string.
            request = std::string(1, '\0') + uuid + std::string(1, '\0') + '\x01' + address;
            break;
        }
        case OutboundProtocol::trojan: {
            const std::string address = socksAddress(host, port);
            if (address.empty()) co_return failed("trojan: invalid address " + host);
            // The password digest, a line end, command 1 for connect, the target and another line
            // end; the payload follows directly.
            request = sha224Hex(settings.password) + "\r\n\x01" + address + "\r\n";
            break;
        }
        case OutboundProtocol::shadowsocks:
            method = shadowsocksMethod(settings.cipher);
            if (!method) co_return failed("shadowsocks: unsupported cipher " + settings.cipher);
            // Shadowsocks has no command or login field: the target address is simply the first
            // plain text in the encrypted stream.
            request = socksAddress(host, port);
            if (request.empty()) co_return failed("shadowsocks: invalid address " + host);
            break;
    }
    auto [transport, failure] = co_await openTransport(settings);
    if (!transport) co_return std::move(failure);

    std::unique_ptr<OutboundStream> stream;
    std::string firstWrite;
    if (settings.protocol == OutboundProtocol::shadowsocks) {
        auto shadowsocks = std::make_unique<ShadowsocksStream>(
            std::move(transport), *method,
            shadowsocksMasterKey(settings.password, method->keySize));
        if (!shadowsocks->valid()) co_return failed("shadowsocks: cipher setup failed");
        // Address and first payload are sealed in one call. The joined temporary lives until the
        // awaited expression ends, so the buffer over it stays valid.
        auto written = co_await shadowsocks->writeAll(asio::buffer(request + firstPayload));
        if (written) co_return failed("write to " + settings.name + ": " + written.message());
        stream = std::move(shadowsocks);
    } else {
        firstWrite = request + firstPayload;
        auto written = co_await transport->writeAll(asio::buffer(firstWrite));
        if (written) co_return failed("write to " + settings.name + ": " + written.message());
        // A VLESS server puts a response header before its data, so reads need the stripping
        // wrapper; a Trojan server sends none, and the bare transport will do.
        stream = settings.protocol == OutboundProtocol::vless
                     ? std::make_unique<VLESSStream>(std::move(transport))
                     : std::move(transport);
    }
    OutboundDial out;
    out.stream = std::move(stream);
    // Success here means that the request was written. The server's answer is not awaited, so a
    // target it cannot reach shows up later, on the stream.
    out.socksReply = 0;
    co_return out;
}

}  // namespace tavrin::standins::core
