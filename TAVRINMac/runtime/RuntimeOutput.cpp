/*
 * Turns the service's raw output into separate lines, drops or grades them for the visible log,
 * and runs one reader thread for each valid pipe. A reader waits on its pipe and on a shared
 * eventfd, splits what it read, hands over the lines and then raises the shared counters. Those
 * counters sit under one mutex, and the two wait calls sleep on them. Detaching sets a flag, wakes
 * the readers and joins them before the pipes close.
 */
#include "TAVRINMac/runtime/RuntimeOutput.hpp"

#include "TAVRINMacRoutingCore/text/Text.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>

namespace tavrin::runtime {

std::vector<std::string> outputLines(std::string_view chunk) {
    std::vector<std::string> lines;
    if (!text::isValidUTF8(chunk)) return lines;
    std::string current;
    // "a\r\nb" flushes at both breaks; the second flush finds nothing and adds no line, so the
    // result is "a" and "b".
    auto flush = [&] {
        std::string line = text::trimmed(current);
        if (!line.empty()) lines.push_back(std::move(line));
        current.clear();
    };
    std::size_t pos = 0;
    while (pos < chunk.size()) {
        const std::size_t start = pos;
        const char32_t c = text::decodeNext(chunk, pos);
        const bool lineBreak = c == U'\n' || c == U'\v' || c == U'\f' || c == U'\r' ||
                               c == U'\u0085' || c == U'\u2028' || c == U'\u2029';
        if (lineBreak) {
            flush();
        } else {
            current.append(chunk.substr(start, pos - start));
        }
    }
    flush();
    return lines;
}

std::optional<std::string> presentationLevel(std::string_view line, std::string_view fallback) {
    const std::string lower = text::asciiLowercased(line);
    // This test comes first, so a "[TCP]" line stays hidden even when it also says level=error.
    if (lower.find("[tcp]") != std::string::npos || lower.find("[udp]") != std::string::npos)
        return std::nullopt;
    if (lower.find("level=error") != std::string::npos ||
        lower.find("level=fatal") != std::string::npos)
        return std::string("err");
    if (lower.find("level=warning") != std::string::npos) return std::string("warn");
    return std::string(fallback);
}

ServiceOutputReaders::ServiceOutputReaders(platform::UniqueFd standardOutput,
                                           platform::UniqueFd standardError, Append append, Log log)
    : append_(std::move(append)),
      log_(std::move(log)),
      stop_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    fds_.push_back(std::move(standardOutput));
    fds_.push_back(std::move(standardError));
    // The threads use plain descriptor numbers, so fds_ must keep its owners open until detach()
    // has joined them. A negative descriptor gets no thread.
    const int out = fds_[0].get();
    const int err = fds_[1].get();
    if (out >= 0) threads_.emplace_back([this, out] { read(out, "info"); });
    if (err >= 0) threads_.emplace_back([this, err] { read(err, "warn"); });
}

ServiceOutputReaders::~ServiceOutputReaders() {
    detach();
}

void ServiceOutputReaders::detach() {
    detached_.store(true);
    // Nobody reads the eventfd, so it stays readable and this one write wakes both readers. Call
    // detach() from another thread than a reader, because it joins them.
    if (stop_) {
        const std::uint64_t one = 1;
        (void)!::write(stop_.get(), &one, sizeof one);
    }
    for (auto& thread : threads_) {
        if (thread.joinable()) thread.join();
    }
    threads_.clear();
}

bool ServiceOutputReaders::waitForEnd(std::chrono::milliseconds limit) {
    std::unique_lock guard(endLock_);
    // The bound is the number of threads started, so with a single valid pipe one end is enough.
    return endChanged_.wait_for(guard, limit, [&] { return ended_ >= threads_.size(); });
}

std::uint64_t ServiceOutputReaders::activity() const {
    std::lock_guard guard(endLock_);
    return activity_;
}

std::uint64_t ServiceOutputReaders::waitForActivity(std::uint64_t seen,
                                                    std::chrono::milliseconds limit) {
    std::unique_lock guard(endLock_);
    // With seen = 3 and a count already at 4 this returns at once, so a chunk handled before the
    // wait is not missed.
    endChanged_.wait_for(guard, limit, [&] { return activity_ > seen; });
    return activity_;
}

void ServiceOutputReaders::read(int fd, std::string_view level) {
    const auto counted = [this](bool end) {
        {
            std::lock_guard guard(endLock_);
            ++activity_;
            if (end) ++ended_;
        }
        endChanged_.notify_all();
    };
    char buffer[8192];
    for (;;) {
        pollfd fds[2] = {{fd, POLLIN, 0}, {stop_.get(), POLLIN, 0}};
        const int ready = ::poll(fds, stop_ ? 2 : 1, -1);
        if (ready < 0) {
            if (errno == EINTR) continue;
            return;
        }
        // The stop is looked at before the pipe, so output still waiting there is left unread
        // after a detach.
        if (detached_.load() || (fds[1].revents & POLLIN)) return;
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n <= 0) {
            // End of input: the service and its core have exited.
            counted(true);
            return;
        }
        for (auto& line : outputLines(std::string_view(buffer, static_cast<std::size_t>(n)))) {
            // Checked for each line, so a detach in the middle of a chunk drops the rest of it.
            if (detached_.load()) return;
            append_(line);
            const auto shown = presentationLevel(line, level);
            if (shown && log_) log_(*shown, "TAVRINService: " + line);
        }
        counted(false);
    }
}

}  // namespace tavrin::runtime
