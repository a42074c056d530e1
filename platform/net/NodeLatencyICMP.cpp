#include "platform/net/NodeLatencyICMP.hpp"

#include "platform/net/EchoReplyLine.hpp"
#include "platform/process/Process.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>

namespace tavrin::platform {

namespace {

constexpr std::size_t outputLimit = 4096;

bool isLetter(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}
bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

bool validInterfaceName(std::string_view name) {
    if (name.empty() || name.size() > 15 || !isLetter(name.front())) return false;
    for (const char c : name) {
        if (!isLetter(c) && !isDigit(c)) return false;
    }
    return true;
}

bool validHostCharacters(std::string_view host) {
    if (host.empty()) return false;
    for (const char c : host) {
        if (!isLetter(c) && !isDigit(c) && c != '.' && c != '-') return false;
    }
    return true;
}

// Seconds for iputils' -W, which takes fractions: 1200 ms is "1.2".
std::string waitSeconds(std::int64_t timeoutMs) {
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%lld.%03lld", static_cast<long long>(timeoutMs / 1000),
                  static_cast<long long>(timeoutMs % 1000));
    std::string text(buffer);
    while (text.back() == '0') text.pop_back();
    if (text.back() == '.') text.pop_back();
    return text;
}

}  // namespace

bool isIPv4Literal(std::string_view text) {
    in_addr out{};
    return !text.empty() && inet_pton(AF_INET, std::string(text).c_str(), &out) == 1;
}

bool isIPv6Literal(std::string_view text) {
    in6_addr out{};
    return !text.empty() && inet_pton(AF_INET6, std::string(text).c_str(), &out) == 1;
}

NodeLatencyICMP::NodeLatencyICMP(std::string pingPath) : pingPath_(std::move(pingPath)) {}

std::optional<NodeLatencyICMP::Command> NodeLatencyICMP::command(
    std::string_view host, std::int64_t timeoutMs, const std::optional<std::string>& interfaceName,
    bool ipv6, std::string_view pingPath) {
    if (host.empty() || host.size() > 253) return std::nullopt;
    if (host.front() == '-') return std::nullopt;
    if (timeoutMs <= 0) return std::nullopt;
    if (interfaceName && !validInterfaceName(*interfaceName)) return std::nullopt;
    const bool v6Literal = isIPv6Literal(host);
    if (!v6Literal && !validHostCharacters(host)) return std::nullopt;
    Command command{std::string(pingPath), {}};
    if (ipv6 || v6Literal) command.arguments.emplace_back("-6");
    for (const char* a : {"-n", "-c", "1", "-W"}) command.arguments.emplace_back(a);
    command.arguments.push_back(waitSeconds(timeoutMs));
    if (interfaceName) {
        command.arguments.emplace_back("-I");
        command.arguments.push_back(*interfaceName);
    }
    command.arguments.emplace_back(host);
    return command;
}

std::optional<std::int64_t> NodeLatencyICMP::parseLatency(std::string_view output) {
    std::optional<std::int64_t> best;
    for (const auto figure : matchEchoReplyRTTs(output)) {
        double value = 0;
        const auto [end, ec] = std::from_chars(figure.data(), figure.data() + figure.size(), value);
        if (ec != std::errc() || end != figure.data() + figure.size()) continue;
        if (!std::isfinite(value) || value < 0) continue;
        const double rounded = std::round(value);
        if (rounded >= 9223372036854775808.0) continue;
        const auto ms = std::max<std::int64_t>(1, static_cast<std::int64_t>(rounded));
        if (!best || ms < *best) best = ms;
    }
    return best;
}

std::optional<std::int64_t> NodeLatencyICMP::measure(
    const std::string& host, std::int64_t timeoutMs,
    const std::optional<std::string>& interfaceName, const CancellationHandle& cancel) const {
    if (cancel.isCancelled()) return std::nullopt;
    if (!isIPv4Literal(host) && !isIPv6Literal(host)) return std::nullopt;
    if (!interfaceName) return std::nullopt;
    const auto built = command(host, timeoutMs, interfaceName, false, pingPath_);
    if (!built) return std::nullopt;

    ProcessOptions options;
    options.executable = built->executable;
    options.arguments = built->arguments;
    // Parsed in the C locale: a decimal comma would hide every figure.
    options.environment = ProcessEnvironment::inherited().set("LC_ALL", "C");
    options.standardInput = StdioMode::null;
    options.standardOutput = StdioMode::pipe;
    options.standardError = StdioMode::null;
    // A run starts a ping per node from what may be a large process: no fork's page-table copy.
    options.lightweightStart = true;
    auto spawned = Process::spawn(options);
    if (!spawned) return std::nullopt;
    Process child = std::move(*spawned);
    UniqueFd out = child.takeStandardOutput();
    ::fcntl(out.get(), F_SETFL, ::fcntl(out.get(), F_GETFL) | O_NONBLOCK);

    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    std::string output;
    // Short slices so that a cancellation is noticed quickly; leaving early kills the child.
    while (out) {
        if (cancel.isCancelled() || std::chrono::steady_clock::now() >= deadline)
            return std::nullopt;
        pollfd fd{out.get(), POLLIN, 0};
        const int ready = ::poll(&fd, 1, 20);
        if (ready < 0 && errno != EINTR) return std::nullopt;
        if (ready <= 0) continue;
        char buffer[1024];
        const ssize_t n = ::read(out.get(), buffer, sizeof buffer);
        if (n > 0) {
            if (output.size() < outputLimit) {
                output.append(buffer, std::min<std::size_t>(static_cast<std::size_t>(n),
                                                            outputLimit - output.size()));
            }
        } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
            out.reset();
        }
    }
    for (;;) {
        if (cancel.isCancelled()) return std::nullopt;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return std::nullopt;
        auto status = child.waitFor(std::min(left, std::chrono::milliseconds(20)));
        if (!status) return std::nullopt;
        if (status->has_value()) {
            if (!(*status)->success()) return std::nullopt;
            break;
        }
    }
    return parseLatency(output);
}

}  // namespace tavrin::platform
