#include "TAVRINMac/systemproxy/SystemProxyWatchdogMode.hpp"

#include "TAVRINMac/systemproxy/MacSystemProxy.hpp"
#include "platform/systemproxy/GSettingsSystemProxyStore.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

namespace tavrin::systemproxy {
namespace {

int terminationPipe = -1;

void onTerminate(int) {
    const int saved = errno;
    const char byte = 1;
    [[maybe_unused]] const auto n = ::write(terminationPipe, &byte, 1);
    errno = saved;
}

void writeFailure(const std::string& description) {
    const std::string line = "System proxy recovery failed: " + description + "\n";
    [[maybe_unused]] const auto n = ::write(STDERR_FILENO, line.data(), line.size());
}

}  // namespace

std::optional<std::string> readWatchdogToken(int fd, int timeoutMilliseconds) {
    // A UUID's 36 characters and the line end; a little room for a carriage return.
    constexpr std::size_t maximum = 40;
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMilliseconds);
    std::string line;
    for (;;) {
        if (const auto end = line.find('\n'); end != std::string::npos) {
            line.resize(end);
            if (!line.empty() && line.back() == '\r') line.pop_back();
            return line;
        }
        if (line.size() > maximum) return std::nullopt;
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) return std::nullopt;
        pollfd entry{fd, POLLIN, 0};
        const int ready = ::poll(&entry, 1, static_cast<int>(left));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) return std::nullopt;
        char chunk[64];
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return std::nullopt;
        line.append(chunk, static_cast<std::size_t>(n));
    }
}

int runSystemProxyWatchdogMode(const std::string& runtimeDirectory) {
    // A hang-up of the terminal the application was started from must not end the watchdog.
    ::signal(SIGHUP, SIG_IGN);
    ::signal(SIGPIPE, SIG_IGN);
    // SIGTERM (a logout ends the session's processes) is taken as the owner's end: its handler
    // wakes the owner wait through a pipe, so the settings are restored before we go. A
    // handler, not a blocked mask: threads made before this point would still take the signal.
    int pipeFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC | O_NONBLOCK) != 0) {
        writeFailure("SIGTERM cannot be watched");
        return 2;
    }
    terminationPipe = pipeFds[1];
    struct sigaction action {};
    action.sa_handler = onTerminate;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    if (::sigaction(SIGTERM, &action, nullptr) != 0) {
        writeFailure("SIGTERM cannot be watched");
        return 2;
    }
    const int stop = pipeFds[0];
    const auto token = readWatchdogToken(STDIN_FILENO, 5000);
    if (!token) {
        writeFailure("no token on standard input");
        ::close(stop);
        return 2;
    }
    MacSystemProxy::Options options;
    options.store = std::make_shared<platform::GSettingsSystemProxyStore>();
    MacSystemProxy proxy(std::move(options));
    const Status done = proxy.runWatchdog(runtimeDirectory, *token, stop);
    ::close(stop);
    if (done) return 0;
    const Error& error = done.error();
    writeFailure(error.localizedDescription.empty()
                     ? error.domain + " error " + std::to_string(error.code)
                     : error.localizedDescription);
    return 2;
}

}  // namespace tavrin::systemproxy
