/*
 * Turns the deployment's values into lower-cased host names and mirror URLs, and converts time
 * points to the service's date text and back. The lists are built once, on first use, and returned
 * as references that hold for the rest of the run. Parsing moves one position through the text
 * with small helpers that stop at the first mismatch, and checks calendar and clock ranges only
 * afterwards.
 */
#include "standins/service/wire/ServiceWire.hpp"

#include "tavrin/DeploymentValues.hpp"

#include <cstdio>

namespace tavrin::standins::service::wire {
namespace {

// Changes ASCII letters only, so the result does not depend on the locale.
std::string lowercased(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

std::vector<std::string> prefixed(std::string_view prefix) {
    std::vector<std::string> hosts;
    // Keeps the order of the families, so entry i here belongs to family i.
    for (const auto& family : domainFamilies()) hosts.push_back(std::string(prefix) + family);
    return hosts;
}

// `count` digits at `pos`, advancing past them.
bool digits(std::string_view text, std::size_t& pos, std::size_t count, int& out) {
    // Checked before the loop so that it cannot read past the text. `pos` moves only on success,
    // but `out` may hold a partial number after a failure.
    if (pos + count > text.size()) return false;
    out = 0;
    for (std::size_t i = 0; i < count; ++i) {
        const char c = text[pos + i];
        if (c < '0' || c > '9') return false;
        out = out * 10 + (c - '0');
    }
    pos += count;
    return true;
}

bool literal(std::string_view text, std::size_t& pos, char c) {
    if (pos >= text.size() || text[pos] != c) return false;
    ++pos;
    return true;
}

}  // namespace

const std::vector<std::string>& domainFamilies() {
    static const auto families = [] {
        std::vector<std::string> out;
        for (const auto family : deployment::domainFamilies) out.push_back(lowercased(family));
        return out;
    }();
    return families;
}

const std::vector<std::string>& apiHosts() {
    static const auto hosts = prefixed("api.");
    return hosts;
}

std::string releaseHost() {
    return lowercased(deployment::releaseHost);
}

const std::vector<std::string>& websiteHosts() {
    static const auto hosts = prefixed("www.");
    return hosts;
}

const std::vector<std::string>& endpointListMirrorURLs() {
    // Copied as written, unlike the hosts: the path of a URL can be case-sensitive.
    static const std::vector<std::string> urls(deployment::endpointListMirrors.begin(),
                                               deployment::endpointListMirrors.end());
    return urls;
}

std::string formatDate(std::chrono::system_clock::time_point date) {
    using namespace std::chrono;
    // Rounds down rather than towards zero, so the time of day stays non-negative before 1970 too:
    // half a millisecond before the epoch is written as 1969-12-31T23:59:59.999Z.
    const auto millis = floor<milliseconds>(date);
    const auto day = floor<days>(millis);
    const year_month_day ymd{day};
    const hh_mm_ss<milliseconds> time{millis - day};
    char buffer[48];
    std::snprintf(
        buffer, sizeof buffer, "%04d-%02u-%02uT%02d:%02d:%02d.%03dZ", static_cast<int>(ymd.year()),
        static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
        static_cast<int>(time.hours().count()), static_cast<int>(time.minutes().count()),
        static_cast<int>(time.seconds().count()), static_cast<int>(time.subseconds().count()));
    return buffer;
}

std::optional<std::chrono::system_clock::time_point> parseDate(std::string_view text) {
    using namespace std::chrono;
    std::size_t pos = 0;
    int year = 0, month = 0, dayOfMonth = 0, hour = 0, minute = 0, second = 0, millis = 0;
    if (!digits(text, pos, 4, year) || !literal(text, pos, '-') || !digits(text, pos, 2, month) ||
        !literal(text, pos, '-') || !digits(text, pos, 2, dayOfMonth) || !literal(text, pos, 'T') ||
        !digits(text, pos, 2, hour) || !literal(text, pos, ':') || !digits(text, pos, 2, minute) ||
        !literal(text, pos, ':') || !digits(text, pos, 2, second)) {
        return std::nullopt;
    }
    // The fraction may be missing, but a point must be followed by exactly three digits: ".250Z"
    // is read, ".25Z" is not.
    if (pos < text.size() && text[pos] == '.') {
        ++pos;
        if (!digits(text, pos, 3, millis)) return std::nullopt;
    }
    // Nothing may follow the 'Z', and an offset such as "+01:00" is refused.
    if (!literal(text, pos, 'Z') || pos != text.size()) return std::nullopt;
    const year_month_day ymd{std::chrono::year{year},
                             std::chrono::month{static_cast<unsigned>(month)},
                             std::chrono::day{static_cast<unsigned>(dayOfMonth)}};
    // Two digits can still spell 99, and a well-formed date may not exist, such as 2026-02-30. A
    // leap second, :60, is refused as well.
    if (!ymd.ok() || hour > 23 || minute > 59 || second > 59) return std::nullopt;
    return sys_days{ymd} + hours{hour} + minutes{minute} + seconds{second} + milliseconds{millis};
}

}  // namespace tavrin::standins::service::wire
