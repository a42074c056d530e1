/*
 * Turns the JSON answer of an update check into a ReleaseUpdateDecision, writes and reads that
 * decision as JSON text, and builds the path of the check request. fromPayload looks up each value
 * under several spellings and passes it through a lenient reader, so bad details become empty text
 * or 0 instead of errors. decoded is strict by contrast and takes just the shape that encoded
 * writes. The functions share no state.
 */
#include "TAVRINMacRoutingCore/updates/ReleaseUpdateDecision.hpp"

#include "TAVRINMacRoutingCore/json/JSONParse.hpp"
#include "TAVRINMacRoutingCore/json/JSONReaders.hpp"
#include "TAVRINMacRoutingCore/text/Text.hpp"

#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>

#include <charconv>
#include <initializer_list>
#include <limits>

namespace tavrin {

namespace {

using boost::json::object;
using boost::json::value;

const value* firstPresent(const object& o, std::initializer_list<std::string_view> keys) {
    return json::firstPresent(o, keys);
}

// A string trimmed; a number or boolean in its plain decimal form; anything else empty.
std::string readText(const value* v) {
    if (!v) return {};
    if (v->is_string()) return text::trimmed(v->get_string());
    if (v->is_number() || v->is_bool()) return json::text(v);
    return {};
}

// Nothing means "no usable answer", which callers must keep apart from false. The number 2 counts
// as true, but the text "2" gives nothing; " YES " is trimmed and lower-cased first and gives
// true. Null, arrays and objects read as empty text and so give nothing.
std::optional<bool> readFlag(const value* v) {
    if (!v) return std::nullopt;
    if (v->is_bool()) return v->get_bool();
    if (v->is_number()) return v->to_number<double>() != 0;
    const std::string word = text::asciiLowercased(readText(v));
    if (word == "true" || word == "1" || word == "yes") return true;
    if (word == "false" || word == "0" || word == "no") return false;
    return std::nullopt;
}

// An array of strings becomes one text with a line per non-blank item: [" a ", "", "b"] gives
// "a\nb". A single item of another type sends the whole array to readText, which gives empty text
// for it; an empty array also ends up empty.
std::string readNotes(const value* v) {
    if (v && v->is_array()) {
        const auto& items = v->get_array();
        bool allStrings = true;
        for (const auto& item : items) allStrings = allStrings && item.is_string();
        if (allStrings) {
            std::string joined;
            for (const auto& item : items) {
                const std::string line = text::trimmed(item.get_string());
                if (line.empty()) continue;
                if (!joined.empty()) joined += '\n';
                joined += line;
            }
            return joined;
        }
    }
    return readText(v);
}

// A number with its fraction dropped; a whole decimal text with an optional sign; else, and out
// of range, 0.
std::int64_t readInteger(const value* v) {
    if (!v) return 0;
    if (v->is_int64()) return v->get_int64();
    if (v->is_uint64()) {
        // A plain cast would turn values above the signed maximum into negative ones, so they
        // become 0 here.
        const auto n = v->get_uint64();
        return n > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
                   ? 0
                   : static_cast<std::int64_t>(n);
    }
    if (v->is_double()) return json::toInt64Trunc(v->get_double());
    const std::string digits = readText(v);
    std::string_view view = digits;
    bool negative = false;
    if (!view.empty() && (view.front() == '+' || view.front() == '-')) {
        negative = view.front() == '-';
        view.remove_prefix(1);
    }
    // One sign is already removed, so a lone "-", a second sign, "12.5" or "1 000" all end here as
    // 0.
    if (view.empty() || view.find_first_not_of("0123456789") != std::string_view::npos) return 0;
    std::uint64_t magnitude = 0;
    const auto [end, error] = std::from_chars(view.data(), view.data() + view.size(), magnitude);
    // Digits alone can still exceed 64 bits; from_chars then reports an error and the result is 0.
    if (error != std::errc{} || end != view.data() + view.size()) return 0;
    constexpr auto largest = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    if (!negative) return magnitude > largest ? 0 : static_cast<std::int64_t>(magnitude);
    // The negative range reaches one further than the positive. "-9223372036854775808" has a
    // magnitude of largest + 1, which does not fit a positive int64, so the minimum is returned
    // directly instead of by negation; one lower gives 0.
    if (magnitude > largest + 1) return 0;
    return magnitude == largest + 1 ? std::numeric_limits<std::int64_t>::min()
                                    : -static_cast<std::int64_t>(magnitude);
}

// Bytes that may stand unescaped in a query value. '&', '=', '+', '#' and '%' are left out on
// purpose of the format: unescaped, they could end the value or change how it is read.
bool isQueryValueByte(unsigned char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    return std::string_view("-._~!$'()*,;:@/").find(static_cast<char>(c)) != std::string_view::npos;
}

// Escapes byte by byte, so "a b" gives "a%20b" and "é" gives "%C3%A9". A '%' is escaped too, so an
// already encoded value would be encoded twice.
std::string queryValue(std::string_view raw) {
    const std::string_view value = text::trimWhitespaceAndNewlines(raw);
    if (!text::isValidUTF8(value)) return {};
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    for (const char ch : value) {
        // The unsigned form matters for bytes from 0x80 up: as a negative char, the shift below
        // would index outside hex.
        const auto c = static_cast<unsigned char>(ch);
        if (isQueryValueByte(c)) {
            out.push_back(ch);
        } else {
            out.push_back('%');
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 0xF]);
        }
    }
    return out;
}

}  // namespace

// Compares with rawValue, so the match is exact and case-sensitive. A new level must join this
// list as well, or decoded will refuse what encoded wrote for it.
std::optional<ReleaseUpdateLevel> releaseUpdateLevelFromRawValue(std::string_view raw) {
    for (auto level : {ReleaseUpdateLevel::none, ReleaseUpdateLevel::recommended,
                       ReleaseUpdateLevel::required}) {
        if (rawValue(level) == raw) return level;
    }
    return std::nullopt;
}

Error releaseUpdateDecisionError(ReleaseUpdateDecisionError kind) {
    return Error(std::string(releaseUpdateDecisionErrorDomain), static_cast<std::int64_t>(kind),
                 kind == ReleaseUpdateDecisionError::invalidPayload
                     ? "Invalid release update response"
                     : "Release update response is missing hasUpdate/has_update");
}

Result<ReleaseUpdateDecision> ReleaseUpdateDecision::fromPayload(const object& payload) {
    const object* answer = &payload;
    // Once "data" exists, fields beside it are ignored: {"data": {}, "hasUpdate": true} fails for
    // the missing flag. A null "data" counts as present and is an invalid payload.
    if (const auto* data = payload.if_contains("data")) {
        if (!data->is_object())
            return releaseUpdateDecisionError(ReleaseUpdateDecisionError::invalidPayload);
        answer = &data->get_object();
    }
    const auto flag = readFlag(firstPresent(*answer, {"hasUpdate", "has_update"}));
    if (!flag) return releaseUpdateDecisionError(ReleaseUpdateDecisionError::missingUpdateFlag);

    ReleaseUpdateDecision decision;
    bool forced = false;
    // Each key is tested by itself, because taking the first one present would let a false
    // "forceUpdate" hide a true "mandatory".
    for (const auto key : {"forceUpdate", "force_update", "mandatory", "force_exit"}) {
        if (readFlag(answer->if_contains(key)) == true) {
            forced = true;
            break;
        }
    }
    // The level text can only raise the result to required; "recommended" or "none" here changes
    // nothing.
    if (!forced) {
        forced =
            text::lowercased(readText(firstPresent(*answer, {"updateLevel", "update_level"}))) ==
            "required";
    }
    // Force outranks the update flag: hasUpdate false with mandatory true still gives required,
    // and hasUpdate() is then true.
    decision.level = forced  ? ReleaseUpdateLevel::required
                     : *flag ? ReleaseUpdateLevel::recommended
                             : ReleaseUpdateLevel::none;
    decision.targetVersion =
        readText(firstPresent(*answer, {"latestVersion", "latest_version", "version"}));
    decision.targetBuild = readText(firstPresent(
        *answer, {"latestBuild", "latest_build", "build", "buildNumber", "build_number"}));
    decision.releaseNotes =
        readNotes(firstPresent(*answer, {"releaseNotes", "release_notes", "changelog", "notes"}));
    decision.failureReason =
        readText(firstPresent(*answer, {"reason", "failureReason", "failure_reason", "message"}));
    decision.downloadURL = readText(
        firstPresent(*answer, {"downloadUrl", "download_url", "url", "fileUrl", "file_url"}));
    decision.sha256 =
        text::asciiLowercased(readText(firstPresent(*answer, {"sha256", "checksum"})));
    decision.fileSize = readInteger(firstPresent(*answer, {"fileSize", "file_size", "size"}));
    return decision;
}

// The keys must stay the same as those decoded looks up, or cached decisions no longer load.
std::string ReleaseUpdateDecision::encoded() const {
    const object o{{"level", rawValue(level)},
                   {"targetVersion", targetVersion},
                   {"targetBuild", targetBuild},
                   {"releaseNotes", releaseNotes},
                   {"failureReason", failureReason},
                   {"downloadURL", downloadURL},
                   {"sha256", sha256},
                   {"fileSize", fileSize}};
    return boost::json::serialize(o);
}

std::optional<ReleaseUpdateDecision> ReleaseUpdateDecision::decoded(std::string_view json) {
    const auto parsed = json::parseJSON(json, 8);
    if (!parsed || !parsed->is_object()) return std::nullopt;
    const auto& o = parsed->get_object();
    auto field = [&](std::string_view key) -> std::optional<std::string> {
        const auto* found = o.if_contains(key);
        if (!found || !found->is_string()) return std::nullopt;
        return std::string(found->get_string());
    };
    const auto level = field("level");
    if (!level) return std::nullopt;
    const auto parsedLevel = releaseUpdateLevelFromRawValue(*level);
    auto targetVersion = field("targetVersion");
    auto targetBuild = field("targetBuild");
    auto releaseNotes = field("releaseNotes");
    auto failureReason = field("failureReason");
    auto downloadURL = field("downloadURL");
    auto sha256 = field("sha256");
    const auto* size = o.if_contains("fileSize");
    // No conversion is tried here, unlike in readInteger: a size held as text or as a double makes
    // the whole record unreadable.
    if (!parsedLevel || !targetVersion || !targetBuild || !releaseNotes || !failureReason ||
        !downloadURL || !sha256 || !size || !size->is_int64())
        return std::nullopt;
    // The values are matched by position, so this order must follow the member declarations;
    // swapped strings would still compile.
    return ReleaseUpdateDecision{*parsedLevel,
                                 std::move(*targetVersion),
                                 std::move(*targetBuild),
                                 std::move(*releaseNotes),
                                 std::move(*failureReason),
                                 std::move(*downloadURL),
                                 std::move(*sha256),
                                 size->get_int64()};
}

// An empty value keeps its parameter, as in "&arch=&channel=stable", so the set and order of
// parameters are fixed.
std::string ReleaseUpdateRequest::path(std::string_view platform, std::string_view arch,
                                       std::string_view currentVersion,
                                       std::string_view currentBuild, std::string_view clientID,
                                       std::string_view osVersion) {
    return "/releases/check-update?app=tavrin&platform=" + queryValue(platform) +
           "&arch=" + queryValue(arch) +
           "&channel=stable&currentVersion=" + queryValue(currentVersion) +
           "&currentBuild=" + queryValue(currentBuild) + "&clientId=" + queryValue(clientID) +
           "&osVersion=" + queryValue(osVersion);
}

// Settled at compile time: it names the build, not the machine it runs on, and every target other
// than arm64 reads as "x64".
std::string_view ClientReleaseArchitecture::current() {
#if defined(__aarch64__)
    return "arm64";
#else
    return "x64";
#endif
}

}  // namespace tavrin
