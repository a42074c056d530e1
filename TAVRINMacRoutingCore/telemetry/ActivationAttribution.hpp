#pragma once
#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavrin {

// The installation's milestones, in the order pending ones are sent.
enum class ClientActivationMilestone { firstLaunch, loginSuccess, firstConnectionSuccess };
inline constexpr std::array<ClientActivationMilestone, 3> allActivationMilestones{
    ClientActivationMilestone::firstLaunch, ClientActivationMilestone::loginSuccess,
    ClientActivationMilestone::firstConnectionSuccess};
std::string_view rawValue(ClientActivationMilestone milestone);
std::optional<ClientActivationMilestone> activationMilestone(std::string_view raw);
// Every milestone but the first launch is sent with the account's token.
bool needsAccessToken(ClientActivationMilestone milestone);

// Where an installation came from: a download session or a distribution channel, taken from
// launch arguments or from "tavrin:" URLs. Every check is a character check.
struct ActivationAttribution {
    // Trimmed and lower-cased; a version-4 UUID (variant 8, 9, a or b), else nothing.
    static std::optional<std::string> normalizedDownloadSessionID(std::string_view text);
    // Trimmed and lower-cased; "dpc1_" + a number without a leading zero + "_" + windows,
    // macos, linux or android + "_" + 32 hexadecimal digits, else nothing.
    static std::optional<std::string> normalizedChannelIdentifier(std::string_view text);
    // The platform part of a valid channel identifier.
    static std::string_view channelPlatform(std::string_view normalized);

    // "tavrin://download-attribution?session_id=..." and
    // "tavrin://channel-attribution?channel_id=...": scheme and host without case, no path, no
    // fragment, no user, password or port, exactly one query item of that exact name with a
    // value that passes its check.
    static std::optional<std::string> downloadSessionID(std::string_view url);
    static std::optional<std::string> channelIdentifier(std::string_view url);
    // "--download-session-id=" / "--channel-identifier=" arguments, else an argument that is
    // such a URL; the first found wins.
    static std::optional<std::string> downloadSessionID(const std::vector<std::string>& arguments);
    static std::optional<std::string> channelIdentifier(const std::vector<std::string>& arguments);
};

}  // namespace tavrin
