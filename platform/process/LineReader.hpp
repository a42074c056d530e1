#pragma once
#include "TAVRINMacRoutingCore/common/Result.hpp"
#include "platform/process/UniqueFd.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavrin::platform {

// Lines longer than this are handed on in pieces of at most this many bytes.
inline constexpr std::size_t defaultMaxLineBytes = 64 * 1024;

using LineCallback = std::function<void(std::string_view line)>;

// Cuts a byte stream into lines. A line ends at '\n' (a '\r' just before it is dropped); a
// line longer than the bound is split into pieces of at most maxLineBytes, cut before a UTF-8
// sequence that would not fit, so that memory stays bounded whatever the writer sends.
class LineSplitter {
public:
    explicit LineSplitter(std::size_t maxLineBytes = defaultMaxLineBytes);

    // Hands on every line (and piece) that the bytes complete.
    void feed(std::string_view bytes, const LineCallback& onLine);
    // Hands on the text after the last line break, if any: the last line had no '\n'.
    void finish(const LineCallback& onLine);

private:
    void emitPiece(const LineCallback& onLine);

    std::size_t maxLineBytes_;
    std::string pending_;
};

// Reads lines from a descriptor, blocking: for a thread of its own. Does not own the
// descriptor; a non-blocking one is waited on with poll.
class LineReader {
public:
    explicit LineReader(int fd, std::size_t maxLineBytes = defaultMaxLineBytes);

    // The next line; nothing once the input has ended.
    Result<std::optional<std::string>> next();

private:
    int fd_;
    LineSplitter splitter_;
    std::deque<std::string> ready_;
    std::vector<char> buffer_;
    bool ended_ = false;
};

// Hands every line of fd to onLine until the end of input (blocking).
Status readLines(int fd, const LineCallback& onLine,
                 std::size_t maxLineBytes = defaultMaxLineBytes);

// Reads the pipe on the calling coroutine's executor and hands every line to onLine until the
// end of input. Cancellation ends it with `cancelled` (after handing on a partial last line).
boost::asio::awaitable<Status> readLinesAsync(UniqueFd fd, LineCallback onLine,
                                              std::size_t maxLineBytes = defaultMaxLineBytes);

// Starts readLinesAsync on executor; onEnd (if set) gets its status once the input has ended.
// For a child's output: the reader ends when the last writer of the pipe has closed it.
void startReadingLines(const boost::asio::any_io_executor& executor, UniqueFd fd,
                       LineCallback onLine, std::function<void(Status)> onEnd = {},
                       std::size_t maxLineBytes = defaultMaxLineBytes);

}  // namespace tavrin::platform
