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
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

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

// A controller of the test's own that serves the stream's sockets in turn, each with its own
// frames. After its frames a socket is kept open: read until the client ends it (which answers
// a close frame), or, as the real core's log stream does, never read at all.
class ScriptedController {
public:
    ScriptedController(std::vector<std::vector<std::string>> sockets, bool reads)
        : acceptor_(io_, tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0)),
          sockets_(std::move(sockets)),
          reads_(reads) {
        thread_ = std::thread([this] { serve(); });
    }
    ~ScriptedController() {
        {
            std::lock_guard lock(mutex_);
            ending_ = true;
            ::shutdown(acceptor_.native_handle(), SHUT_RDWR);
            for (const auto& ws : held_) ::shutdown(ws->next_layer().native_handle(), SHUT_RDWR);
        }
        if (thread_.joinable()) thread_.join();
    }

    int port() const { return acceptor_.local_endpoint().port(); }

private:
    void serve() {
        for (const auto& frames : sockets_) {
            tcp::socket socket(io_);
            boost::system::error_code ec;
            acceptor_.accept(socket, ec);
            if (ec) return;
            websocket::stream<tcp::socket>* ws = nullptr;
            {
                std::lock_guard lock(mutex_);
                if (ending_) return;
                held_.push_back(
                    std::make_unique<websocket::stream<tcp::socket>>(std::move(socket)));
                ws = held_.back().get();
            }
            ws->accept(ec);
            if (ec) continue;
            ws->text(true);
            for (const auto& frame : frames) {
                ws->write(asio::buffer(frame), ec);
                if (ec) break;
            }
            if (reads_) {
                boost::beast::flat_buffer buffer;
                while (!ec) ws->read(buffer, ec);
            }
        }
    }

    asio::io_context io_;
    tcp::acceptor acceptor_;
    std::vector<std::vector<std::string>> sockets_;
    bool reads_;
    std::mutex mutex_;
    bool ending_ = false;
    // Open until the controller ends.
    std::vector<std::unique_ptr<websocket::stream<tcp::socket>>> held_;
    std::thread thread_;
};

// The standard message of one line, `padding` characters appended to the line.
std::string logFrame(const std::string& line, std::size_t padding = 0) {
    return R"({"type":"info","payload":")" + line + std::string(padding, 'x') + R"("})";
}

// A message may be 1 MiB long; a longer one ends its socket unread, and the next socket, 0.25 s
// later, carries on. Whether or not the core answers the close that follows (the real core's
// log stream never reads).
TEST(CoreLogStream, AFrameOverOneMebibyteIsDroppedAndTheNextSocketCarriesOn) {
    constexpr std::size_t limit = 1 << 20;
    const std::size_t fill = limit - logFrame("at-limit").size();
    const std::string atLimit = logFrame("at-limit", fill);
    const std::string overLimit = logFrame("over-limit", limit + 1 - logFrame("over-limit").size());
    ASSERT_EQ(atLimit.size(), limit);
    ASSERT_EQ(overLimit.size(), limit + 1);
    for (const bool reads : {true, false}) {
        SCOPED_TRACE(reads ? "the core answers the close" : "the core never reads");
        ScriptedController controller(
            {{logFrame("before"), atLimit, logFrame("between"), overLimit, logFrame("lost")},
             {logFrame("after")}},
            reads);
        const int port = controller.port();
        std::mutex mutex;
        std::condition_variable arrived;
        std::vector<std::string> lines;
        auto stream = std::make_unique<CoreLogStream>(
            [port]() -> std::optional<CoreLogStream::Endpoint> {
                return CoreLogStream::Endpoint{port, "secret"};
            },
            [&](std::string line) {
                std::lock_guard lock(mutex);
                lines.push_back(std::move(line));
                arrived.notify_all();
            });
        {
            std::unique_lock lock(mutex);
            ASSERT_TRUE(arrived.wait_for(lock, 20s,
                                         [&] { return !lines.empty() && lines.back() == "after"; }))
                << lines.size()
                << " lines, the last: " << (lines.empty() ? "" : lines.back().substr(0, 40));
        }
        stream.reset();
        ASSERT_EQ(lines.size(), 4u);
        EXPECT_EQ(lines[0], "before");
        EXPECT_EQ(lines[1], "at-limit" + std::string(fill, 'x'));
        EXPECT_EQ(lines[2], "between");
        EXPECT_EQ(lines[3], "after");
    }
}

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
