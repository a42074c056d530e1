#pragma once
#include "TAVRINMacRoutingCore/common/Result.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace tavrin::privileged {

// The names both ends and the installed files agree on.
struct PrivilegedTunConstants {
    static constexpr std::string_view machServiceName = "com.tavrin.macos.tun-helper";
    static constexpr std::string_view socketDirectory = "/run/tavrin-helper";
    static constexpr std::string_view socketName = "tun-helper.sock";
    static constexpr std::string_view unitName = "tavrin-tun-helper";
    static constexpr std::string_view helperExecutableName = "TAVRINPrivilegedHelper";
    static constexpr std::string_view appExecutableName = "TAVRINMac";
    static constexpr int protocolVersion = 1;
    // A start carries up to 4 MiB of configuration, Base64 in the message.
    static constexpr std::size_t maxMessageBytes = 6u * 1024u * 1024u;
};

// Failures of the message layer: the domain and its codes.
inline constexpr std::string_view kProtocolErrorDomain = "PrivilegedProtocol";
enum class ProtocolError : std::int64_t {
    truncated = 1,    // the peer closed inside a message
    oversized = 2,    // the announced length is zero or above the cap
    malformed = 3,    // not a JSON object
    wrongType = 4,    // a member is missing or of the wrong type
    unknownKind = 5,  // a kind neither end knows
    timedOut = 6,     // the whole message did not arrive (or leave) before the deadline
    closed = 7,       // the peer closed between messages
    io = 8,
};
Error protocolError(ProtocolError code, std::string description);
bool isProtocolError(const Error& error, ProtocolError code);

enum class RequestKind { start, stop, status };

struct StartRequest {
    std::string configuration;  // the core's YAML, as bytes
};
struct StopRequest {};
struct StatusRequest {};
using Request = std::variant<StartRequest, StopRequest, StatusRequest>;

struct StartReply {
    std::int32_t pid = 0;
    std::optional<std::string> error;
};
struct StopReply {
    std::optional<std::string> error;
};
struct StatusReply {
    std::int32_t pid = 0;
    std::string log;
};

RequestKind kindOf(const Request& request);

// JSON bodies of the messages (without the length prefix).
std::string encodeRequest(const Request& request);
Result<Request> decodeRequest(std::string_view body);
std::string encodeReply(const StartReply& reply);
std::string encodeReply(const StopReply& reply);
std::string encodeReply(const StatusReply& reply);
Result<StartReply> decodeStartReply(std::string_view body);
Result<StopReply> decodeStopReply(std::string_view body);
Result<StatusReply> decodeStatusReply(std::string_view body);

// One message on a stream socket: a 4-byte big-endian length, then the body. One deadline
// covers the head and the body together, so a peer that trickles bytes cannot hold a reader.
Result<std::string> readMessage(int fd, std::chrono::milliseconds deadline,
                                std::size_t maxBytes = PrivilegedTunConstants::maxMessageBytes);
Status writeMessage(int fd, std::string_view body, std::chrono::milliseconds deadline);

}  // namespace tavrin::privileged
