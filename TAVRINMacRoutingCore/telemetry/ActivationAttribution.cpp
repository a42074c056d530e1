/*
 * Checks attribution values that arrive from outside and maps the activation milestones to and
 * from their text names. A launch argument goes through fromArguments, which tries the option
 * prefix first and the URL form second; a URL goes through attributionValue, which checks its
 * shape and hands back its one query value. Both routes end in the same normalizing check, so a
 * value has one form, trimmed and in lower case, whichever way it came in. No state is kept, and
 * text that fails a check gives nothing rather than an error.
 */
#include "TAVRINMacRoutingCore/telemetry/ActivationAttribution.hpp"

#include "TAVRINMacRoutingCore/text/Text.hpp"

#include <boost/url/parse.hpp>

#include <algorithm>

namespace tavrin {

namespace {

// Accepts lower-case digits only, so callers must lower-case the text first, as normalized() does.
bool isHex(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
}

// True for empty text as well, so the length needs its own check.
bool allHex(std::string_view s) {
    return std::all_of(s.begin(), s.end(), isHex);
}

std::string normalized(std::string_view text) {
    return text::asciiLowercased(text::trimWhitespaceAndNewlines(text));
}

// An attribution URL's one value, before its own check.
std::optional<std::string> attributionValue(std::string_view url, std::string_view host,
                                            std::string_view item) {
    const auto parsed = boost::urls::parse_uri(url);
    if (!parsed) return std::nullopt;
    const auto& u = *parsed;
    if (text::asciiLowercased(u.scheme()) != "tavrin") return std::nullopt;
    if (!u.has_authority() || text::asciiLowercased(u.encoded_host()) != host) return std::nullopt;
    if (u.has_userinfo() || u.has_port() || !u.encoded_path().empty()) return std::nullopt;
    if (u.has_fragment() && !u.encoded_fragment().empty()) return std::nullopt;
    if (!u.has_query()) return std::nullopt;
    const auto params = u.params();
    if (params.size() != 1) return std::nullopt;
    // params() decodes percent escapes, so the name and value are compared and returned decoded. A
    // bare "?session_id" without "=" has no value and is refused.
    const auto only = *params.begin();
    if (only.key != item || !only.has_value) return std::nullopt;
    return std::string(only.value);
}

template <class Check>
std::optional<std::string> fromArguments(const std::vector<std::string>& arguments,
                                         std::string_view prefix, Check fromURL,
                                         std::optional<std::string> (*check)(std::string_view)) {
    for (const auto& argument : arguments) {
        if (argument.starts_with(prefix)) {
            // A value that fails its check does not end the search; a later argument may still
            // supply a good one.
            if (auto value = check(std::string_view(argument).substr(prefix.size()))) return value;
        }
        if (auto value = fromURL(argument)) return value;
    }
    return std::nullopt;
}

}  // namespace

std::string_view rawValue(ClientActivationMilestone milestone) {
    switch (milestone) {
        case ClientActivationMilestone::firstLaunch:
            return "client_first_launch";
        case ClientActivationMilestone::loginSuccess:
            return "client_login_success";
        case ClientActivationMilestone::firstConnectionSuccess:
            return "client_first_connection_success";
    }
    // Reached only by a value outside the enumerators.
    return {};
}

// The inverse of rawValue(), by exact, case-sensitive comparison; unknown text gives nothing.
std::optional<ClientActivationMilestone> activationMilestone(std::string_view raw) {
    for (auto milestone : allActivationMilestones) {
        if (rawValue(milestone) == raw) return milestone;
    }
    return std::nullopt;
}

bool needsAccessToken(ClientActivationMilestone milestone) {
    return milestone != ClientActivationMilestone::firstLaunch;
}

std::optional<std::string> ActivationAttribution::normalizedDownloadSessionID(
    std::string_view text) {
    std::string value = normalized(text);
    // 8-4-4-4-12, version 4, variant 8, 9, a or b.
    if (value.size() != 36) return std::nullopt;
    for (std::size_t i : {8u, 13u, 18u, 23u}) {
        if (value[i] != '-') return std::nullopt;
    }
    for (std::size_t i = 0; i < value.size(); ++i) {
        if (i == 8 || i == 13 || i == 18 || i == 23) continue;
        if (!isHex(value[i])) return std::nullopt;
    }
    // Index 14 opens the third group and holds the version digit; index 19 opens the fourth and
    // holds the variant.
    if (value[14] != '4') return std::nullopt;
    if (std::string_view("89ab").find(value[19]) == std::string_view::npos) return std::nullopt;
    return value;
}

std::optional<std::string> ActivationAttribution::normalizedChannelIdentifier(
    std::string_view text) {
    std::string value = normalized(text);
    std::string_view rest = value;
    if (!rest.starts_with("dpc1_")) return std::nullopt;
    rest.remove_prefix(5);
    // For "dpc1_12_linux_..." the rest is now "12_linux_...", so numberEnd is 2 and the number is
    // "12". The number stays text, so its length has no limit here.
    const auto numberEnd = rest.find('_');
    if (numberEnd == std::string_view::npos || numberEnd == 0) return std::nullopt;
    const auto number = rest.substr(0, numberEnd);
    if (number.front() < '1' || number.front() > '9' ||
        !std::all_of(number.begin(), number.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return std::nullopt;
    }
    rest.remove_prefix(numberEnd + 1);
    const auto platformEnd = rest.find('_');
    if (platformEnd == std::string_view::npos) return std::nullopt;
    const auto platform = rest.substr(0, platformEnd);
    if (platform != "windows" && platform != "macos" && platform != "linux" &&
        platform != "android") {
        return std::nullopt;
    }
    rest.remove_prefix(platformEnd + 1);
    // Whatever follows the platform must be the digits alone; a further "_" fails allHex.
    if (rest.size() != 32 || !allHex(rest)) return std::nullopt;
    return value;
}

// Cuts by underscores without validating. In "dpc1_12_linux_..." they sit at 4, 7 and 13, so the
// result is the 5 characters from index 8, "linux". The view points into the caller's text and
// must not outlive it.
std::string_view ActivationAttribution::channelPlatform(std::string_view value) {
    const auto first = value.find('_');
    const auto second = value.find('_', first + 1);
    const auto third = value.find('_', second + 1);
    if (first == std::string_view::npos || second == std::string_view::npos ||
        third == std::string_view::npos) {
        return {};
    }
    return value.substr(second + 1, third - second - 1);
}

std::optional<std::string> ActivationAttribution::downloadSessionID(std::string_view url) {
    auto value = attributionValue(url, "download-attribution", "session_id");
    return value ? normalizedDownloadSessionID(*value) : std::nullopt;
}

std::optional<std::string> ActivationAttribution::channelIdentifier(std::string_view url) {
    auto value = attributionValue(url, "channel-attribution", "channel_id");
    return value ? normalizedChannelIdentifier(*value) : std::nullopt;
}

std::optional<std::string> ActivationAttribution::downloadSessionID(
    const std::vector<std::string>& arguments) {
    // The lambda picks the URL overload; the overloaded name alone could not be deduced as a
    // template argument.
    auto fromURL = [](std::string_view url) { return downloadSessionID(url); };
    return fromArguments(arguments, "--download-session-id=", fromURL,
                         &normalizedDownloadSessionID);
}

std::optional<std::string> ActivationAttribution::channelIdentifier(
    const std::vector<std::string>& arguments) {
    auto fromURL = [](std::string_view url) { return channelIdentifier(url); };
    return fromArguments(arguments, "--channel-identifier=", fromURL, &normalizedChannelIdentifier);
}

}  // namespace tavrin
