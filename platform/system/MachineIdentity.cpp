/*
 * Gathers facts about the machine: its identifier, an identifier derived from it for one
 * application, the time zone and the architecture. The functions share no state; readMachineID()
 * supplies the kind of text that appSpecificMachineID() takes as its key, and hexBytes() decodes
 * both of that function's inputs.
 */
#include "platform/system/MachineIdentity.hpp"

#include "TAVRINMacRoutingCore/crypto/Crypto.hpp"
#include "TAVRINMacRoutingCore/text/Text.hpp"

#include <glib.h>
#include <sys/utsname.h>

#include <fstream>

namespace tavrin::platform {
namespace {

// Each pair of digits makes one byte: "4f" gives 4 * 16 + 15 = 79. An odd length or any other
// character gives nothing, while empty text gives an empty string.
std::optional<std::string> hexBytes(std::string_view hex) {
    if (hex.size() % 2 != 0) return std::nullopt;
    std::string out;
    for (std::size_t i = 0; i < hex.size(); i += 2) {
        const int high = g_ascii_xdigit_value(hex[i]);
        const int low = g_ascii_xdigit_value(hex[i + 1]);
        if (high < 0 || low < 0) return std::nullopt;
        out.push_back(static_cast<char>(high * 16 + low));
    }
    return out;
}

}  // namespace

std::optional<std::string> readMachineID(const std::vector<std::filesystem::path>& paths,
                                         std::size_t maximumBytes) {
    for (const auto& path : paths) {
        std::ifstream in(path, std::ios::binary);
        if (!in) continue;
        // One byte more than allowed is asked for, so that a file of exactly 1024 bytes can be
        // told from a longer one, which yields 1025.
        std::string content(maximumBytes + 1, '\0');
        in.read(content.data(), static_cast<std::streamsize>(content.size()));
        content.resize(static_cast<std::size_t>(in.gcount()));
        // The first file that opens decides: if it is too long or blank, later paths are not
        // tried.
        if (content.size() > maximumBytes) return std::nullopt;
        std::string id = text::trimmed(content);
        if (id.empty()) return std::nullopt;
        return id;
    }
    return std::nullopt;
}

std::string appSpecificMachineID(std::string_view machineID, std::string_view applicationID) {
    const auto key = machineID.size() == 32 ? hexBytes(machineID) : std::nullopt;
    const auto message = hexBytes(applicationID);
    const auto digest = crypto::hmacSHA256(key ? *key : std::string(machineID),
                                           message ? *message : std::string(applicationID));
    std::string id(reinterpret_cast<const char*>(digest.data()), 16);
    // Byte 6 gets the version in its high half (0xAB becomes 0x4B), and byte 8 the variant in its
    // top two bits (0xFF becomes 0xBF).
    id[6] = static_cast<char>((id[6] & 0x0F) | 0x40);
    id[8] = static_cast<char>((id[8] & 0x3F) | 0x80);
    return crypto::hexLower(id);
}

std::string currentTimeZoneIdentifier() {
    GTimeZone* zone = g_time_zone_new_local();
    // The identifier belongs to the zone, so it is copied before the unref.
    std::string out = zone ? g_time_zone_get_identifier(zone) : "";
    if (zone) g_time_zone_unref(zone);
    return out.empty() ? "UTC" : out;
}

std::string releaseArchitecture() {
    utsname names{};
    if (uname(&names) != 0) return "x64";
    const std::string machine = names.machine;
    if (machine == "x86_64") return "x64";
    if (machine == "aarch64" || machine == "arm64") return "arm64";
    return machine;
}

}  // namespace tavrin::platform
