/*
 * Measures a round trip by running the system's ping as a child process and parsing its output.
 * pingDirect finds the program, starts it with the arguments from pingArguments, collects both
 * pipes through drain, then waits for the exit status before it parses anything. The StopScope is
 * checked before the start and in both loops, so a cancellation or a passed deadline ends the call
 * with an error.
 */
#include "tavrin-service/latency/PingDirect.hpp"

#include "TAVRINMacRoutingCore/text/Text.hpp"
#include "platform/process/Process.hpp"
#include "tavrin-service/latency/DirectInterfaces.hpp"
#include "tavrin-service/latency/EchoReplyParser.hpp"
#include "tavrin-service/latency/LatencyTarget.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace tavrin::service {

namespace {

constexpr std::size_t outputLimit = 65536;
constexpr std::size_t errorLimit = 4096;
constexpr const char* rootSearchPath = "/usr/sbin:/usr/bin:/sbin:/bin";

// Reads what is there; false at end of input (or a read error).
bool drain(int fd, std::string& into, std::size_t limit) {
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n > 0) {
            const auto count = static_cast<std::size_t>(n);
            // Past the limit the bytes are still read but dropped, since ping would block on a
            // full pipe if reading stopped.
            if (into.size() < limit) into.append(buffer, std::min(count, limit - into.size()));
            continue;
        }
        if (n < 0 && (errno == EINTR)) continue;
        // An empty pipe that is still open gives true; end of input (n is 0) and other errors give
        // false, which makes the caller close it.
        return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    }
}

std::string firstLine(std::string_view s) {
    const std::string line(text::trimWhitespaceAndNewlines(s.substr(0, s.find('\n'))));
    return line;
}

}  // namespace

std::vector<std::string> pingArguments(const std::string& interfaceName,
                                       const boost::asio::ip::address& raw) {
    // The family flag and the printed address both come from the converted address, so they cannot
    // disagree.
    const boost::asio::ip::address address = unmappedAddress(raw);
    return {
        address.is_v4() ? "-4" : "-6", "-n", "-c", "1", "-I", interfaceName, address.to_string()};
}

std::string pingSearchPath() {
    if (::geteuid() == 0) return rootSearchPath;
    const char* path = std::getenv("PATH");
    return path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin";
}

Result<std::int64_t> pingDirect(const std::string& searchPath, const std::string& interfaceName,
                                const boost::asio::ip::address& address, const StopScope& scope) {
    const auto executable = platform::findExecutable("ping", searchPath);
    if (!executable) return latencyError("ping: executable file not found in the search path");

    platform::ProcessOptions options;
    options.executable = *executable;
    options.arguments = pingArguments(interfaceName, address);
    // The C locale keeps ping's messages untranslated for parseEchoReplyRTT.
    options.environment = platform::ProcessEnvironment::inherited().set("LC_ALL", "C");
    options.standardInput = platform::StdioMode::null;
    options.standardOutput = platform::StdioMode::pipe;
    options.standardError = platform::StdioMode::pipe;
    // Checked before the spawn so that a scope that has already stopped starts no process.
    if (scope.stopped()) return latencyError("ping: no time left");
    auto spawned = platform::Process::spawn(options);
    if (!spawned) return latencyError("ping: " + spawned.error().localizedDescription);
    platform::Process child = std::move(*spawned);
    platform::UniqueFd out = child.takeStandardOutput();
    platform::UniqueFd err = child.takeStandardError();
    // drain reads until the pipe is empty, so with a blocking descriptor it would hang there and
    // miss the deadline.
    for (const int fd : {out.get(), err.get()}) {
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    }

    // Reads both pipes until ping closes them; the Process kills and reaps its group when we
    // leave early.
    std::string output;
    std::string errors;
    for (;;) {
        if (scope.stopped()) return latencyError("ping: timed out");
        std::vector<pollfd> fds;
        if (out) fds.push_back(pollfd{out.get(), POLLIN, 0});
        if (err) fds.push_back(pollfd{err.get(), POLLIN, 0});
        if (fds.empty()) break;
        // Only the first entries are pipes. The stop descriptors appended next just wake the poll
        // and must not be drained.
        const std::size_t pipes = fds.size();
        scope.appendPollDescriptors(fds);
        const int ready = ::poll(fds.data(), fds.size(), scope.pollTimeoutMs());
        // After an interrupted poll the revents are still zero, so the loop reads nothing and goes
        // round again.
        if (ready < 0 && errno != EINTR) return latencyError("ping: waiting for output failed");
        for (std::size_t i = 0; i < pipes; ++i) {
            // Tests for any event, not just POLLIN: a hang-up without data must also reach drain,
            // which then reports the end.
            if (fds[i].revents == 0) continue;
            platform::UniqueFd& pipe = fds[i].fd == out.get() ? out : err;
            std::string& into = fds[i].fd == out.get() ? output : errors;
            if (!drain(pipe.get(), into, &into == &output ? outputLimit : errorLimit)) pipe.reset();
        }
    }
    // Closed pipes do not prove that ping has exited, so its status is awaited in slices of at
    // most 100 ms, with the scope checked between them.
    for (;;) {
        auto status = child.waitFor(
            std::chrono::milliseconds(scope.pollTimeoutMs(std::chrono::milliseconds(100))));
        if (!status) return latencyError("ping: " + status.error().localizedDescription);
        if (status->has_value()) {
            const platform::ExitStatus& exit = **status;
            if (!exit.success()) {
                std::string message = "ping: " + exit.description();
                // The first line of ping's error output is added in brackets when there is one.
                if (const std::string detail = firstLine(errors); !detail.empty()) {
                    message += " (" + detail + ")";
                }
                return latencyError(message);
            }
            break;
        }
        if (scope.stopped()) return latencyError("ping: timed out");
    }
    return parseEchoReplyRTT(output);
}

}  // namespace tavrin::service
