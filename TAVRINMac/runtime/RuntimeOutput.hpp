#pragma once
#include "platform/process/UniqueFd.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace tavrin::runtime {

// The lines of one chunk of the service's output: a chunk that is not UTF-8 gives none; lines
// end at every Unicode line break, are trimmed, and empty ones are dropped. A line cut between
// two chunks arrives as two lines.
std::vector<std::string> outputLines(std::string_view chunk);

// The level under which an output line shows in the visible log, or nothing when it is hidden:
// the core's per-connection lines ("[TCP]", "[UDP]" in any case) are hidden; a line that names
// its level ("level=warning", "level=error") takes it; otherwise the fallback.
std::optional<std::string> presentationLevel(std::string_view line, std::string_view fallback);

// Reads the service's standard output and error on threads of their own until end of input or
// detach(). Each line goes to `append`, and visible ones to `log`, from the reader's thread.
class ServiceOutputReaders {
public:
    using Append = std::function<void(std::string)>;
    using Log = std::function<void(std::string_view level, std::string_view message)>;

    ServiceOutputReaders(platform::UniqueFd standardOutput, platform::UniqueFd standardError,
                         Append append, Log log);
    ~ServiceOutputReaders();  // detaches
    ServiceOutputReaders(const ServiceOutputReaders&) = delete;
    ServiceOutputReaders& operator=(const ServiceOutputReaders&) = delete;

    // No further line reaches append or log; the threads end and are joined.
    void detach();

    // Waits until both readers have met the end of their input (the service and everything
    // holding its pipes have exited), at most `limit`; whether they did.
    bool waitForEnd(std::chrono::milliseconds limit);

    // How many chunks of output (and ends of input) the readers have handled so far; a chunk's
    // lines have reached `append` before it counts.
    std::uint64_t activity() const;
    // Waits at most `limit` until the readers have handled more than `seen`; the count then.
    std::uint64_t waitForActivity(std::uint64_t seen, std::chrono::milliseconds limit);

private:
    void read(int fd, std::string_view level);

    Append append_;
    Log log_;
    platform::UniqueFd stop_;  // an eventfd that wakes both readers
    std::atomic<bool> detached_{false};
    mutable std::mutex endLock_;
    std::condition_variable endChanged_;
    std::size_t ended_ = 0;
    std::uint64_t activity_ = 0;
    std::vector<std::thread> threads_;
    std::vector<platform::UniqueFd> fds_;
};

}  // namespace tavrin::runtime
