#pragma once
#include "TAVRINMacRoutingCore/common/Result.hpp"
#include "TAVRINMacRoutingCore/updates/AppUpdateInstaller.hpp"
#include "platform/http/HTTPClient.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace tavrin::platform {

// Fetches an update package over HTTPS into the cache's partial file, continuing a partial file
// with a byte-range request and checking every answer against the announced size before a byte
// is written. Progress is the first 64 % of the installer's. One instance serves one download;
// the SHA-256 is the caller's to check.
class UpdatePackageDownloader {
public:
    using ProgressSink = std::function<void(const AppUpdateProgress&)>;
    struct Options {
        // Silence on the connection, and the whole transfer.
        std::chrono::milliseconds idleTimeout{std::chrono::seconds(60)};
        std::chrono::milliseconds totalTimeout{std::chrono::seconds(3600)};
    };
    struct ContentRange {
        std::int64_t start = 0;
        std::int64_t end = 0;
        std::int64_t total = 0;
        friend bool operator==(const ContentRange&, const ContentRange&) = default;
    };

    // `progress` may be called from any thread.
    UpdatePackageDownloader(HTTPClient& client, std::filesystem::path destination,
                            ProgressSink progress, Options options);
    UpdatePackageDownloader(HTTPClient& client, std::filesystem::path destination,
                            ProgressSink progress)
        : UpdatePackageDownloader(client, std::move(destination), std::move(progress), Options{}) {}

    // On success the partial file holds the whole package. Ends with `appUpdateCancelledError()`
    // after `cancel()` or when the awaiting coroutine is cancelled; the partial file stays.
    boost::asio::awaitable<Status> download(std::string url, std::int64_t expectedSize);
    // From any thread, before or during the download.
    void cancel();

    // "bytes START-END/TOTAL", three decimal 64-bit numbers, END not below START and below
    // TOTAL; anything else (an asterisk, spaces, another unit) is none.
    static std::optional<ContentRange> parseContentRange(std::optional<std::string_view> value);

    struct State;

private:
    HTTPClient& client_;
    std::filesystem::path destination_;
    ProgressSink progress_;
    Options options_;
    std::shared_ptr<State> state_;
};

}  // namespace tavrin::platform
