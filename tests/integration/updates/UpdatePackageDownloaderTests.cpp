// The package downloader against the stand-in's release host over real HTTPS on loopback.
#include "platform/updates/UpdatePackageDownloader.hpp"

#include "TAVRINMacRoutingCore/crypto/Crypto.hpp"
#include "standins/service/ServiceAPIStandin.hpp"
#include "support/StandinHTTPClient.hpp"
#include "support/TempDir.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fstream>
#include <mutex>
#include <thread>

namespace tavrin {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using platform::UpdatePackageDownloader;
using standins::service::ServiceAPIStandin;
using testing::readFile;
using testing::writeFile;
using Kind = AppUpdateInstallerError::Kind;

// Runs UpdatePackageDownloader over loopback HTTPS and compares the partial file, the progress
// reports and the requests the server saw. The fixture writes the package and a release.json whose
// packageFault tells the server how to misbehave. download then runs the coroutine on a second
// thread, so the test's own thread is free to cancel it. The partial file and the server's request
// list last for a whole test, so later downloads in a test build on earlier ones. The last test
// feeds the Content-Range parser by itself, without a server.
std::string packageBytes(std::size_t size) {
    std::string bytes(size, '\0');
    // A fixed seed gives the same bytes on each run. It must not be zero, because shifts and
    // exclusive-ors of zero stay zero and the package would be all zero bytes.
    std::uint32_t x = 2463534242u;
    for (auto& c : bytes) {
        // The bytes have no simple pattern, so a piece written at the wrong offset shows up when
        // the file is compared with the package.
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        c = static_cast<char>(x & 0xff);
    }
    return bytes;
}

struct Outcome {
    Status status;
    std::vector<AppUpdateProgress> reports;
};

class UpdatePackageDownload : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(releaseDir);
        fs::create_directories(cacheDir);
        // That is 3145745 bytes, an odd number, so the body never divides evenly into blocks of
        // even size and the last piece is a short one.
        publish(packageBytes(3 * 1024 * 1024 + 17));
        ServiceAPIStandin::Options options;
        options.serveMirrors = false;
        options.releaseFolder = releaseDir;
        auto started = ServiceAPIStandin::start(std::move(options));
        ASSERT_TRUE(started) << started.error().localizedDescription;
        standin = std::move(*started);
        client = standins::service::standinHTTPClient(*standin);
    }
    // Keeps the bytes in package as the expected content and resets the fault, so setFault has to
    // come after publish to have an effect.
    void publish(std::string bytes) {
        package = std::move(bytes);
        writeFile(releaseDir / "TAVRIN-2.0.0.zip", package);
        setFault("");
    }
    // extra is put in before the closing brace and must begin with a comma, as in ,"shortBy":4096.
    // Tests call this while the server is running, between downloads.
    void setFault(const std::string& fault, const std::string& extra = "") {
        writeFile(releaseDir / "release.json",
                  "{\"version\":\"2.0.0\",\"packageFault\":\"" + fault + "\"" + extra + "}");
    }
    std::string url() const { return "https://" + standin->releaseHost() + "/TAVRIN-2.0.0.zip"; }
    // Counts from the server's start, so a test with several downloads sees their sum.
    std::size_t packageRequests() const {
        return standin->requestCount(standin->releaseHost(), "/TAVRIN-2.0.0.zip");
    }
    // Empty in two cases: no request has arrived, or the last one had no Range header. Where the
    // difference matters, packageRequests tells them apart.
    std::optional<std::string> lastRange() const {
        const auto all = standin->requests(standin->releaseHost());
        return all.empty() ? std::nullopt : all.back().header("Range");
    }

    // during runs on the calling thread while the download is under way on the other one, which is
    // how a test cancels halfway.
    Outcome download(std::int64_t expected, UpdatePackageDownloader::Options options = {},
                     std::function<void(UpdatePackageDownloader&)> during = {}) {
        Outcome outcome;
        std::mutex lock;
        UpdatePackageDownloader downloader(
            *client, partial,
            [&](const AppUpdateProgress& p) {
                // Reports arrive on the runner thread, hence the lock. After the join the test
                // reads them without it.
                std::lock_guard guard(lock);
                outcome.reports.push_back(p);
            },
            options);
        asio::io_context io;
        // The coroutine is queued before the thread starts; with nothing to do, run() would return
        // at once and the future would never be filled.
        auto future = asio::co_spawn(io, downloader.download(url(), expected), asio::use_future);
        std::thread runner([&] { io.run(); });
        if (during) during(downloader);
        // The callback refers to outcome and lock on this stack frame, so the thread must be
        // finished before the function returns.
        runner.join();
        // get() also rethrows an exception that escaped the coroutine, so it fails the test
        // instead of vanishing.
        outcome.status = future.get();
        return outcome;
    }
    // Success gives no kind. An error that is not an installer error gives none either, but is
    // recorded as a test failure first, so it cannot pass for a success.
    std::optional<Kind> kindOf(const Status& status) {
        if (status) return std::nullopt;
        auto error = AppUpdateInstallerError::from(status.error());
        EXPECT_TRUE(error) << status.error().localizedDescription;
        return error ? std::optional<Kind>(error->kind) : std::nullopt;
    }
    std::string describe(const Status& status) {
        return status ? std::string("success") : status.error().localizedDescription;
    }
    // Signed, to match the expected size and the report fields without mixed comparisons.
    std::int64_t size() const { return static_cast<std::int64_t>(package.size()); }

    testing::TempDir dir;
    // These paths are built from dir, and partial from cacheDir, so the declaration order has to
    // stay.
    fs::path releaseDir = dir / "release";
    fs::path cacheDir = dir / "cache";
    fs::path partial = cacheDir / "TAVRIN-x.zip.part";
    std::string package;
    std::unique_ptr<ServiceAPIStandin> standin;
    std::unique_ptr<platform::HTTPClient> client;
};

TEST_F(UpdatePackageDownload, AFreshDownloadAsksForNoRangeAndEndsAtTheAnnouncedSize) {
    const auto outcome = download(size());
    ASSERT_TRUE(outcome.status) << describe(outcome.status);
    EXPECT_EQ(readFile(partial), package);
    // Readable and writable by the owner alone, whatever the umask would have allowed.
    EXPECT_EQ(testing::modeOf(partial), 0600u);
    EXPECT_EQ(lastRange(), std::nullopt);
    ASSERT_GE(outcome.reports.size(), 2u);
    EXPECT_EQ(outcome.reports.front(),
              (AppUpdateProgress{AppUpdateStage::downloading, 0, 0, size()}));
    // The download fills the bar to 0.64 and not to 1, leaving the remainder for the stages after
    // it.
    EXPECT_EQ(outcome.reports.back(),
              (AppUpdateProgress{AppUpdateStage::downloading, 0.64, size(), size()}));
    // Sizes and resume offsets count the package's own bytes, so the server must not compress the
    // body on the way.
    const auto accept = standin->requests(standin->releaseHost()).back().header("Accept-Encoding");
    EXPECT_EQ(accept, "identity");
}

TEST_F(UpdatePackageDownload, AResumeAppendsOnlyTheRestAndReportsFromTheOffset) {
    publish(packageBytes(5000));
    writeFile(partial, package.substr(0, 1000));
    const auto outcome = download(5000);
    ASSERT_TRUE(outcome.status) << describe(outcome.status);
    EXPECT_EQ(readFile(partial), package);
    EXPECT_EQ(lastRange(), "bytes=1000-");
    ASSERT_FALSE(outcome.reports.empty());
    // The first report already counts what is on disk: 1000 of 5000 bytes is 0.2, and 0.2 times
    // 0.64 is 0.128.
    EXPECT_EQ(outcome.reports.front(),
              (AppUpdateProgress{AppUpdateStage::downloading, 0.128, 1000, 5000}));
    // Every later report counts only bytes that came after the offset.
    std::int64_t previous = 1000;
    // Starts at 1 because report 0 is the offset itself; from there the count must grow strictly,
    // with no report repeated.
    for (std::size_t i = 1; i < outcome.reports.size(); ++i) {
        EXPECT_GT(outcome.reports[i].receivedBytes, previous);
        previous = outcome.reports[i].receivedBytes;
    }
}

TEST_F(UpdatePackageDownload, EachAnswerToAResumeIsCheckedBeforeAByteIsWritten) {
    struct Case {
        const char* fault;
        // No kind stands for a download that succeeds.
        std::optional<Kind> kind;
        std::string text;  // the downloadFailed detail
        bool partialKept;
        bool whole;  // the partial file holds the package afterwards
    };
    // With ignoreRange the full body comes back and must replace the partial file, not be added to
    // it. An invalid range or length costs the partial file, while HTTP 416 and the refused
    // redirect leave it as it was.
    const std::vector<Case> cases = {
        {"ignoreRange", std::nullopt, "", true, true},
        {"badContentRange", Kind::downloadFailed, "The server returned an invalid byte range.",
         false, false},
        {"rangeNotSatisfiable", Kind::downloadFailed, "The server returned HTTP 416.", true, false},
        {"badContentLength", Kind::downloadFailed, "The server returned an invalid content length.",
         false, false},
        {"redirectHTTP", Kind::downloadFailed, "", true, false},
    };
    // Deliberately not the package's first bytes: a full body appended to it, or a refused answer
    // written after it, would be seen in the comparison.
    const std::string head = "this is not the package's beginning";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fault);
        // Written anew for each case, since some of them delete the file and ignoreRange leaves
        // the whole package in it.
        writeFile(partial, head);
        setFault(c.fault);
        const auto outcome = download(size());
        EXPECT_EQ(kindOf(outcome.status), c.kind) << describe(outcome.status);
        // A case without a detail text has its kind compared and nothing more.
        if (c.kind == Kind::downloadFailed && !c.text.empty()) {
            EXPECT_EQ(AppUpdateInstallerError::from(outcome.status.error())->detail, c.text);
        }
        EXPECT_EQ(fs::exists(partial), c.partialKept);
        if (c.whole) {
            EXPECT_EQ(readFile(partial), package);
        } else if (c.partialKept) {
            EXPECT_EQ(readFile(partial), head);
        }
    }
}

TEST_F(UpdatePackageDownload, TooManyOrTooFewBytesFailTheirOwnWay) {
    setFault("noLength");
    // The caller expects 3145645 bytes but 3145745 are served, and no length is announced that
    // could reveal it early. The excess has to be noticed while the body arrives.
    auto outcome = download(size() - 100);
    EXPECT_EQ(kindOf(outcome.status), Kind::invalidFileSize) << describe(outcome.status);
    // The file may never grow past the expected size, even though the server has more to send.
    EXPECT_LE(static_cast<std::int64_t>(fs::file_size(partial)), size() - 100);
    // Removed so that the next download starts at zero and not from these bytes.
    fs::remove(partial);

    setFault("short", ",\"shortBy\":4096");
    outcome = download(size());
    EXPECT_EQ(kindOf(outcome.status), Kind::fileSizeMismatch) << describe(outcome.status);
    // The body ends 4096 bytes early, at 3141649. What did arrive stays on disk; file_size would
    // throw if the file were gone.
    EXPECT_EQ(static_cast<std::int64_t>(fs::file_size(partial)), size() - 4096);
}

TEST_F(UpdatePackageDownload, ADroppedConnectionFailsAndTheNextCallResumesToTheWholeFile) {
    setFault("cutOnce", ",\"cutAfter\":1048576");
    auto outcome = download(size());
    EXPECT_EQ(kindOf(outcome.status), Kind::downloadFailed) << describe(outcome.status);
    ASSERT_TRUE(fs::exists(partial));
    const auto kept = static_cast<std::int64_t>(fs::file_size(partial));
    EXPECT_GT(kept, 0);
    // The cut comes after 1048576 bytes sent, of which fewer may have reached the file, so this is
    // an upper limit and not an exact size.
    EXPECT_LE(kept, 1048576);

    outcome = download(size());
    ASSERT_TRUE(outcome.status) << describe(outcome.status);
    // The second call must continue from what is really on disk. Had all 1048576 bytes been kept,
    // the remaining 2097169 would be fetched.
    EXPECT_EQ(lastRange(), "bytes=" + std::to_string(kept) + "-");
    EXPECT_EQ(readFile(partial), package);
    // Two calls, two requests: the downloader does not retry a dropped connection by itself.
    EXPECT_EQ(packageRequests(), 2u);
}

TEST_F(UpdatePackageDownload, ACancelKeepsThePartialFileForTheNextTime) {
    // At 262144 bytes a second the package needs about 12 seconds, which leaves plenty of room to
    // cancel before the end.
    setFault("slow", ",\"bytesPerSecond\":262144");
    const auto outcome = download(size(), {}, [&](UpdatePackageDownloader& downloader) {
        // Waits for bytes in the file, so the cancel hits a running body. If this assertion fails
        // it leaves just the lambda, and the download goes on until it ends.
        ASSERT_TRUE(standins::LoopbackHTTPServer::waitUntil(
            [&] { return fs::exists(partial) && fs::file_size(partial) > 0; }, 20s));
        downloader.cancel();
    });
    ASSERT_FALSE(outcome.status);
    // A cancel has its own error, distinct from a failed download, so that a caller can tell the
    // user's choice from a fault.
    EXPECT_TRUE(isAppUpdateCancelled(outcome.status.error())) << describe(outcome.status);
    ASSERT_TRUE(fs::exists(partial));
    EXPECT_GT(fs::file_size(partial), 0u);
    EXPECT_LT(static_cast<std::int64_t>(fs::file_size(partial)), size());
}

TEST_F(UpdatePackageDownload, WhatIsOnDiskDecidesWhetherTheServerIsAskedAtAll) {
    // Complete already: no request, one report at 0.64.
    writeFile(partial, package);
    auto outcome = download(size());
    ASSERT_TRUE(outcome.status) << describe(outcome.status);
    // The size on disk already equals the expected one, so there is nothing to fetch.
    EXPECT_EQ(packageRequests(), 0u);
    ASSERT_EQ(outcome.reports.size(), 1u);
    EXPECT_EQ(outcome.reports[0],
              (AppUpdateProgress{AppUpdateStage::downloading, 0.64, size(), size()}));

    // Cancelled before the request: no request, the partial file stays.
    writeFile(partial, package.substr(0, 10));
    outcome = download(size(), {}, [](UpdatePackageDownloader& d) { d.cancel(); });
    // The cancel may land before or after the request starts; either way it ends cancelled.
    ASSERT_FALSE(outcome.status);
    EXPECT_TRUE(isAppUpdateCancelled(outcome.status.error()));
    EXPECT_TRUE(fs::exists(partial));

    // Larger than announced: deleted, started over without a range.
    writeFile(partial, package + "tail");
    outcome = download(size());
    ASSERT_TRUE(outcome.status) << describe(outcome.status);
    EXPECT_EQ(lastRange(), std::nullopt);
    EXPECT_EQ(readFile(partial), package);

    // Size unknown: started over; data reports read 0.1.
    writeFile(partial, package.substr(0, 100));
    // An expected size of 0 means unknown. The 100 bytes on disk cannot be measured against
    // anything, so they are not resumed.
    outcome = download(0);
    ASSERT_TRUE(outcome.status) << describe(outcome.status);
    EXPECT_EQ(lastRange(), std::nullopt);
    EXPECT_EQ(readFile(partial), package);
    EXPECT_EQ(outcome.reports.front().fraction, 0);
    // Without a total no share can be worked out, so the fraction stays at a fixed 0.1 while the
    // bytes arrive.
    EXPECT_EQ(outcome.reports.back().fraction, 0.1);
    EXPECT_EQ(outcome.reports.back().totalBytes, 0);
}

TEST_F(UpdatePackageDownload, ASilentServerEndsAtTheIdleLimit) {
    standin->setFault(standin->releaseHost(), standins::ServerFault::hang);
    UpdatePackageDownloader::Options options;
    // One second instead of the default keeps the wait short.
    options.idleTimeout = 1s;
    const auto started = std::chrono::steady_clock::now();
    const auto outcome = download(size(), options);
    EXPECT_EQ(kindOf(outcome.status), Kind::downloadFailed) << describe(outcome.status);
    // A wide limit for slow machines; it shows that the idle limit ended the wait, not how exactly
    // it was kept.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);
}

TEST_F(UpdatePackageDownload, APartialFileThatIsALinkIsNeverWrittenThrough) {
    const fs::path target = dir / "elsewhere";
    // The target holds a true beginning of the package, so a downloader that followed the link
    // would find it fit to resume and append to a file outside the cache.
    writeFile(target, package.substr(0, 10));
    fs::create_symlink(target, partial);
    const auto outcome = download(size());
    // Not a regular file: started over, the link replaced by a file of our own.
    ASSERT_TRUE(outcome.status) << describe(outcome.status);
    EXPECT_EQ(readFile(target), package.substr(0, 10));
    EXPECT_FALSE(fs::is_symlink(partial));
    EXPECT_EQ(readFile(partial), package);
}

TEST(UpdatePackageContentRange, AcceptsOnlyACompleteRangeBelowItsTotal) {
    // The unit is read in any case and the value without its surrounding white space, as HTTP
    // field values are.
    using Range = UpdatePackageDownloader::ContentRange;
    // The last position is inclusive: 0-0/1 is a single byte, and 0-10/10 is refused because 9 is
    // the highest position in ten bytes. An unknown total is refused too. 9223372036854775808 is
    // one above the largest signed 64-bit number, and the final entry is a missing header.
    const std::pair<std::optional<std::string_view>, std::optional<Range>> cases[] = {
        {"bytes 0-0/1", Range{0, 0, 1}},
        {"bytes 1000-4999/5000", Range{1000, 4999, 5000}},
        {"bytes 5-4/10", std::nullopt},
        {"bytes 0-10/10", std::nullopt},
        {"bytes 0-9/*", std::nullopt},
        {"bytes */10", std::nullopt},
        {"bytes  0-9/10", std::nullopt},
        {"bytes 0-9/10 ", Range{0, 9, 10}},
        {"Bytes 0-9/10", Range{0, 9, 10}},
        {"bytes 0-9/9223372036854775808", std::nullopt},
        {"items 0-9/10", std::nullopt},
        {"bytes -1-9/10", std::nullopt},
        {"bytes 0-9/99999999999999999999", std::nullopt},
        {std::nullopt, std::nullopt},
    };
    for (const auto& [value, expected] : cases) {
        EXPECT_EQ(UpdatePackageDownloader::parseContentRange(value), expected)
            << value.value_or("(none)");
    }
}

}  // namespace
}  // namespace tavrin
