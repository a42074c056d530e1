/*
 * Carries typed requests and replies as JSON objects, each sent behind its length in four bytes.
 * The encode functions make a body that writeMessage frames and sends; readMessage returns a body
 * whose members the decode functions check before they build a value. One deadline covers a whole
 * message in either direction. Failures are reported as protocol errors, whose codes tell a peer
 * that closed between messages from one that broke off inside a message.
 */
#include "TAVRINPrivilegedProtocol/PrivilegedTunServiceProtocol.hpp"

#include "TAVRINMacRoutingCore/common/Base64.hpp"
#include "TAVRINMacRoutingCore/json/JSONParse.hpp"

#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>

#include <poll.h>
#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <limits>

namespace tavrin::privileged {

namespace {

using Clock = std::chrono::steady_clock;

// encodeRequest and parseReply take the words from here, but decodeRequest and the encodeReply
// functions spell them out themselves, so a changed word must be changed there too.
constexpr std::string_view kindName(RequestKind kind) {
    switch (kind) {
        case RequestKind::start:
            return "start";
        case RequestKind::stop:
            return "stop";
        case RequestKind::status:
            return "status";
    }
    return "";
}

Result<boost::json::object> parseObject(std::string_view body) {
    auto parsed = json::parseJSON(body, 8);
    if (!parsed) return protocolError(ProtocolError::malformed, "message is not JSON");
    if (!parsed->is_object())
        return protocolError(ProtocolError::malformed, "message is not a JSON object");
    return std::move(parsed->as_object());
}

Error wrongType(std::string_view member) {
    return protocolError(ProtocolError::wrongType,
                         "member \"" + std::string(member) + "\" is missing or of the wrong type");
}

// The object of a reply of the given kind.
Result<boost::json::object> parseReply(std::string_view body, RequestKind kind) {
    auto object = parseObject(body);
    if (!object) return object;
    const auto* k = object->if_contains("kind");
    if (!k || !k->is_string()) return wrongType("kind");
    // A well-formed reply to a different request is refused here, before its other members are
    // read. A stop reply, for instance, never passes as a status reply.
    if (k->as_string() != kindName(kind))
        return protocolError(ProtocolError::unknownKind, "unexpected reply kind");
    return object;
}

Result<std::int32_t> readPid(const boost::json::object& object) {
    const auto* v = object.if_contains("pid");
    if (!v) return wrongType("pid");
    std::int64_t pid = 0;
    // A whole number may be held as signed or unsigned, so both forms are taken. An unsigned value
    // too large for int64 is refused, as is a number held as a double.
    if (v->is_int64()) {
        pid = v->as_int64();
    } else if (v->is_uint64() && v->as_uint64() <= static_cast<std::uint64_t>(
                                                       std::numeric_limits<std::int64_t>::max())) {
        pid = static_cast<std::int64_t>(v->as_uint64());
    } else {
        return wrongType("pid");
    }
    // Checked before the narrowing cast, which would otherwise turn 4294967297 into 1.
    if (pid < std::numeric_limits<std::int32_t>::min() ||
        pid > std::numeric_limits<std::int32_t>::max())
        return wrongType("pid");
    return static_cast<std::int32_t>(pid);
}

// A missing or null "error" is success; anything but a string is refused.
Result<std::optional<std::string>> readOptionalError(const boost::json::object& object) {
    const auto* v = object.if_contains("error");
    if (!v || v->is_null()) return std::optional<std::string>{};
    if (!v->is_string()) return wrongType("error");
    return std::optional<std::string>(std::string(v->as_string()));
}

boost::json::value errorValue(const std::optional<std::string>& error) {
    // No error is written as null, which readOptionalError takes for success. An empty string
    // still counts as an error.
    if (!error) return nullptr;
    return boost::json::value(*error);
}

std::chrono::milliseconds remaining(Clock::time_point end) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
    // Never negative, because poll would take a negative timeout as no limit. Less than a
    // millisecond left becomes 0, so poll looks once and does not wait.
    return left.count() > 0 ? left : std::chrono::milliseconds(0);
}

// Waits for events on fd until end; false when the deadline passed first.
bool waitFor(int fd, short events, Clock::time_point end) {
    for (;;) {
        pollfd p{fd, events, 0};
        // Worked out anew in each round, so signals that interrupt poll cannot stretch the
        // deadline.
        const int timeout = static_cast<int>(remaining(end).count());
        const int n = ::poll(&p, 1, timeout);
        // This also covers a hang-up or an error on the socket, which the caller's recv or send
        // then reports.
        if (n > 0) return true;
        if (n == 0) return false;
        if (errno != EINTR) return true;  // let the read or write report it
    }
}

// Reads exactly out.size() bytes. `started` tells whether any byte of the message came before.
Status readExactly(int fd, char* out, std::size_t size, Clock::time_point end, bool started) {
    std::size_t got = 0;
    while (got < size) {
        if (!waitFor(fd, POLLIN, end))
            return protocolError(ProtocolError::timedOut, "message did not arrive in time");
        // Readiness can be gone by the time of the call. MSG_DONTWAIT then gives EAGAIN and the
        // loop waits again, where a blocking recv could outlast the deadline.
        const ssize_t n = ::recv(fd, out + got, size - got, MSG_DONTWAIT);
        if (n > 0) {
            got += static_cast<std::size_t>(n);
            continue;
        }
        if (n == 0) {
            // An end of stream is an ordinary close only before the first byte of a message. After
            // 2 of the 4 length bytes, or anywhere in the body, where started is true, it is a
            // truncated message.
            if (!started && got == 0)
                return protocolError(ProtocolError::closed, "peer closed the connection");
            return protocolError(ProtocolError::truncated, "peer closed inside a message");
        }
        if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
        return protocolError(ProtocolError::io, "read failed");
    }
    return {};
}

}  // namespace

Error protocolError(ProtocolError code, std::string description) {
    return Error(std::string(kProtocolErrorDomain), static_cast<std::int64_t>(code),
                 std::move(description));
}

bool isProtocolError(const Error& error, ProtocolError code) {
    return error.is(kProtocolErrorDomain, static_cast<std::int64_t>(code));
}

RequestKind kindOf(const Request& request) {
    if (std::holds_alternative<StartRequest>(request)) return RequestKind::start;
    if (std::holds_alternative<StopRequest>(request)) return RequestKind::stop;
    // Whatever is neither start nor stop counts as status, so a new request type needs its own
    // test above.
    return RequestKind::status;
}

std::string encodeRequest(const Request& request) {
    boost::json::object object;
    object["kind"] = kindName(kindOf(request));
    if (const auto* start = std::get_if<StartRequest>(&request)) {
        // The configuration is arbitrary bytes, which a JSON string could not carry as they are;
        // decodeRequest reverses the Base64.
        object["configuration"] = base64::encode(start->configuration);
    }
    return boost::json::serialize(object);
}

Result<Request> decodeRequest(std::string_view body) {
    auto object = parseObject(body);
    if (!object) return object.takeError();
    const auto* k = object->if_contains("kind");
    if (!k || !k->is_string()) return wrongType("kind");
    const std::string_view kind = k->as_string();
    // Stop and status carry nothing else, so further members are ignored.
    if (kind == "stop") return Request(StopRequest{});
    if (kind == "status") return Request(StatusRequest{});
    if (kind != "start") return protocolError(ProtocolError::unknownKind, "unknown request kind");
    const auto* c = object->if_contains("configuration");
    if (!c || !c->is_string()) return wrongType("configuration");
    auto bytes = base64::decode(c->as_string());
    // Text that is not valid Base64 gets the same error as a missing member.
    if (!bytes) return wrongType("configuration");
    return Request(StartRequest{std::move(*bytes)});
}

std::string encodeReply(const StartReply& reply) {
    // The pid is written even beside an error, because decodeStartReply refuses a reply without
    // one.
    boost::json::object object{
        {"kind", "start"}, {"pid", reply.pid}, {"error", errorValue(reply.error)}};
    return boost::json::serialize(object);
}

std::string encodeReply(const StopReply& reply) {
    boost::json::object object{{"kind", "stop"}, {"error", errorValue(reply.error)}};
    return boost::json::serialize(object);
}

std::string encodeReply(const StatusReply& reply) {
    boost::json::object object{{"kind", "status"}, {"pid", reply.pid}, {"log", reply.log}};
    return boost::json::serialize(object);
}

Result<StartReply> decodeStartReply(std::string_view body) {
    auto object = parseReply(body, RequestKind::start);
    if (!object) return object.takeError();
    auto pid = readPid(*object);
    if (!pid) return pid.takeError();
    auto error = readOptionalError(*object);
    if (!error) return error.takeError();
    return StartReply{*pid, std::move(*error)};
}

Result<StopReply> decodeStopReply(std::string_view body) {
    auto object = parseReply(body, RequestKind::stop);
    if (!object) return object.takeError();
    auto error = readOptionalError(*object);
    if (!error) return error.takeError();
    return StopReply{std::move(*error)};
}

Result<StatusReply> decodeStatusReply(std::string_view body) {
    auto object = parseReply(body, RequestKind::status);
    if (!object) return object.takeError();
    auto pid = readPid(*object);
    if (!pid) return pid.takeError();
    const auto* log = object->if_contains("log");
    // The log must be there, though it may be empty; a null is refused, unlike a null error.
    if (!log || !log->is_string()) return wrongType("log");
    return StatusReply{*pid, std::string(log->as_string())};
}

Result<std::string> readMessage(int fd, std::chrono::milliseconds deadline, std::size_t maxBytes) {
    // A fixed end shared by both reads: with a deadline of 5 seconds, a length that takes 3 to
    // arrive leaves 2 for the body. A peer that sends byte by byte gains no extra time.
    const auto end = Clock::now() + deadline;
    std::array<char, 4> head{};
    if (auto status = readExactly(fd, head.data(), head.size(), end, false); !status)
        return status.takeError();
    std::uint32_t length = 0;
    // The highest byte comes first, so 00 00 01 02 gives 258. Without the cast to unsigned char, a
    // byte of 0x80 or more could be sign-extended and overwrite the bits already gathered.
    for (const char c : head) length = (length << 8) | static_cast<unsigned char>(c);
    // Refused before reading the body: an announced size is never allocated unchecked.
    if (length == 0 || length > maxBytes)
        return protocolError(ProtocolError::oversized, "message length out of range");
    std::string body(length, '\0');
    // Passing true makes a close at this point a truncated message even if no byte of the body has
    // come, since its length was already read.
    if (auto status = readExactly(fd, body.data(), body.size(), end, true); !status)
        return status.takeError();
    return body;
}

Status writeMessage(int fd, std::string_view body, std::chrono::milliseconds deadline) {
    // Refused before any byte is sent, so the connection stays usable. An empty body is refused
    // because readMessage does not accept a length of 0.
    if (body.empty() || body.size() > PrivilegedTunConstants::maxMessageBytes) {
        return protocolError(ProtocolError::oversized, "message length out of range");
    }
    const auto end = Clock::now() + deadline;
    // Length and body share one buffer, so a send that stops inside the length is resumed like any
    // other.
    std::string frame;
    frame.reserve(body.size() + 4);
    const auto length = static_cast<std::uint32_t>(body.size());
    // Sends the highest byte first, as readMessage expects: 258 goes out as 00 00 01 02.
    for (int shift = 24; shift >= 0; shift -= 8)
        frame.push_back(static_cast<char>((length >> shift) & 0xFF));
    frame.append(body);
    std::size_t sent = 0;
    while (sent < frame.size()) {
        // Part of the frame may already be sent when this gives up. The reader would take a
        // following message for the rest of this one, so the connection cannot be used for
        // another.
        if (!waitFor(fd, POLLOUT, end))
            return protocolError(ProtocolError::timedOut, "peer did not read in time");
        // send may accept only part of the data, so each round goes on from sent. MSG_NOSIGNAL
        // makes a vanished peer an error here instead of a SIGPIPE, which by default ends the
        // process.
        const ssize_t n =
            ::send(fd, frame.data() + sent, frame.size() - sent, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n > 0) {
            sent += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
        return protocolError(ProtocolError::closed, "peer closed the connection");
    }
    return {};
}

}  // namespace tavrin::privileged
