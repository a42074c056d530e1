/*
 * Turns the raw bytes of a descriptor into lines, for blocking callers and for coroutines. Both
 * readers fill a fixed buffer, feed it to a LineSplitter and call finish once the input ends, so
 * the line rules live in one place. The splitter carries an unfinished line from one feed to the
 * next. The blocking reader queues lines, since one read may complete several, while the coroutine
 * passes them straight to the callback.
 */
#include "platform/process/LineReader.hpp"

#include "platform/process/ProcessError.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <exception>
#include <tuple>

namespace tavrin::platform {
namespace {

constexpr std::size_t readChunk = 16 * 1024;

// Where to cut a piece of text of at most size bytes so that no UTF-8 sequence is split: before
// the last sequence when it runs past the end (and does not start the text).
std::size_t utf8SafeCut(std::string_view text, std::size_t size) {
    // Looks back at most 3 bytes, as the longest sequence has 4. For "abc" plus a lone 0xC3, back
    // is 1 and length 2, so the cut is 3 and the 0xC3 waits for its second byte.
    for (std::size_t back = 1; back <= 3 && back <= size; ++back) {
        const auto byte = static_cast<unsigned char>(text[size - back]);
        if ((byte & 0xC0) == 0x80) continue;  // a continuation byte
        const std::size_t length = (byte & 0xE0) == 0xC0   ? 2
                                   : (byte & 0xF0) == 0xE0 ? 3
                                   : (byte & 0xF8) == 0xF0 ? 4
                                                           : 1;
        // Requiring size > back keeps the cut above zero, so the caller always makes progress,
        // even with a tiny bound.
        if (length > back && size > back) return size - back;
        break;
    }
    return size;
}

}  // namespace

// A bound of 0 would leave no room for any byte and feed would loop forever, so it becomes 1.
LineSplitter::LineSplitter(std::size_t maxLineBytes)
    : maxLineBytes_(std::max<std::size_t>(maxLineBytes, 1)) {}

void LineSplitter::feed(std::string_view bytes, const LineCallback& onLine) {
    while (!bytes.empty()) {
        // A full line is handed on as a piece only once more of it arrives: if a break comes
        // next, it is a line of exactly the bound.
        if (pending_.size() >= maxLineBytes_ && bytes.front() != '\n') {
            // Consumes no input: it only frees room in pending_, and the loop then looks at the
            // same byte again.
            emitPiece(onLine);
            continue;
        }
        const std::size_t room = maxLineBytes_ - pending_.size();
        const auto newline = bytes.find('\n');
        // With a bound of 4, "abcd\n" passes as newline 4 <= room 4; "abcde\n" fails, fills
        // pending_ with "abcd" and takes the piece path on 'e'.
        if (newline != std::string_view::npos && newline <= room) {
            pending_.append(bytes.substr(0, newline));
            bytes.remove_prefix(newline + 1);
            std::string_view line(pending_);
            if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
            // The view points into pending_, which is cleared right after, so a callback must copy
            // what it wants to keep.
            onLine(line);
            pending_.clear();
            continue;
        }
        const std::size_t take = std::min(room, bytes.size());
        pending_.append(bytes.substr(0, take));
        bytes.remove_prefix(take);
    }
}

void LineSplitter::emitPiece(const LineCallback& onLine) {
    const std::size_t cut = utf8SafeCut(pending_, pending_.size());
    onLine(std::string_view(pending_).substr(0, cut));
    // Up to 3 bytes of a cut sequence stay behind and begin the next piece.
    pending_.erase(0, cut);
}

void LineSplitter::finish(const LineCallback& onLine) {
    if (pending_.empty()) return;
    std::string_view line(pending_);
    if (line.back() == '\r') line.remove_suffix(1);
    onLine(line);
    pending_.clear();
}

LineReader::LineReader(int fd, std::size_t maxLineBytes)
    : fd_(fd), splitter_(maxLineBytes), buffer_(readChunk) {}

Result<std::optional<std::string>> LineReader::next() {
    const LineCallback keep = [this](std::string_view line) { ready_.emplace_back(line); };
    // Reads only when the queue is empty, so lines already split are handed out before any later
    // read error or the end shows.
    while (ready_.empty() && !ended_) {
        const ssize_t n = ::read(fd_, buffer_.data(), buffer_.size());
        if (n > 0) {
            splitter_.feed(std::string_view(buffer_.data(), static_cast<std::size_t>(n)), keep);
        } else if (n == 0) {
            // A last line without a break is queued before ended_ is set; later calls drain the
            // queue and then return nothing without reading again.
            splitter_.finish(keep);
            ended_ = true;
        } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
            pollfd entry{fd_, POLLIN, 0};
            // Waits without a time limit, then reads again; a signal during the wait just leads to
            // another read.
            if (::poll(&entry, 1, -1) < 0 && errno != EINTR)
                return makeProcessError(ProcessErrorCode::readFailed, "Could not read", errno);
        } else if (errno != EINTR) {
            return makeProcessError(ProcessErrorCode::readFailed, "Could not read", errno);
        }
    }
    if (ready_.empty()) return std::optional<std::string>();
    std::optional<std::string> line(std::move(ready_.front()));
    ready_.pop_front();
    return line;
}

Status readLines(int fd, const LineCallback& onLine, std::size_t maxLineBytes) {
    LineReader reader(fd, maxLineBytes);
    while (true) {
        auto line = reader.next();
        if (!line) return line.takeError();
        // An empty optional means the end of input, whereas an empty line arrives as an empty
        // string.
        if (!*line) return {};
        onLine(**line);
    }
}

boost::asio::awaitable<Status> readLinesAsync(UniqueFd fd, LineCallback onLine,
                                              std::size_t maxLineBytes) {
    namespace asio = boost::asio;
    auto executor = co_await asio::this_coro::executor;
    asio::posix::stream_descriptor pipe(executor);
    boost::system::error_code assignError;
    pipe.assign(fd.get(), assignError);
    if (assignError)
        co_return makeProcessError(ProcessErrorCode::readFailed, "Could not read",
                                   assignError.value());
    fd.release();  // the stream descriptor closes it now

    LineSplitter splitter(maxLineBytes);
    std::vector<char> buffer(readChunk);
    while (true) {
        std::tuple<boost::system::error_code, std::size_t> outcome;
        try {
            outcome = co_await pipe.async_read_some(asio::buffer(buffer),
                                                    asio::as_tuple(asio::use_awaitable));
        } catch (const boost::system::system_error& failure) {
            // A coroutine cancelled before the read began: Asio throws instead of reading.
            outcome = std::make_tuple(failure.code(), std::size_t{0});
        }
        const auto error = std::get<0>(outcome);
        const auto count = std::get<1>(outcome);
        // Bytes are used before the error is examined, so data that arrives together with an error
        // is not lost.
        if (count > 0) splitter.feed(std::string_view(buffer.data(), count), onLine);
        if (!error) continue;
        // Every ending passes here, so the unfinished last line is handed on before the status is
        // chosen.
        splitter.finish(onLine);
        if (error == asio::error::eof) co_return Status();
        if (error == asio::error::operation_aborted)
            co_return makeProcessError(ProcessErrorCode::cancelled, "The read was cancelled");
        co_return makeProcessError(ProcessErrorCode::readFailed, "Could not read", error.value());
    }
}

void startReadingLines(const boost::asio::any_io_executor& executor, UniqueFd fd,
                       LineCallback onLine, std::function<void(Status)> onEnd,
                       std::size_t maxLineBytes) {
    auto completion = [onEnd = std::move(onEnd)](std::exception_ptr failure, Status status) {
        if (failure) {
            // Only a callback that threw gets here; hand the exception on to the executor.
            std::rethrow_exception(failure);
        }
        if (onEnd) onEnd(std::move(status));
    };
    // The coroutine takes fd and onLine by value, so they live in its frame after this function
    // has returned.
    boost::asio::co_spawn(executor, readLinesAsync(std::move(fd), std::move(onLine), maxLineBytes),
                          std::move(completion));
}

}  // namespace tavrin::platform
