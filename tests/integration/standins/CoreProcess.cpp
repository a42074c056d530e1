/*
 * Runs the core binary and talks to it over loopback, in blocking calls that tests can use in
 * line. Each network helper writes its steps as a coroutine with a time limit and hands it to
 * runToEnd(), so a silent peer ends in a result rather than a hang. WebSocketClient and
 * RawConnection keep their socket between calls. CoreProcess needs start() first; two reader
 * threads then fill one list of lines, guarded by a mutex, which the waiting methods search.
 * runCore() serves runs that end by themselves.
 */
#include "integration/standins/CoreProcess.hpp"

#include "platform/process/LineReader.hpp"

#include <gtest/gtest.h>
#include <boost/asio.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <csignal>

namespace tavrin::testing::core {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace {

// Puts the error code into the result as its first element, so a refused connection or a timeout
// is an ordinary value for the caller instead of an exception.
constexpr auto tokenNoThrow = asio::as_tuple(asio::use_awaitable);

// Runs `flow` on `io` until it finishes; every flow here bounds its own waits.
template <class T>
T runToEnd(asio::io_context& io, asio::awaitable<T> flow) {
    std::optional<T> result;
    std::exception_ptr error;
    auto finished = [&](std::exception_ptr e, T value) {
        error = e;
        if (!e) result = std::move(value);
    };
    asio::co_spawn(io, std::move(flow), finished);
    // A context that ran out of work stays stopped. Without restart() the second call on the same
    // client would return from run() at once, with no result to hand back.
    io.restart();
    io.run();
    if (error) std::rethrow_exception(error);
    return std::move(*result);
}

}  // namespace

std::filesystem::path stagedCore() {
    return std::filesystem::path(TAVRIN_TEST_STAGE_DIR) / "bin" / "TAVRINCore";
}

// Callers search this text for exact fragments and append to its end, so indentation, blank lines
// and the missing line break after the last rule matter. So does the order of group members, as
// tests expect a group to start on its first one. Proxies and health checks point at port 9 on
// loopback and need no outside server.
std::string renderedStyleConfig(const ConfigOptions& o) {
    std::string tun = "\ntun:\n  enable: " + std::string(o.tun ? "true" : "false") +
                      "\n  stack: gvisor\n  auto-route: true\n  auto-detect-interface: true\n"
                      "  dns-hijack:\n    - any:53\n    - tcp://any:53";
    if (!o.tunDevice.empty()) tun += "\n  device: " + o.tunDevice;
    return "mixed-port: " + std::to_string(o.mixedPort) +
           "\nallow-lan: false\nauthentication: []\nskip-auth-prefixes: []\nmode: " + o.mode +
           "\nlog-level: info\n\n\nexternal-controller: 127.0.0.1:" +
           std::to_string(o.controllerPort) + "\nsecret: " + o.secret + "\nipv6: false\n" + tun +
           "\ndns:\n  enable: true\n  ipv6: false\n  enhanced-mode: fake-ip\n  nameserver:\n"
           "    - 223.5.5.5\n\nsniffer:\n  enable: true\n  sniff:\n    HTTP:\n"
           "      ports: [80, 8080-8880]\n      override-destination: true\n\nproxies:\n"
           "  - name: \"" +
           kVless +
           "\"\n    type: vless\n    server: 127.0.0.1\n    port: 9\n"
           "    uuid: 1f7e2c2a-0000-4000-8000-000000000001\n    flow: xtls-rprx-vision\n"
           "    tls: true\n    reality-opts:\n      public-key: "
           "Wq7Tn2VbLx9Rk4Zc0HsJp6Ym3Ed8Fa1Uo5Gi_Nt-Kw2\n      short-id: \"01\"\n"
           "  - name: \"" +
           kHysteria +
           "\"\n    type: hysteria2\n    server: 127.0.0.1\n"
           "    port: 9\n    password: secret\n\nproxy-groups:\n"
           "  - name: \"" +
           kAutomaticGroup +
           "\"\n    type: fallback\n"
           "    url: http://127.0.0.1:9/generate_204\n    interval: 15\n    lazy: false\n"
           "    proxies:\n      - \"" +
           kVless + "\"\n      - \"" + kHysteria +
           "\"\n"
           "  - name: \"" +
           kDedicatedGroup +
           "\"\n    type: select\n    proxies:\n"
           "      - \"" +
           kVless +
           "\"\n"
           "  - name: Auto\n    type: url-test\n    url: http://127.0.0.1:9/generate_204\n"
           "    interval: 300\n    proxies:\n      - \"" +
           kVless +
           "\"\n"
           "  - name: PROXY\n    type: select\n    proxies:\n      - \"" +
           kAutomaticGroup + "\"\n      - \"" + kDedicatedGroup +
           "\"\n"
           "  - name: GLOBAL\n    type: select\n    proxies:\n      - PROXY\n\nrules:\n"
           "  - DOMAIN,ipinfo.test,PROXY\n  - PROCESS-NAME,TAVRINMac,DIRECT\n"
           "  - DOMAIN-SUFFIX,local,DIRECT\n  - IP-CIDR,10.0.0.0/8,DIRECT,no-resolve\n"
           "  - IP-CIDR,198.18.0.0/16,DIRECT,no-resolve\n  - DOMAIN-SUFFIX,cn,DIRECT\n"
           "  - MATCH,PROXY";
}

std::string percentEncoded(const std::string& text) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    for (char byte : text) {
        // Through unsigned char, since a byte above 127 may be negative as a char: isalnum() is
        // undefined for that, and the shift would index before the table.
        const auto c = static_cast<unsigned char>(byte);
        if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            // High half first, then the low one. Text in UTF-8 is encoded byte by byte: the middle
            // dot is C2 B7, so 0xB7 gives 11 and 7, and the character becomes %C2%B7.
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 15]);
        }
    }
    return out;
}

// Opens a connection for this one request and blocks until the answer is in. A failed connect,
// write or read, a timeout included, gives an empty reply, which callers tell from an answer by
// its status 0.
HTTPReply httpRequest(std::uint16_t port, const std::string& method, const std::string& target,
                      const std::map<std::string, std::string>& headers, const std::string& body,
                      std::chrono::milliseconds timeout) {
    asio::io_context io;
    // The coroutine reads its captures through this lambda object, which has to live until the
    // coroutine is done. It does, because runToEnd() blocks. The same holds for the flows below.
    auto flow = [&]() -> asio::awaitable<HTTPReply> {
        beast::tcp_stream stream(co_await asio::this_coro::executor);
        // Set once, so connecting, writing and reading share one deadline.
        stream.expires_after(timeout);
        auto [connectError] = co_await stream.async_connect(
            tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), tokenNoThrow);
        if (connectError) co_return HTTPReply{};
        http::request<http::string_body> request{http::string_to_verb(method), target, 11};
        request.set(http::field::host, "127.0.0.1:" + std::to_string(port));
        for (const auto& [name, value] : headers) request.set(name, value);
        request.body() = body;
        request.prepare_payload();
        auto [writeError, written] = co_await http::async_write(stream, request, tokenNoThrow);
        if (writeError) co_return HTTPReply{};
        beast::flat_buffer buffer;
        http::response<http::string_body> response;
        auto [readError, read] = co_await http::async_read(stream, buffer, response, tokenNoThrow);
        if (readError) co_return HTTPReply{};
        HTTPReply reply{response.result_int(), response.body(), {}};
        for (const auto& field : response) {
            std::string name(field.name_string());
            for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            reply.headers[name] = std::string(field.value());
        }
        co_return reply;
    };
    return runToEnd(io, flow());
}

struct WebSocketClient::Impl {
    asio::io_context io;
    websocket::stream<beast::tcp_stream> socket{io};
    bool open = false;
};

WebSocketClient::WebSocketClient() : impl_(std::make_unique<Impl>()) {}
WebSocketClient::~WebSocketClient() = default;

// Returns 0 when the TCP connection fails. After that the status comes from the upgrade answer, so
// a refusal such as 401 can be read too.
unsigned WebSocketClient::open(std::uint16_t port, const std::string& target,
                               const std::map<std::string, std::string>& headers) {
    auto& impl = *impl_;
    auto flow = [&]() -> asio::awaitable<unsigned> {
        auto& lowest = beast::get_lowest_layer(impl.socket);
        lowest.expires_after(kPatience);
        auto [connectError] = co_await lowest.async_connect(
            tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), tokenNoThrow);
        if (connectError) co_return 0u;
        // Runs while the handshake request is built. The headers are captured by value because the
        // stream keeps this function after the call.
        impl.socket.set_option(
            websocket::stream_base::decorator([headers](websocket::request_type& request) {
                for (const auto& [name, value] : headers) request.set(name, value);
            }));
        websocket::response_type response;
        auto [handshakeError] = co_await impl.socket.async_handshake(
            response, "127.0.0.1:" + std::to_string(port), target, tokenNoThrow);
        // The deadline set for connecting would otherwise still run and cut off a later read;
        // next() brings its own timer.
        lowest.expires_never();
        impl.open = !handshakeError;
        co_return response.result_int();
    };
    return runToEnd(impl.io, flow());
}

std::optional<std::string> WebSocketClient::next(std::chrono::milliseconds timeout) {
    auto& impl = *impl_;
    if (!impl.open) return std::nullopt;
    auto flow = [&]() -> asio::awaitable<std::optional<std::string>> {
        using namespace asio::experimental::awaitable_operators;
        beast::flat_buffer buffer;
        asio::steady_timer timer(co_await asio::this_coro::executor, timeout);
        auto reading = impl.socket.async_read(buffer, tokenNoThrow);
        auto waiting = timer.async_wait(tokenNoThrow);
        // Whichever ends first cancels the other and sets the index: 0 is the read, 1 the timer.
        // For a read, the first element of its tuple is the error code, so both are checked before
        // the buffer is used.
        auto outcome = co_await (std::move(reading) || std::move(waiting));
        if (outcome.index() != 0 || std::get<0>(std::get<0>(outcome))) {
            impl.open = false;  // a cancelled or failed read leaves the stream unusable
            co_return std::nullopt;
        }
        co_return beast::buffers_to_string(buffer.data());
    };
    return runToEnd(impl.io, flow());
}

struct RawConnection::Impl {
    asio::io_context io;
    beast::tcp_stream stream{io};
    // Bytes received but not yet handed out. The three read methods share it, so what one takes in
    // beyond its share is there for the next.
    std::string pending;
};

RawConnection::RawConnection() : impl_(std::make_unique<Impl>()) {}
RawConnection::~RawConnection() = default;

bool RawConnection::connect(std::uint16_t port) {
    auto flow = [&]() -> asio::awaitable<bool> {
        impl_->stream.expires_after(kPatience);
        auto [ec] = co_await impl_->stream.async_connect(
            tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), tokenNoThrow);
        co_return !ec;
    };
    return runToEnd(impl_->io, flow());
}

bool RawConnection::send(const std::string& bytes) {
    auto flow = [&]() -> asio::awaitable<bool> {
        impl_->stream.expires_after(kPatience);
        auto [ec, n] = co_await asio::async_write(impl_->stream, asio::buffer(bytes), tokenNoThrow);
        co_return !ec;
    };
    return runToEnd(impl_->io, flow());
}

// Returns the text up to and including the marker. On a timeout or a closed connection it returns
// what has come so far, so the caller has to look for the marker itself.
std::string RawConnection::readUntil(const std::string& marker, std::chrono::milliseconds timeout) {
    auto flow = [&]() -> asio::awaitable<std::string> {
        impl_->stream.expires_after(timeout);
        std::array<char, 4096> chunk;
        // Bytes left from an earlier call are searched before the socket is read. Each round
        // searches from the start, so a marker split over two chunks is found.
        while (impl_->pending.find(marker) == std::string::npos) {
            auto [ec, n] =
                co_await impl_->stream.async_read_some(asio::buffer(chunk), tokenNoThrow);
            if (ec) break;
            impl_->pending.append(chunk.data(), n);
        }
        auto end = impl_->pending.find(marker);
        end = end == std::string::npos ? impl_->pending.size() : end + marker.size();
        std::string out = impl_->pending.substr(0, end);
        impl_->pending.erase(0, end);
        co_return out;
    };
    return runToEnd(impl_->io, flow());
}

// Returns count bytes, or fewer when the time runs out or the connection ends. Surplus bytes stay
// pending: with 8 there and 5 asked for, 3 remain.
std::string RawConnection::read(std::size_t count, std::chrono::milliseconds timeout) {
    auto flow = [&]() -> asio::awaitable<std::string> {
        impl_->stream.expires_after(timeout);
        std::array<char, 4096> chunk;
        while (impl_->pending.size() < count) {
            auto [ec, n] =
                co_await impl_->stream.async_read_some(asio::buffer(chunk), tokenNoThrow);
            if (ec) break;
            impl_->pending.append(chunk.data(), n);
        }
        std::string out = impl_->pending.substr(0, count);
        impl_->pending.erase(0, out.size());
        co_return out;
    };
    return runToEnd(impl_->io, flow());
}

// True when the peer ended the connection, in order or by a reset, and false when the time ran out
// first. The bytes collected are handed over in both cases.
bool RawConnection::readToEnd(std::string& received, std::chrono::milliseconds timeout) {
    auto flow = [&]() -> asio::awaitable<bool> {
        impl_->stream.expires_after(timeout);
        std::array<char, 4096> chunk;
        for (;;) {
            auto [ec, n] =
                co_await impl_->stream.async_read_some(asio::buffer(chunk), tokenNoThrow);
            impl_->pending.append(chunk.data(), n);
            if (ec) co_return ec != beast::error::timeout;
        }
    };
    const bool closed = runToEnd(impl_->io, flow());
    received = std::move(impl_->pending);
    impl_->pending.clear();
    return closed;
}

CoreProcess::CoreProcess() = default;

CoreProcess::~CoreProcess() {
    // Ends the core first: the readers finish when the pipes close, and a join before that would
    // wait for a core that is still running. The joins come before the members go, as the threads
    // still use them.
    if (process_.running()) (void)process_.terminate(std::chrono::milliseconds(5000));
    for (auto& reader : readers_) reader.join();
}

// Takes over the descriptor and reads it on a thread of its own. The thread holds this object's
// address, so the object has to stay in place while it runs.
void CoreProcess::collect(platform::UniqueFd fd) {
    readers_.emplace_back([this, fd = std::move(fd)]() mutable {
        (void)platform::readLines(fd.get(), [this](std::string_view line) {
            std::lock_guard lock(mutex_);
            lines_.emplace_back(line);
            changed_.notify_all();
        });
    });
}

void CoreProcess::start(const std::string& config, std::map<std::string, std::string> environment,
                        std::vector<std::string> arguments) {
    writeFile(configPath(), config);
    platform::ProcessOptions options;
    options.executable = stagedCore().string();
    options.arguments = {"-f", configPath().string(), "-d", directory().string()};
    options.arguments.insert(options.arguments.end(), arguments.begin(), arguments.end());
    for (auto& [name, value] : environment) options.environment.set(name, value);
    options.standardInput = platform::StdioMode::null;
    options.standardOutput = platform::StdioMode::pipe;
    options.standardError = platform::StdioMode::pipe;
    auto spawned = platform::Process::spawn(options);
    ASSERT_TRUE(spawned.ok()) << spawned.error().localizedDescription;
    process_ = std::move(*spawned);
    collect(process_.takeStandardOutput());
    collect(process_.takeStandardError());
}

// Gives up early when the core has ended instead of using up the whole time. The last request may
// start just before the deadline, so the wait can run up to two seconds longer.
bool CoreProcess::waitUntilReady(std::uint16_t controllerPort, const std::string& secret) {
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (std::chrono::steady_clock::now() < deadline) {
        const auto reply = httpRequest(controllerPort, "GET", "/version",
                                       {{"Authorization", "Bearer " + secret}}, {}, 2000ms);
        if (reply.status == 200) return true;
        if (!process_.running()) return false;
        if (auto exited = process_.tryWait(); exited.ok() && exited->has_value()) return false;
        std::this_thread::sleep_for(20ms);
    }
    return false;
}

bool CoreProcess::waitForOutput(const std::string& text, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    // The condition is tested before the first wait, so text logged earlier counts as well. It has
    // to lie within one line.
    return changed_.wait_for(lock, timeout, [&] {
        for (const auto& line : lines_) {
            if (line.find(text) != std::string::npos) return true;
        }
        return false;
    });
}

std::string CoreProcess::output() const {
    std::lock_guard lock(mutex_);
    std::string all;
    for (const auto& line : lines_) all += line + "\n";
    return all;
}

std::optional<platform::ExitStatus> CoreProcess::waitForExit(std::chrono::milliseconds timeout) {
    // waitUntilReady() may already have noticed the exit, so a known status is answered without
    // waiting.
    if (process_.exitStatus()) return process_.exitStatus();
    auto status = process_.waitFor(timeout);
    if (!status.ok() || !status->has_value()) return std::nullopt;
    return **status;
}

void CoreProcess::signal(int number) {
    (void)process_.signal(number);
}

// For command lines that end by themselves. Unlike start() it writes no configuration and passes
// the arguments as given, and after a successful spawn it returns only when both readers are done.
std::pair<platform::ExitStatus, std::string> runCore(
    std::vector<std::string> arguments, std::map<std::string, std::string> environment) {
    platform::ProcessOptions options;
    options.executable = stagedCore().string();
    options.arguments = std::move(arguments);
    for (auto& [name, value] : environment) options.environment.set(name, value);
    options.standardInput = platform::StdioMode::null;
    options.standardOutput = platform::StdioMode::pipe;
    options.standardError = platform::StdioMode::pipe;
    auto spawned = platform::Process::spawn(options);
    if (!spawned.ok()) {
        ADD_FAILURE() << spawned.error().localizedDescription;
        return {platform::ExitStatus::exitedWith(-1), {}};
    }
    std::string output;
    std::mutex mutex;
    auto reader = [&](platform::UniqueFd fd) {
        (void)platform::readLines(fd.get(), [&](std::string_view line) {
            std::lock_guard lock(mutex);
            output += std::string(line) + "\n";
        });
    };
    // Reading starts before the wait: a core whose output filled a pipe would block and not end
    // until the time ran out.
    std::thread out(reader, spawned->takeStandardOutput());
    std::thread err(reader, spawned->takeStandardError());
    auto status = spawned->waitFor(kPatience);
    if (!status.ok() || !status->has_value()) {
        (void)spawned->terminate(1000ms);
        out.join();
        err.join();
        ADD_FAILURE() << "the core did not end";
        return {platform::ExitStatus::killedBy(SIGKILL), output};
    }
    // The last lines may arrive after the exit. Once both threads are joined the string is
    // complete and can be read without the lock.
    out.join();
    err.join();
    return {**status, output};
}

}  // namespace tavrin::testing::core
