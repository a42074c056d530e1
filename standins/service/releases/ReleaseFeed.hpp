#pragma once
#include "standins/common/LoopbackHTTPServer.hpp"

#include <atomic>
#include <filesystem>
#include <optional>
#include <string>

namespace tavrin::standins::service {

// The scripted release: a folder holding "release.json" and the packages it names, read afresh
// on every request so a test or the demo changes the release by editing the folder.
//
// release.json (every key optional):
//   "hasUpdate" (true), "level" ("recommended", "required" or "none"), "version", "build",
//   "notes", "fileName", "fileSize", "sha256", "url": the answer of the check;
//   "answer": an object sent as the check's "data" instead;
//   "checkFault": "noFlag", "dataNotObject", "slow" ("checkDelayMs", default 5000),
//     "serverError";
//   "packageFault": "short" (no Content-Length, "shortBy" bytes left out, default 1),
//     "noLength" (no Content-Length), "slow" ("bytesPerSecond"), "cutOnce" / "cutAlways"
//     (closed after "cutAfter" bytes, the first answer only or every one), "ignoreRange"
//     (200 with the whole package), "badContentRange", "badContentLength", "rangeNotSatisfiable"
//     (416), "redirectHTTP" (to the same path over http).
// Without a folder the check answers that there is no update.
class ReleaseFeed {
public:
    explicit ReleaseFeed(std::optional<std::filesystem::path> folder = std::nullopt)
        : folder_(std::move(folder)) {}

    StandinResponse check(const StandinRequest& request) const;
    // A package of the folder by the last piece of the path, with byte ranges.
    StandinResponse package(const StandinRequest& request, const std::string& host);

    const std::optional<std::filesystem::path>& folder() const { return folder_; }

private:
    std::optional<std::filesystem::path> folder_;
    std::atomic<int> packageAnswers_{0};
};

}  // namespace tavrin::standins::service
