#include "tavrin-service/front/ThreadSession.hpp"

#include "tavrin-service/front/AnswerHead.hpp"
#include "tavrin-service/front/Forwarding.hpp"
#include "tavrin-service/front/LoopSession.hpp"
#include "tavrin-service/front/RequestPath.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>

namespace tavrin::service::front {

namespace {

// Waits until `fd` is readable, at most `limit`; false when the time ran out.
bool waitReadable(int fd, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (true) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        pollfd entry{fd, POLLIN, 0};
        const int ready =
            ::poll(&entry, 1, static_cast<int>(std::max<std::int64_t>(left.count(), 0)));
        if (ready > 0) return true;
        if (ready == 0) return false;
        if (errno != EINTR) return true;  // the read that follows reports it
    }
}

// A connection served on a thread of its own, which sleeps in the socket calls themselves: the
// client's request and the core's answer each wake it directly. It serves requests without a
// body whose answer comes in the plain form; at anything else (a request of the front's own, a
// redirect, an upgrade, a body, an error, a stream, any answer the HTTP parser must read) it
// hands the connection to a session on the event loop, in the middle of the request if need
// be, and ends.
class DirectSession {
public:
    DirectSession(ControllerServer::Impl& impl, int client, std::string clientAddress)
        : impl_(impl), client_(client), clientAddress_(std::move(clientAddress)) {}
    DirectSession(const DirectSession&) = delete;
    DirectSession& operator=(const DirectSession&) = delete;

    void run() {
        id_ = impl_.addDirect(client_, idle_);
        if (id_ == 0) {
            ::close(client_);
            return;
        }
        bool first = true;
        while (true) {
            if (buffer_.size() == 0) {
                if (!impl_.setIdle(idle_, true)) break;
                // A new connection must send its request within the limit; idle keep-alive
                // connections wait without one.
                if (first && !waitReadable(client_, impl_.settings.readHeaderTimeout)) break;
                const auto room = buffer_.prepare(8192);
                const long got = receiveSome(client_, room.data(), room.size());
                if (got <= 0) break;
                buffer_.commit(static_cast<std::size_t>(got));
            }
            first = false;
            impl_.setIdle(idle_, false);
            const Step step = serveOne();
            if (step == Step::next) continue;
            if (step == Step::close) break;
            if (handOver(step == Step::answerWaiting)) return;
            break;
        }
        closeCore();
        impl_.remove(id_);
        ::shutdown(client_, SHUT_WR);
        ::close(client_);
    }

private:
    enum class Step { next, close, handOver, answerWaiting };

    Step serveOne() {
        RequestParser parser;
        parser.header_limit(kHeaderLimit);
        parser.body_limit(boost::none);
        beast::error_code error;
        const std::size_t used = parser.put(buffer_.data(), error);
        // An incomplete or faulty header, or a body: the session reads and answers it.
        if (error || !parser.is_header_done() || !parser.is_done()) return Step::handOver;
        auto& request = parser.get();
        if (request.method() == http::verb::head || request.method() == http::verb::connect)
            return Step::handOver;
        const auto target = splitRequestTarget(request.target());
        if (!target || cleanRequestPath(target->path) != target->path) return Step::handOver;
        const auto decoded = percentDecodePath(target->path);
        if (!decoded || *decoded == "/runtime/shutdown" || *decoded == "/latency/test" ||
            isConfigReload(request.method_string(), *decoded))
            return Step::handOver;
        const bool clientKeepAlive = parser.keep_alive();
        const unsigned clientVersion = request.version();
        if (rewriteForCore(request, false, clientAddress_, std::nullopt).wantsUpgrade)
            return Step::handOver;
        std::string head = requestHead(request.base());

        // A kept connection the core closed meanwhile fails the send or the read: the request
        // (it has no body) is then sent once more on a fresh connection.
        bool answered = false;
        for (int attempt = 0; attempt < 2 && !answered; ++attempt) {
            const bool reused = core_ >= 0 && coreBuffer_.size() == 0;
            if (!reused) {
                closeCore();
                if (!connectCore()) {
                    buffer_.consume(used);
                    return answerNotReady(clientKeepAlive);
                }
            }
            const bool retry = reused && attempt == 0;
            iovec part{head.data(), head.size()};
            if (sendAllBlocking(core_, &part, 1, false) != 0) {
                closeCore();
                if (retry) continue;
                buffer_.consume(used);
                return answerNotReady(false);
            }
            const auto room = coreBuffer_.prepare(kHeaderRead);
            const long got = receiveSome(core_, room.data(), room.size());
            if (got <= 0) {
                closeCore();
                if (retry) continue;
                buffer_.consume(used);
                return answerNotReady(false);
            }
            coreBuffer_.commit(static_cast<std::size_t>(got));
            answered = true;
        }
        if (!answered) return Step::close;

        const bool closeAfter = !clientKeepAlive || clientVersion < 11 || impl_.stopping.load();
        const auto bytes = coreBuffer_.data();
        const auto answer = passThroughAnswerHead(
            std::string_view(static_cast<const char*>(bytes.data()), bytes.size()), closeAfter);
        // The request stays in the buffer for the session, which reads it again.
        if (!answer) return Step::answerWaiting;
        buffer_.consume(used);

        const std::size_t buffered = coreBuffer_.size() - answer->headerSize;
        const std::size_t here =
            static_cast<std::size_t>(std::min<std::uint64_t>(buffered, answer->contentLength));
        const std::uint64_t rest = answer->contentLength - here;
        char* start = static_cast<char*>(coreBuffer_.data().data());
        std::array<iovec, 2> parts = {
            iovec{const_cast<char*>(answer->header.data()), answer->header.size()},
            iovec{start + answer->headerSize, here}};
        if (sendAllBlocking(client_, parts.data(), parts.size(), rest > 0) != 0) {
            closeCore();
            return Step::close;
        }
        // Bytes past the body stay; the connection is then not used again.
        coreBuffer_.consume(answer->headerSize + here);
        if (rest > 0 && spliceExactly(core_, client_, pipe_, rest) != 0) {
            closeCore();
            return Step::close;
        }
        if (!answer->coreKeepsConnection) closeCore();
        return closeAfter ? Step::close : Step::next;
    }

    Step answerNotReady(bool keepAlive) {
        const bool open = keepAlive && !impl_.stopping.load();
        std::string bytes = plainAnswerBytes(502, kCoreNotReady, open);
        iovec part{bytes.data(), bytes.size()};
        if (sendAllBlocking(client_, &part, 1, false) != 0) return Step::close;
        return open ? Step::next : Step::close;
    }

    bool connectCore() {
        const auto& endpoint = impl_.coreEndpoint;
        const int fd = ::socket(endpoint.protocol().family(), SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return false;
        if (!impl_.setDirectCore(id_, fd)) {
            ::close(fd);
            return false;
        }
        core_ = fd;
        // The dial's limit: a blocking connect ends at the send timeout.
        timeval limit{static_cast<time_t>(kDialTimeout.count()), 0};
        (void)::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
        int result = ::connect(fd, endpoint.data(), static_cast<socklen_t>(endpoint.size()));
        if (result != 0) {
            closeCore();
            return false;
        }
        limit = timeval{0, 0};
        (void)::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
        const int on = 1;
        (void)::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        return true;
    }

    void closeCore() {
        coreBuffer_.clear();
        if (core_ < 0) return;
        impl_.setDirectCore(id_, -1);
        ::shutdown(core_, SHUT_RDWR);
        ::close(core_);
        core_ = -1;
    }

    // Gives the connection to a session on the event loop; false when none can take it.
    bool handOver(bool answerWaiting) {
        const std::size_t index = impl_.nextContext.fetch_add(1) % impl_.contexts.size();
        if (!impl_.runContext(index)) return false;
        auto& context = *impl_.contexts[index];
        beast::error_code error;
        tcp::socket client(context);
        client.assign(impl_.listenProtocol, client_, error);
        if (error) return false;
        Handover handover;
        if (core_ >= 0) {
            handover.core.emplace(context);
            handover.core->assign(impl_.coreEndpoint.protocol(), core_, error);
            if (error) {
                handover.core.reset();
                if (answerWaiting) {
                    // The session could not read the answer; the client connection is closed.
                    (void)client.release(error);
                    return false;
                }
                closeCore();
            }
        }
        const auto clientBytes = buffer_.data();
        handover.clientBytes.assign(static_cast<const char*>(clientBytes.data()),
                                    clientBytes.size());
        const auto coreBytes = coreBuffer_.data();
        handover.coreBytes.assign(static_cast<const char*>(coreBytes.data()), coreBytes.size());
        handover.clientAddress = clientAddress_;
        handover.answerWaiting = answerWaiting;
        // The session is registered before this connection's entry goes, so that the stop's
        // wait for requests in progress sees one of the two all along; the entry must no
        // longer name the sockets once the session may close them.
        auto removeEntry = [this] { impl_.remove(id_); };
        continueOnLoop(impl_, context, std::move(client), std::move(handover), removeEntry);
        return true;
    }

    ControllerServer::Impl& impl_;
    int client_;
    int core_ = -1;
    std::string clientAddress_;
    std::uint64_t id_ = 0;
    std::atomic<bool> idle_{true};
    beast::flat_buffer buffer_;
    beast::flat_buffer coreBuffer_;
    BlockingPipe pipe_;
};

}  // namespace

bool startDirect(ControllerServer::Impl& impl, int fd, std::string clientAddress) {
    std::lock_guard lock(impl.threadsMutex);
    if (impl.threadsClosed) return false;
    impl.joinEndedDirectThreads();
    if (impl.directThreads.size() >= impl.settings.ownThreads) return false;
    try {
        impl.directThreads.emplace_back([&impl, fd, address = std::move(clientAddress)]() mutable {
            askForShortTurns(kServerTurn);
            {
                DirectSession session(impl, fd, std::move(address));
                session.run();
            }
            impl.directThreadEnded();
        });
    } catch (const std::system_error&) {
        return false;
    }
    return true;
}

}  // namespace tavrin::service::front
