#pragma once
#include "TAVRINMacRoutingCore/concurrency/CancellationHandle.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavrin::platform {

// One ICMP echo to an address literal, sent out of one named interface by iputils' ping.
// Every failure (an unsafe input, a host name, no reply, a non-zero exit, the time limit,
// cancellation) is an absent value.
class NodeLatencyICMP {
public:
    struct Command {
        std::string executable;
        std::vector<std::string> arguments;
        friend bool operator==(const Command&, const Command&) = default;
    };

    // iputils' ping by absolute path, never looked up in the search path.
    static constexpr std::string_view defaultPingPath = "/usr/bin/ping";

    explicit NodeLatencyICMP(std::string pingPath = std::string(defaultPingPath));

    std::optional<std::int64_t> measure(const std::string& host, std::int64_t timeoutMs,
                                        const std::optional<std::string>& interfaceName,
                                        const CancellationHandle& cancel) const;

    // Refuses an empty or >253-byte host, a leading "-", a time-out of 0 or less, an interface
    // name outside [A-Za-z][A-Za-z0-9]{0,14} and a non-IPv6 host outside [A-Za-z0-9.-]+.
    // "-n -c 1 -W <seconds> [-I <if>] <host>", with "-6" first for IPv6 (its -W is in seconds;
    // its -b would mean broadcast).
    static std::optional<Command> command(std::string_view host, std::int64_t timeoutMs,
                                          const std::optional<std::string>& interfaceName,
                                          bool ipv6, std::string_view pingPath = defaultPingPath);
    // The smallest reply figure, rounded half away from zero and at least 1.
    static std::optional<std::int64_t> parseLatency(std::string_view output);

private:
    std::string pingPath_;
};

bool isIPv4Literal(std::string_view text);
bool isIPv6Literal(std::string_view text);

}  // namespace tavrin::platform
