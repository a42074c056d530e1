/*
 * Answers a client's update check and serves package files, both scripted by one folder's
 * release.json. The two handlers load the script through releaseOf and read it with textOf and
 * numberOf, which turn missing or mistyped keys into fallbacks. The check builds a JSON envelope,
 * while the package handler describes a file body (offset, length, speed, cut-off) for the server
 * to send. A fault named in the script bends the answer or replaces it. The member that changes
 * between requests is the packageAnswers_ counter.
 */
#include "standins/service/releases/ReleaseFeed.hpp"

#include "TAVRINMacRoutingCore/files/AtomicFileWriter.hpp"
#include "standins/service/ServiceEnvelope.hpp"

#include <boost/json.hpp>

#include <sys/stat.h>

#include <charconv>
#include <cstdio>

namespace tavrin::standins::service {
namespace {

namespace json = boost::json;

// No folder, an unreadable file, broken JSON and a top level that is not an object all end in an
// empty object, so callers need no error path: their lookups give the fallbacks.
json::object releaseOf(const std::optional<std::filesystem::path>& folder) {
    if (!folder) return {};
    auto text = files::readFile(*folder / "release.json");
    if (!text) return {};
    boost::system::error_code ec;
    auto value = json::parse(*text, ec);
    if (ec || !value.is_object()) return {};
    return value.as_object();
}

// A value of another type counts as missing: "build": 120 gives the fallback, "build": "120" is
// read.
std::string textOf(const json::object& o, std::string_view key, std::string fallback = {}) {
    const auto* v = o.if_contains(key);
    return v && v->is_string() ? std::string(v->as_string()) : fallback;
}

std::int64_t numberOf(const json::object& o, std::string_view key, std::int64_t fallback) {
    const auto* v = o.if_contains(key);
    if (v && v->is_int64()) return v->as_int64();
    if (v && v->is_uint64()) return static_cast<std::int64_t>(v->as_uint64());
    return fallback;
}

// "bytes=N-" (the form the client sends); nothing for any other range.
std::optional<std::int64_t> rangeStart(const StandinRequest& request) {
    const auto range = request.header("Range");
    if (!range || range->rfind("bytes=", 0) != 0 || range->back() != '-') return std::nullopt;
    std::int64_t start = 0;
    const char* first = range->data() + 6;
    const char* last = range->data() + range->size() - 1;
    const auto [end, error] = std::from_chars(first, last, start);
    // Leftover characters refuse the range: "bytes=400-" gives 400, but "bytes=0-99,200-" stops at
    // the first inner dash and gives nothing. "bytes=-" has no digits, so from_chars fails.
    if (error != std::errc{} || end != last || start < 0) return std::nullopt;
    return start;
}

}  // namespace

StandinResponse ReleaseFeed::check(const StandinRequest& request) const {
    // What each client said of itself, for the demo's log.
    std::fprintf(stderr, "release check: %s\n", request.query.c_str());
    const json::object release = releaseOf(folder_);
    const std::string fault = textOf(release, "checkFault");
    if (fault == "serverError") return StandinResponse::text(503, "unavailable");
    if (fault == "dataNotObject") return envelopeSuccess(json::string("no release today"));
    json::object data;
    // A scripted answer skips the build comparison below, yet the noFlag and slow faults still
    // apply to it.
    if (const auto* answer = release.if_contains("answer"); answer && answer->is_object()) {
        data = answer->as_object();
    } else {
        // As the service answers: a client already at the release's build (or past it) has
        // nothing to install, whatever the release's level.
        std::int64_t current = 0;
        std::int64_t offered = 0;
        const std::string currentText = request.queryValue("currentBuild");
        const std::string offeredText = textOf(release, "build");
        // A missing or non-numeric build on either side makes from_chars report an error, and the
        // script's level then stands. A client at 120 against an offered 118 is up to date; one at
        // 117 is not.
        const bool upToDate =
            std::from_chars(currentText.data(), currentText.data() + currentText.size(), current)
                    .ec == std::errc{} &&
            std::from_chars(offeredText.data(), offeredText.data() + offeredText.size(), offered)
                    .ec == std::errc{} &&
            current >= offered;
        const std::string level = upToDate
                                      ? std::string("none")
                                      : textOf(release, "level", folder_ ? "recommended" : "none");
        // The script's own flag outranks the level worked out above, and a value other than JSON
        // true counts as false.
        const bool hasUpdate =
            release.contains("hasUpdate") ? release.at("hasUpdate") == true : level != "none";
        data["hasUpdate"] = hasUpdate;
        data["updateLevel"] = level;
        data["forceUpdate"] = level == "required";
        data["latestVersion"] = textOf(release, "version");
        data["latestBuild"] = textOf(release, "build");
        data["releaseNotes"] = textOf(release, "notes");
        data["fileName"] = textOf(release, "fileName");
        data["fileSize"] = numberOf(release, "fileSize", 0);
        data["sha256"] = textOf(release, "sha256");
        data["downloadUrl"] = textOf(release, "url");
    }
    // Both spellings go, since a scripted "answer" may carry either.
    if (fault == "noFlag") {
        data.erase("hasUpdate");
        data.erase("has_update");
    }
    auto response = envelopeSuccess(std::move(data));
    if (fault == "slow")
        response.delay = std::chrono::milliseconds(numberOf(release, "checkDelayMs", 5000));
    return response;
}

StandinResponse ReleaseFeed::package(const StandinRequest& request, const std::string& host) {
    if (!folder_) return StandinResponse::text(404, "no releases");
    const auto slash = request.path.rfind('/');
    const std::string name = request.path.substr(slash == std::string::npos ? 0 : slash + 1);
    const std::filesystem::path file = *folder_ / name;
    struct stat st {};
    // The name is the piece after the last slash. lstat does not follow links, so a symbolic link
    // gets the 404 just as a directory does.
    if (name.empty() || name.front() == '.' || name == "release.json" ||
        ::lstat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        return StandinResponse::text(404, "no such package");
    const json::object release = releaseOf(folder_);
    const std::string fault = textOf(release, "packageFault");
    // Counts answers across the folder's packages, redirects and 416s included, but not the 404s
    // above. The atomic increment gives number 0, the one cutOnce acts on, to a single request
    // even when several arrive together.
    const int answer = packageAnswers_++;
    const std::int64_t size = st.st_size;

    if (fault == "redirectHTTP")
        return StandinResponse::redirect(302, "http://" + host + request.path);
    if (fault == "rangeNotSatisfiable") {
        StandinResponse refused = StandinResponse::text(416, "");
        refused.headers.emplace_back("Content-Range", "bytes */" + std::to_string(size));
        return refused;
    }

    StandinResponse response;
    response.headers.emplace_back("Content-Type", "application/zip");
    response.headers.emplace_back("Accept-Ranges", "bytes");
    StandinResponse::FileBody body;
    body.path = file.string();
    const auto start = fault == "ignoreRange" ? std::nullopt : rangeStart(request);
    if (start) {
        // The last valid start is size - 1: of 1000 bytes, "bytes=999-" sends one byte and
        // "bytes=1000-" is refused. An empty package refuses every start.
        if (*start >= size) {
            StandinResponse refused = StandinResponse::text(416, "");
            refused.headers.emplace_back("Content-Range", "bytes */" + std::to_string(size));
            return refused;
        }
        response.status = 206;
        body.offset = *start;
        // With the fault the header claims byte 0 while the body still begins at the real offset.
        const std::int64_t shownStart = fault == "badContentRange" ? 0 : *start;
        response.headers.emplace_back("Content-Range", "bytes " + std::to_string(shownStart) + "-" +
                                                           std::to_string(size - 1) + "/" +
                                                           std::to_string(size));
    } else if (fault == "badContentRange") {
        response.status = 206;
        response.headers.emplace_back(
            "Content-Range", "bytes 0-" + std::to_string(size - 1) + "/" + std::to_string(size));
    }
    // The bytes left from the offset on, which the faults below work from: 1000 bytes resumed at
    // 400 leave 600.
    const std::int64_t length = size - body.offset;
    if (fault == "badContentLength") {
        body.length = std::max<std::int64_t>(0, length - 1);
        response.headers.emplace_back("Content-Length", std::to_string(body.length));
    } else if (fault == "short" || fault == "noLength") {
        response.headers.emplace_back("Content-Length", "");
        if (fault == "short")
            body.length = std::max<std::int64_t>(0, length - numberOf(release, "shortBy", 1));
    }
    // The floor of 1 keeps a zero or negative script value from turning into 0 or a huge unsigned
    // speed.
    if (fault == "slow")
        body.bytesPerSecond = static_cast<std::uint64_t>(
            std::max<std::int64_t>(1, numberOf(release, "bytesPerSecond", 65536)));
    // Unless the script says otherwise, the cut falls halfway through what this answer sends:
    // after 300 bytes when 600 are left.
    if (fault == "cutAlways" || (fault == "cutOnce" && answer == 0))
        body.cutAfter = numberOf(release, "cutAfter", length / 2);
    response.file = std::move(body);
    return response;
}

}  // namespace tavrin::standins::service
