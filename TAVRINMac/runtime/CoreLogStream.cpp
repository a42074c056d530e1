#include "TAVRINMac/runtime/CoreLogStream.hpp"

#include "TAVRINMac/runtime/RuntimeManager.hpp"
#include "TAVRINMacRoutingCore/json/JSONReaders.hpp"
#include "TAVRINMacRoutingCore/text/Text.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/json/parse.hpp>

#include <atomic>

namespace tavrin::runtime {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using namespace std::chrono_literals;

struct CoreLogStream::State {
    asio::io_context context;
    std::atomic<bool> stopping{false};
    std::atomic<bool> finished{false};
    std::atomic<int> connections{0};
    // The socket open now, closed from the destructor through the context.
    websocket::stream<beast::tcp_stream>* open = nullptr;
};

namespace {

// The longest message taken; a longer one ends its socket.
constexpr std::size_t maxMessage = 1 << 20;

asio::awaitable<void> produce(CoreLogStream::State* state, CoreLogStream::EndpointSource source,
                              std::function<void(std::string)> onLine) {
    auto executor = co_await asio::this_coro::executor;
    while (!state->stopping.load()) {
        const auto endpoint = source();
        if (!endpoint || endpoint->port <= 0 || endpoint->port > 65535) break;
        {
            websocket::stream<beast::tcp_stream> socket(executor);
            auto closeCode = websocket::close_code::going_away;
            state->open = &socket;
            try {
                beast::get_lowest_layer(socket).expires_after(3s);
                const asio::ip::tcp::endpoint address(asio::ip::make_address_v4("127.0.0.1"),
                                                      static_cast<unsigned short>(endpoint->port));
                co_await beast::get_lowest_layer(socket).async_connect(address,
                                                                       asio::use_awaitable);
                const std::string bearer = "Bearer " + endpoint->secret;
                socket.set_option(
                    websocket::stream_base::decorator([bearer](websocket::request_type& request) {
                        request.set(beast::http::field::authorization, bearer);
                    }));
                co_await socket.async_handshake("127.0.0.1:" + std::to_string(endpoint->port),
                                                "/logs?level=info", asio::use_awaitable);
                beast::get_lowest_layer(socket).expires_never();
                // A slow or hostile core cannot make one message grow without bound. The limit
                // is kept here, not by the socket: the socket's own fails it with a close that
                // then waits for the core to end the connection, which the real core never does
                // (it never reads its log socket), and no line would come again.
                socket.read_message_max(0);
                state->connections.fetch_add(1);
                beast::flat_buffer buffer;
                while (!state->stopping.load()) {
                    buffer.clear();
                    do {
                        co_await socket.async_read_some(buffer, maxMessage + 1 - buffer.size(),
                                                        asio::use_awaitable);
                    } while (!socket.is_message_done() && buffer.size() <= maxMessage);
                    if (buffer.size() > maxMessage) {
                        closeCode = websocket::close_code::too_big;
                        break;
                    }
                    const std::string message = beast::buffers_to_string(buffer.data());
                    if (auto line = RuntimeManager::connectionLogPayload(message))
                        onLine(std::move(*line));
                }
            } catch (const std::exception&) {
                // The core is not listening, refused the credential or closed: try again soon.
            }
            state->open = nullptr;
            if (socket.is_open()) {
                boost::system::error_code ignored;
                beast::get_lowest_layer(socket).expires_after(200ms);
                try {
                    co_await socket.async_close(closeCode, asio::use_awaitable);
                } catch (const std::exception&) {
                }
            }
        }
        if (state->stopping.load()) break;
        asio::steady_timer pause(executor, 250ms);
        boost::system::error_code ignored;
        co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    }
    if (!state->stopping.load()) {
        state->finished.store(true);
    } else {
        state->context.stop();
    }
}

}  // namespace

CoreLogStream::CoreLogStream(EndpointSource endpoint, std::function<void(std::string)> onLine)
    : state_(std::make_unique<State>()) {
    auto flow = produce(state_.get(), std::move(endpoint), std::move(onLine));
    asio::co_spawn(state_->context, std::move(flow), asio::detached);
    thread_ = std::thread([state = state_.get()] { state->context.run(); });
}

CoreLogStream::~CoreLogStream() {
    state_->stopping.store(true);
    auto closeOpen = [state = state_.get()] {
        if (!state->open) return;
        if (state->open->is_open()) {
            // Going away: the pending read ends with an error and the loop stops. The real
            // core never answers the close; the socket's deadline ends the wait for it soon,
            // since the caller (the main actor) waits for this thread.
            beast::get_lowest_layer(*state->open).expires_after(100ms);
            state->open->async_close(websocket::close_code::going_away, [](auto) {});
        } else {
            // Still connecting or in the handshake: a close now would read and write beside the
            // handshake's own. Cancelling ends it with an error and the loop stops.
            beast::get_lowest_layer(*state->open).cancel();
        }
    };
    asio::post(state_->context, closeOpen);
    auto stopAfter = [state = state_.get()] {
        auto timer = std::make_shared<asio::steady_timer>(state->context, 500ms);
        timer->async_wait([state, timer](auto) { state->context.stop(); });
    };
    asio::post(state_->context, stopAfter);
    if (thread_.joinable()) thread_.join();
}

bool CoreLogStream::finished() const {
    return state_->finished.load();
}

int CoreLogStream::connections() const {
    return state_->connections.load();
}

std::optional<std::string> RuntimeManager::connectionLogPayload(std::string_view message) {
    boost::system::error_code ec;
    boost::json::parse_options options;
    options.max_depth = 32;
    const auto value = boost::json::parse(message, ec, {}, options);
    if (ec || !value.is_object()) return std::nullopt;
    const auto& object = value.as_object();
    const boost::json::value* member = object.if_contains("payload");
    if (!member) member = object.if_contains("message");
    std::string line = text::trimmed(json::text(member));
    if (line.empty()) return std::nullopt;
    return line;
}

std::unique_ptr<CoreLogStream> RuntimeManager::connectionLogEvents(
    std::function<void(std::string)> onLine) {
    // The endpoint copy is published on the runtime queue whenever port or secret change.
    auto source = [this]() -> std::optional<CoreLogStream::Endpoint> {
        const Snapshot copy = snapshot();
        return CoreLogStream::Endpoint{copy.activeControllerPort, copy.controllerSecret};
    };
    return std::make_unique<CoreLogStream>(source, std::move(onLine));
}

}  // namespace tavrin::runtime
