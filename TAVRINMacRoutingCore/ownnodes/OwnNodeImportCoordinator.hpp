#pragma once
#include "TAVRINMacRoutingCore/common/Result.hpp"
#include "TAVRINMacRoutingCore/concurrency/CancellationHandle.hpp"
#include "TAVRINMacRoutingCore/net/HTTPTransport.hpp"
#include "TAVRINMacRoutingCore/ownnodes/OwnNodeImportRecord.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace tavrin {

class SerialExecutor;

// The subscription download's failures; English texts, shown behind a localised lead-in.
enum class OwnNodeDownloadErrorKind { requestFailed = 1, invalidURL, tooLarge, invalidUTF8 };

inline constexpr std::string_view ownNodeDownloadErrorDomain = "OwnNodeDownloadError";
// requestFailed carries the HTTP status (0 for an answer that is not HTTP) under "status".
Error makeDownloadError(OwnNodeDownloadErrorKind kind, int status = 0);

// Fetches a subscription body: http or https only, 15 s idle and total limits, the system
// proxy kept, at most 2 MiB declared or received (after decoding), valid UTF-8. A partial body
// is never returned.
class OwnNodeSubscriptionDownloader {
public:
    static constexpr std::size_t maximumBytes = 2'097'152;

    static constexpr std::chrono::milliseconds defaultTimeout{15'000};

    // `timeout` is both the idle and the total limit (tests shorten it).
    explicit OwnNodeSubscriptionDownloader(HTTPTransport transport,
                                           std::chrono::milliseconds timeout = defaultTimeout);

    // Throws CancellationError once `cancellation` is cancelled.
    boost::asio::awaitable<Result<std::string>> download(std::string_view address,
                                                         CancellationHandle cancellation) const;

private:
    HTTPTransport transport_;
    std::chrono::milliseconds timeout_;
};

// Downloads (subscription) or takes the text (configuration), parses it and stamps the record.
// Parsing runs on `parser` when given. Throws CancellationError when cancelled meanwhile.
boost::asio::awaitable<Result<OwnNodeImportRecord>> loadOwnNodeImport(
    OwnNodeSourceType sourceType, std::string source, std::string name,
    const OwnNodeSubscriptionDownloader& downloader, CancellationHandle cancellation,
    SerialExecutor* parser = nullptr);

// Runs one import at a time on the main actor: a second request while one runs is dropped
// without any callback, and a cancelled or overtaken import neither commits nor reports.
class OwnNodeImportCoordinator {
public:
    struct Callbacks {
        std::function<bool()> isCurrent;
        // Fails the import with its error; throwing CancellationError ends it silently.
        std::function<boost::asio::awaitable<Status>()> prepare;
        std::function<boost::asio::awaitable<Result<OwnNodeImportRecord>>(CancellationHandle)> load;
        // Stores and applies the record, which it may take; the store is awaited, so this may
        // suspend.
        std::function<boost::asio::awaitable<Status>(OwnNodeImportRecord&&)> commit;
        std::function<void(const Error&)> onError;
        std::function<void(bool)> onBusyChanged;
    };

    bool isBusy() const { return operationID_.has_value(); }
    // Returns when the import it started has ended, at once when it started none.
    boost::asio::awaitable<void> run(Callbacks callbacks);
    // Ends the running import at once: the busy state clears now, its late end does nothing.
    void cancel();

private:
    bool requireCurrent(std::uint64_t id, const CancellationHandle& handle,
                        const std::function<bool()>& isCurrent) const;
    void finish(std::uint64_t id);

    std::optional<std::uint64_t> operationID_;
    std::uint64_t lastID_ = 0;
    std::optional<CancellationHandle> task_;
    std::function<void(bool)> busyChanged_;
};

}  // namespace tavrin
