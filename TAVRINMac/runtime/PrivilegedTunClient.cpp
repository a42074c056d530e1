/*
 * Talks to the privileged helper over a Unix socket, one request and one reply at a time under
 * lock_. start opens the connection when there is none, while stop and status use only one that
 * exists. The connection outlives a call, so a reply that misses its deadline may still arrive;
 * staleReplies_ counts these, and the next request reads them off first.
 */
#include "TAVRINMac/runtime/PrivilegedTunClient.hpp"

#include <sys/socket.h>
#include <sys/un.h>

#include <cstring>

namespace tavrin::runtime {

namespace {

using namespace privileged;
using Clock = std::chrono::steady_clock;

Error failure(std::string text) {
    return Error(std::string(kPrivilegedTunErrorDomain), kPrivilegedTunFailure, std::move(text));
}

Error timedOut() {
    return Error(std::string(kPrivilegedTunErrorDomain), kPrivilegedTunTimedOut,
                 "The TUN background service timed out. Check its approval in System Settings and "
                 "try again.");
}

// Never negative: once the deadline has passed, the remaining steps get a timeout of zero.
std::chrono::milliseconds left(Clock::time_point end) {
    const auto rest = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
    return rest.count() > 0 ? rest : std::chrono::milliseconds(0);
}

}  // namespace

// The caller holds lock_. An open connection is reused, and a new one is stored only after the
// peer check, so a connection_ that is set has passed it.
Status PrivilegedTunClient::connectLocked() {
    if (connection_) return {};
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const auto& path = options_.socketPath.native();
    // A path that fills sun_path is refused too, because the zeroed address must keep one byte to
    // end the string.
    if (path.size() >= sizeof(address.sun_path))
        return failure("The TUN background service is unavailable.");
    std::memcpy(address.sun_path, path.c_str(), path.size());
    platform::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd ||
        ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
        return failure("The TUN background service is unavailable.");
    }
    // The configuration carries the controller secret: only the real helper may receive it.
    if (auto helper = verifyServerPeer(fd.get(), options_.socketPath, options_.helperUid); !helper)
        return helper.takeError();
    connection_ = std::move(fd);
    staleReplies_ = 0;
    return {};
}

// Needs an open connection. One deadline covers draining, sending and waiting: with a timeout of 5
// s, 2 s spent on late replies leave 3 s for the rest.
Result<std::string> PrivilegedTunClient::requestLocked(const Request& request,
                                                       std::chrono::milliseconds timeout) {
    const auto end = Clock::now() + timeout;
    // Replies are matched to requests by order alone. If a status request timed out, the count is
    // 1 and the next stop drops one message before sending; otherwise it would decode the status
    // reply as its own.
    while (staleReplies_ > 0) {
        auto late = readMessage(connection_.get(), left(end));
        if (!late) {
            if (isProtocolError(late.error(), ProtocolError::timedOut)) return timedOut();
            disconnect();
            return late.takeError();
        }
        --staleReplies_;
    }
    if (auto sent = writeMessage(connection_.get(), encodeRequest(request), left(end)); !sent) {
        // Even a timeout drops the connection here, since part of the message may already be sent
        // and a further request would run into it.
        disconnect();
        return isProtocolError(sent.error(), ProtocolError::timedOut) ? timedOut()
                                                                      : sent.takeError();
    }
    auto reply = readMessage(connection_.get(), left(end));
    if (!reply) {
        if (isProtocolError(reply.error(), ProtocolError::timedOut)) {
            // The request went out whole, so the stream is still in step and only owes one reply.
            ++staleReplies_;
            return timedOut();
        }
        disconnect();
        return reply.takeError();
    }
    return reply;
}

Result<std::int32_t> PrivilegedTunClient::start(std::string_view configuration) {
    std::lock_guard guard(lock_);
    // Approval is asked for before connecting, so a refusal leaves an existing connection as it
    // was.
    if (options_.ensureApproved) {
        if (auto approved = options_.ensureApproved(); !approved) return approved.takeError();
    }
    if (auto connected = connectLocked(); !connected) return connected.takeError();
    auto body = requestLocked(StartRequest{std::string(configuration)}, options_.startTimeout);
    // A start that failed in any way drops the connection, so no half-made session survives.
    if (!body) {
        disconnect();
        return body.takeError();
    }
    auto reply = decodeStartReply(*body);
    if (!reply) {
        disconnect();
        return reply.takeError();
    }
    // A reply without an error text but with a pid of 0 or less is a failed start as well.
    if (reply->error || reply->pid <= 0) {
        disconnect();
        return failure(reply->error.value_or("The privileged proxy core did not start."));
    }
    return reply->pid;
}

// Without a connection there is nothing to stop, which counts as success. Unlike status, a timeout
// here gives up the connection.
Status PrivilegedTunClient::stop() {
    std::lock_guard guard(lock_);
    if (!connection_) return {};
    auto body = requestLocked(StopRequest{}, options_.stopTimeout);
    if (!body) {
        disconnect();
        return body.takeError();
    }
    auto reply = decodeStopReply(*body);
    if (!reply) {
        disconnect();
        return reply.takeError();
    }
    if (reply->error) {
        disconnect();
        return failure(*reply->error);
    }
    return {};
}

Result<PrivilegedTunStatus> PrivilegedTunClient::status() {
    std::lock_guard guard(lock_);
    if (!connection_) return PrivilegedTunStatus{};
    auto body = requestLocked(StatusRequest{}, options_.statusTimeout);
    if (!body) {
        // A helper that is only slow keeps its connection and the session it owns.
        if (body.error().is(kPrivilegedTunErrorDomain, kPrivilegedTunTimedOut)) {
            return PrivilegedTunStatus{0, "", false};
        }
        // For an error other than a timeout, requestLocked has already dropped the connection.
        return body.takeError();
    }
    auto reply = decodeStatusReply(*body);
    if (!reply) {
        disconnect();
        return reply.takeError();
    }
    return PrivilegedTunStatus{reply->pid, std::move(reply->log), true};
}

// Also reached from methods that hold lock_, so the lock must let the same thread take it again.
// The count goes with the connection, as a new one owes no replies.
void PrivilegedTunClient::disconnect() {
    std::lock_guard guard(lock_);
    connection_.reset();
    staleReplies_ = 0;
}

}  // namespace tavrin::runtime
