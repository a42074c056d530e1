/*
 * Downloads one package into a partial file and resumes it when what is on disk can still belong
 * to the announced size. `download()` picks the starting offset, sends a single request and hands
 * two callbacks to the HTTP client: the head callback judges the answer and opens the file, the
 * body callback appends chunks and reports progress. The callbacks, the coroutine and `cancel()`
 * meet in a shared `State`, whose lock guards the cancellation fields. When the transfer has
 * ended, `download()` flushes and closes the file, then turns cancellation, stored error, transfer
 * outcome and byte count, in that order, into one result.
 */
#include "platform/updates/UpdatePackageDownloader.hpp"

#include "TAVRINMacRoutingCore/net/HTTPRange.hpp"
#include "TAVRINMacRoutingCore/text/Text.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <limits>

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace tavrin::platform {

using Kind = AppUpdateInstallerError::Kind;

// Shared by the awaiting call, the receiver on the network thread and `cancel()`.
struct UpdatePackageDownloader::State {
    // Guards the three fields below it. It is not recursive, so `cancelled()` must not be called
    // while it is held.
    std::mutex lock;
    bool cancellationRequested = false;
    std::optional<asio::any_io_executor> executor;
    // Set while a transfer runs and dropped afterwards; outside that span `cancel()` merely raises
    // the flag.
    std::shared_ptr<asio::cancellation_signal> signal;

    // Written before the transfer starts and then only by the receiver, one call at a time.
    std::optional<Error> storedError;
    int output = -1;
    bool didAcceptResponse = false;
    std::int64_t initialOffset = 0;
    // Counts the whole file, not this transfer: after resuming at 400, a chunk of 100 bytes makes
    // it 500.
    std::int64_t receivedSize = 0;
    std::int64_t expectedSize = 0;
    // Where the writeback already asked for ends.
    std::int64_t flushedUpTo = 0;

    bool cancelled() {
        std::lock_guard guard(lock);
        return cancellationRequested;
    }
    // Setting -1 makes a second call harmless, so error paths and the destructor can both use it.
    void closeOutput() {
        if (output >= 0) ::close(output);
        output = -1;
    }
    // Closes the file when the last owner lets go, which covers a coroutine destroyed before it
    // reached its own close.
    ~State() { closeOutput(); }
};

namespace {

Error fileSystemError(const std::string& action, const fs::path& path, int number) {
    return Error("File", number, action + " " + path.string() + ": " + std::strerror(number));
}

// The size of the partial file itself (never through a link); none when there is none.
std::optional<std::int64_t> partialSize(const fs::path& path) {
    // `lstat` does not follow a symbolic link, so a link, like a directory, counts as no partial
    // file.
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    return static_cast<std::int64_t>(st.st_size);
}

void removePartial(const fs::path& path) {
    ::unlink(path.c_str());
}

}  // namespace

UpdatePackageDownloader::UpdatePackageDownloader(HTTPClient& client, fs::path destination,
                                                 ProgressSink progress, Options options)
    : client_(client),
      destination_(std::move(destination)),
      progress_(std::move(progress)),
      options_(options),
      state_(std::make_shared<State>()) {}

std::optional<UpdatePackageDownloader::ContentRange> UpdatePackageDownloader::parseContentRange(
    std::optional<std::string_view> value) {
    if (!value) return std::nullopt;
    // A resume needs the whole size, and every figure must fit the file offsets.
    const auto range = tavrin::parseContentRange(*value);
    // Offsets are signed here while the parsed figures are unsigned. Bounding the total and
    // requiring the last byte to lie below it makes the casts lossless. "bytes 400-999/1000"
    // passes; "bytes 400-1000/1000" does not, since byte 1000 would be the 1001st.
    constexpr auto largest = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    if (!range || !range->total || *range->total > largest || range->last >= *range->total)
        return std::nullopt;
    return ContentRange{static_cast<std::int64_t>(range->first),
                        static_cast<std::int64_t>(range->last),
                        static_cast<std::int64_t>(*range->total)};
}

// Raises the flag first, then copies signal and executor out so that nothing is posted under the
// lock. The posted handler owns the signal, which therefore survives even if `download()` has
// dropped its own reference by then.
void UpdatePackageDownloader::cancel() {
    std::shared_ptr<asio::cancellation_signal> signal;
    std::optional<asio::any_io_executor> executor;
    {
        std::lock_guard guard(state_->lock);
        state_->cancellationRequested = true;
        signal = state_->signal;
        executor = state_->executor;
    }
    // The signal belongs to the awaiting coroutine's executor: emitted there.
    if (signal && executor)
        asio::post(*executor, [signal] { signal->emit(asio::cancellation_type::terminal); });
}

asio::awaitable<Status> UpdatePackageDownloader::download(std::string url,
                                                          std::int64_t expectedSize) {
    // Maps bytes to the share of progress that downloading takes: 500 of 1000 bytes gives 0.32,
    // and 0.64 is the ceiling. With no known size the bar stands at 0 before data and at 0.1 once
    // data arrives. The callback is captured by value, so the body callback needs no `this`.
    const auto report = [progress = progress_](std::int64_t bytes, std::int64_t expected,
                                               bool forData) {
        if (!progress) return;
        AppUpdateProgress p;
        p.stage = AppUpdateStage::downloading;
        double fraction = 0;
        if (expected > 0)
            fraction =
                std::min(0.64, static_cast<double>(bytes) / static_cast<double>(expected) * 0.64);
        else if (forData)
            fraction = 0.1;
        p.fraction = std::clamp(fraction, 0.0, 1.0);
        p.receivedBytes = std::max<std::int64_t>(0, bytes);
        p.totalBytes = expected > 0 ? expected : 0;
        progress(p);
    };

    // Where to start.
    const auto existing = partialSize(destination_);
    std::int64_t offset = 0;
    // Resuming needs a known size to compare with. For 1000 expected bytes a 400-byte file resumes
    // at 400, while a 1200-byte file is deleted and the download starts at 0. Without an expected
    // size the old file goes as well.
    if (expectedSize > 0) {
        if (existing && *existing <= appUpdateMaximumPackageSize && *existing <= expectedSize) {
            offset = *existing;
        } else if (existing) {
            removePartial(destination_);
        }
    } else {
        removePartial(destination_);
    }
    // A partial file that is already complete needs no request; a range starting at the end would
    // ask for nothing.
    if (expectedSize > 0 && offset == expectedSize) {
        report(expectedSize, expectedSize, true);
        co_return Status{};
    }

    auto state = state_;
    // The receiver works from these values, so they must be in place before the transfer starts.
    state->initialOffset = offset;
    state->receivedSize = offset;
    state->expectedSize = expectedSize;
    state->storedError.reset();
    state->didAcceptResponse = false;

    HTTPRequest request;
    request.url = url;
    request.headers.set("Accept", "application/octet-stream");
    // Asks for the bytes uncompressed, so that Content-Length and range offsets count the same
    // bytes as the file.
    request.headers.set("Accept-Encoding", "identity");
    request.idleTimeout = options_.idleTimeout;
    request.totalTimeout = options_.totalTimeout;
    request.proxy = ProxyRule::bypassProxy;
    // For an offset of 400 this sends "bytes=400-", meaning from byte 400 to the end.
    if (offset > 0) request.headers.set("Range", "bytes=" + std::to_string(offset) + "-");

    // The callbacks capture this copy and the shared state instead of `this`, so they do not
    // depend on the downloader's lifetime.
    const fs::path destination = destination_;
    auto receiver = std::make_shared<HTTPStreamReceiver>();
    receiver->head = [state, destination](const HTTPStreamHead& head) {
        const auto fail = [&](Error error) {
            state->storedError = std::move(error);
            return false;
        };
        const auto failed = [&](std::string text) {
            return fail(appUpdateError(Kind::downloadFailed, std::move(text)));
        };
        // The scheme is compared in lower case, so "HTTPS:" passes too, and an answer whose URL
        // has any other scheme is refused before the file is touched.
        const auto lowerURL = text::asciiLowercased(head.url);
        if (state->storedError || state->cancelled() || head.url.empty() ||
            lowerURL.rfind("https:", 0) != 0)
            return failed("The server returned an invalid response.");
        if (state->initialOffset > 0 && head.status == 206) {
            const auto range = parseContentRange(head.headers.value("Content-Range"));
            // The range must continue exactly where the file ends: at offset 400 of 1000, an
            // answer starting at 0 would append the wrong bytes. The partial file is removed so
            // that a later attempt begins afresh instead of meeting the same refusal.
            if (!range || range->start != state->initialOffset ||
                (state->expectedSize > 0 && range->total != state->expectedSize)) {
                removePartial(destination);
                return failed("The server returned an invalid byte range.");
            }
            state->output =
                ::open(destination.c_str(), O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC);
            struct stat st {};
            if (state->output < 0) return fail(fileSystemError("open", destination, errno));
            // The size was read by path before the request. Checking the opened descriptor again
            // catches a file that was replaced or changed meanwhile, because appending is right
            // only at the expected offset.
            if (::fstat(state->output, &st) != 0 || !S_ISREG(st.st_mode) ||
                st.st_size != state->initialOffset) {
                state->closeOutput();
                return failed("The partial download file is unavailable.");
            }
        } else if (head.status == 200) {
            // A 200 carries the whole package even if a range was requested, so the old bytes are
            // dropped and counting restarts at 0. `O_EXCL` makes the open fail if something
            // appears at the path after the removal.
            removePartial(destination);
            state->output = ::open(destination.c_str(),
                                   O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
            if (state->output < 0) return failed("The partial download file could not be created.");
            state->initialOffset = 0;
            state->receivedSize = 0;
        } else {
            return failed("The server returned HTTP " + std::to_string(head.status) + ".");
        }
        // The announced length must be what is still missing: 600 after resuming at 400 of 1000,
        // or the full 1000 after a 200. An answer without a length passes here and is measured by
        // the body callback and the final check.
        if (head.contentLength && state->expectedSize > 0 &&
            *head.contentLength != state->expectedSize - state->initialOffset) {
            state->closeOutput();
            removePartial(destination);
            return failed("The server returned an invalid content length.");
        }
        if (::fchmod(state->output, 0600) != 0) {
            // Saved first because closing the file may overwrite `errno`.
            const int number = errno;
            state->closeOutput();
            return fail(fileSystemError("chmod", destination, number));
        }
        // Opens the way for the body callback, which refuses chunks until this is set.
        state->didAcceptResponse = true;
        state->flushedUpTo = state->initialOffset;
        return true;
    };
    receiver->body = [state, report](std::string_view chunk) {
        // No error is stored here; the completion code finds the flag and reports the cancellation
        // itself.
        if (state->cancelled()) return false;
        if (state->storedError || !state->didAcceptResponse || state->output < 0) {
            state->storedError =
                appUpdateError(Kind::downloadFailed, "The partial download file is unavailable.");
            return false;
        }
        // The limit is tested before writing, so an excess chunk leaves no bytes behind: with 900
        // of 1000 received, a chunk of 200 is refused whole.
        const std::int64_t next = state->receivedSize + static_cast<std::int64_t>(chunk.size());
        if (next > appUpdateMaximumPackageSize ||
            (state->expectedSize > 0 && next > state->expectedSize)) {
            state->storedError = appUpdateError(Kind::invalidFileSize);
            return false;
        }
        // `write` may take part of the chunk or be interrupted by a signal, so the loop goes on
        // from what was accepted.
        for (std::size_t written = 0; written < chunk.size();) {
            const ssize_t n =
                ::write(state->output, chunk.data() + written, chunk.size() - written);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) {
                state->storedError = appUpdateError(Kind::downloadFailed, std::strerror(errno));
                return false;
            }
            written += static_cast<std::size_t>(n);
        }
        state->receivedSize = next;
        // Writeback starts while the rest arrives, so the flush at the end waits for little.
        constexpr std::int64_t flushStep = 8 << 20;
        // Counted from the last request, not per chunk: with 8 MiB or more outstanding, that
        // stretch is handed over once and the mark moves up. The result is ignored because `fsync`
        // at the end does the binding flush.
        if (state->receivedSize - state->flushedUpTo >= flushStep) {
            ::sync_file_range(state->output, state->flushedUpTo,
                              state->receivedSize - state->flushedUpTo, SYNC_FILE_RANGE_WRITE);
            state->flushedUpTo = state->receivedSize;
        }
        report(next, state->expectedSize, true);
        return true;
    };

    auto signal = std::make_shared<asio::cancellation_signal>();
    bool cancelledEarly = false;
    {
        // Publishing the signal and reading the flag under one lock means no `cancel()` is lost:
        // an earlier one shows in the flag, a later one finds the signal.
        std::lock_guard guard(state->lock);
        state->signal = signal;
        state->executor = co_await asio::this_coro::executor;
        cancelledEarly = state->cancellationRequested;
    }
    report(offset, expectedSize, false);
    Result<HTTPResponse> outcome = Error("URL", 0, "not sent");
    if (!cancelledEarly) {
        // The awaiting coroutine's own cancellation reaches the transfer too.
        auto slotted = asio::bind_cancellation_slot(signal->slot(), asio::use_awaitable);
        const auto forward = [signal](asio::cancellation_type type) { signal->emit(type); };
        auto outer = (co_await asio::this_coro::cancellation_state).slot();
        if (outer.is_connected()) outer.assign(forward);
        outcome = co_await client_.asyncStream(std::move(request), receiver, slotted);
        if (outer.is_connected()) outer.clear();
        // Cancellation from outside is recorded in the same flag as `cancel()`, so both end with
        // the same error below.
        if ((co_await asio::this_coro::cancellation_state).cancelled() !=
            asio::cancellation_type::none) {
            std::lock_guard guard(state->lock);
            state->cancellationRequested = true;
        }
    }
    {
        // From here on a late `cancel()` has nothing to emit and posts no work to the executor.
        std::lock_guard guard(state->lock);
        state->signal.reset();
        state->executor.reset();
    }

    // Completion: flush and close, then the outcome, first match wins.
    if (state->output >= 0) {
        // Success must mean the data reached the disk, so flush and close failures count as
        // download failures, unless the receiver stored an earlier and more telling reason.
        if (::fsync(state->output) != 0 && !state->storedError)
            state->storedError = appUpdateError(Kind::downloadFailed, std::strerror(errno));
        if (::close(state->output) != 0 && !state->storedError)
            state->storedError = appUpdateError(Kind::downloadFailed, std::strerror(errno));
        state->output = -1;
    }
    // Cancellation comes first because stopping a transfer can also surface as an ordinary
    // failure. The receiver's stored error precedes the transfer's outcome since it names the
    // exact cause.
    if (state->cancelled() || cancelledEarly) co_return appUpdateCancelledError();
    if (state->storedError) co_return *state->storedError;
    if (!outcome)
        co_return appUpdateError(Kind::downloadFailed, outcome.error().localizedDescription);
    if (!state->didAcceptResponse)
        co_return appUpdateError(Kind::downloadFailed, "The downloaded file is missing.");
    // With no expected size, anything from one byte up to the maximum passes; otherwise the count
    // must match exactly. A short file stays on disk and can be resumed.
    if (state->receivedSize >= 1 && state->receivedSize <= appUpdateMaximumPackageSize &&
        (state->expectedSize <= 0 || state->receivedSize == state->expectedSize))
        co_return Status{};
    co_return appUpdateError(Kind::fileSizeMismatch);
}

}  // namespace tavrin::platform
