#include "TAVRINMac/runtime/CoreLogStream.hpp"

#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

#include <sys/socket.h>
#include <sys/time.h>

#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <thread>

namespace tavrin::runtime {
namespace {

namespace asio = boost::asio;
namespace websocket = boost::beast::websocket;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

// One connection of the stream on a loopback controller of the test's own, which answers the
// upgrade or leaves it unanswered. What reached it after the upgrade request is kept.
class OneConnectionController {
public:
    explicit OneConnectionController(bool answerUpgrade)
        : acceptor_(io_, tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0)) {
        thread_ = std::thread([this, answerUpgrade] { serve(answerUpgrade); });
    }
    ~OneConnectionController() {
        // Wakes an accept still waiting when a test ends early.
        ::shutdown(acceptor_.native_handle(), SHUT_RDWR);
        if (thread_.joinable()) thread_.join();
    }

    int port() const { return acceptor_.local_endpoint().port(); }
    // Set once the upgrade request has been read (and answered, when asked).
    std::future<void> requestRead() { return requestRead_.get_future(); }
    // After the connection ended: the close code a close frame carried, if one came.
    std::optional<int> closeCode() {
        thread_.join();
        return closeCode_;
    }
    // After the connection ended: the bytes that followed an unanswered upgrade request.
    std::string bytesAfterRequest() {
        thread_.join();
        return after_;
    }

private:
    void serve(bool answerUpgrade) {
        tcp::socket socket(io_);
        boost::system::error_code ec;
        acceptor_.accept(socket, ec);
        if (ec) {
            requestRead_.set_value();
            return;
        }
        // A client that never ends the connection fails the test instead of hanging it.
        timeval patience{10, 0};
        ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
        if (answerUpgrade) {
            websocket::stream<tcp::socket> ws(std::move(socket));
            ws.accept(ec);
            requestRead_.set_value();
            if (ec) return;
            boost::beast::flat_buffer buffer;
            while (!ec) ws.read(buffer, ec);
            if (ec == websocket::error::closed) closeCode_ = ws.reason().code;
            return;
        }
        asio::streambuf request;
        const auto head = asio::read_until(socket, request, "\r\n\r\n", ec);
        request.consume(head);
        requestRead_.set_value();
        after_.assign(asio::buffers_begin(request.data()), asio::buffers_end(request.data()));
        char chunk[256];
        for (;;) {
            const auto n = socket.read_some(asio::buffer(chunk), ec);
            if (ec) break;
            after_.append(chunk, n);
        }
    }

    asio::io_context io_;
    tcp::acceptor acceptor_;
    std::promise<void> requestRead_;
    std::optional<int> closeCode_;
    std::string after_;
    std::thread thread_;
};

// Ending the stream (the connection went down) at each stage of its socket: an open socket is
// closed as going away; a handshake still waiting is abandoned without a frame of its own.
TEST(CoreLogStream, EndingItClosesTheSocketAtWhateverStageItIs) {
    struct Case {
        const char* stage;
        bool answerUpgrade;
    };
    const Case cases[] = {{"reading messages", true}, {"waiting for the upgrade", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stage);
        OneConnectionController controller(c.answerUpgrade);
        const int port = controller.port();
        auto stream = std::make_unique<CoreLogStream>(
            [port]() -> std::optional<CoreLogStream::Endpoint> {
                return CoreLogStream::Endpoint{port, "secret"};
            },
            [](std::string) {});
        ASSERT_EQ(controller.requestRead().wait_for(5s), std::future_status::ready);
        if (c.answerUpgrade) {
            const auto deadline = std::chrono::steady_clock::now() + 5s;
            while (stream->connections() == 0 && std::chrono::steady_clock::now() < deadline)
                std::this_thread::sleep_for(5ms);
            ASSERT_EQ(stream->connections(), 1);
        }
        stream.reset();
        if (c.answerUpgrade) {
            EXPECT_EQ(controller.closeCode(), static_cast<int>(websocket::close_code::going_away));
        } else {
            // A close frame here would have been written beside the handshake's read.
            EXPECT_EQ(controller.bytesAfterRequest(), "");
        }
    }
}

}  // namespace
}  // namespace tavrin::runtime
