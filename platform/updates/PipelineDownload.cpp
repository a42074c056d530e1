#include "platform/updates/PipelineDownload.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <exception>
#include <mutex>
#include <optional>

namespace tavrin::platform::updates {

AppUpdatePipeline::PackageDownload pipelineDownload(std::shared_ptr<HTTPClient> client,
                                                    UpdatePackageDownloader::Options options) {
    struct Session {
        std::mutex mutex;
        std::shared_ptr<HTTPClient> client;
        HTTPClient& get() {
            std::lock_guard lock(mutex);
            if (!client) client = std::make_shared<HTTPClient>();
            return *client;
        }
    };
    auto session = std::make_shared<Session>();
    session->client = std::move(client);
    return [session, options](const std::string& url, const std::filesystem::path& partial,
                              std::int64_t expectedSize,
                              const AppUpdatePipeline::ProgressSink& progress,
                              const std::atomic<bool>& stop) -> Status {
        UpdatePackageDownloader downloader(session->get(), partial, progress, options);
        boost::asio::io_context io;
        std::optional<Status> result;
        boost::asio::steady_timer watch(io);
        boost::asio::co_spawn(io, downloader.download(url, expectedSize),
                              [&](std::exception_ptr failure, Status status) {
                                  if (failure)
                                      result = appUpdateError(
                                          AppUpdateInstallerError::Kind::downloadFailed,
                                          "the transfer ended unexpectedly");
                                  else
                                      result = std::move(status);
                                  watch.cancel();
                              });
        // The stop flag has no wake-up of its own: look at it every few milliseconds.
        std::function<void()> arm = [&] {
            watch.expires_after(std::chrono::milliseconds(50));
            watch.async_wait([&](const boost::system::error_code& ec) {
                if (ec || result) return;
                if (stop.load()) downloader.cancel();
                arm();
            });
        };
        arm();
        io.run();
        if (!result)
            return appUpdateError(AppUpdateInstallerError::Kind::downloadFailed,
                                  "the transfer did not finish");
        return std::move(*result);
    };
}

}  // namespace tavrin::platform::updates
