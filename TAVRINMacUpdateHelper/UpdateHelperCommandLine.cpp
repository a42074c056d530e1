/*
 * Turns the helper's argument vector into a manifest path and the identity of the old process, and
 * builds the vector the application passes. parse counts the program path at index 0, while
 * arguments leaves it out, so the six strings built here come back as seven. Numbers go through
 * parseDecimal first and are then narrowed to the field's range. A wrong count, number or marker
 * gives an empty result.
 */
#include "TAVRINMacUpdateHelper/UpdateHelperCommandLine.hpp"

#include "TAVRINMacRoutingCore/updates/AppUpdateRecovery.hpp"
#include "TAVRINMacRoutingCore/updates/AppUpdateTransaction.hpp"

#include <charconv>
#include <limits>

namespace tavrin::updatehelper {
namespace {

// Sign and digits only; the magnitude as an unsigned 64-bit number, nothing beyond it.
std::optional<std::pair<bool, std::uint64_t>> parseDecimal(const std::string& text) {
    std::size_t at = 0;
    bool negative = false;
    if (at < text.size() && (text[at] == '+' || text[at] == '-')) {
        negative = text[at] == '-';
        ++at;
    }
    // Refuses empty text and a lone sign such as "-".
    if (at == text.size()) return std::nullopt;
    for (std::size_t i = at; i < text.size(); ++i)
        if (text[i] < '0' || text[i] > '9') return std::nullopt;
    std::uint64_t value = 0;
    // With digits already proven, the error left to catch is a value above 18446744073709551615.
    const auto [end, error] = std::from_chars(text.data() + at, text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return std::make_pair(negative, value);
}

}  // namespace

std::optional<std::int32_t> parseInt32(const std::string& text) {
    auto parsed = parseDecimal(text);
    if (!parsed) return std::nullopt;
    const auto [negative, magnitude] = *parsed;
    constexpr auto max = static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max());
    if (!negative && magnitude > max) return std::nullopt;
    // The negative side reaches one further: "-2147483648" has magnitude max + 1 and passes,
    // "2147483648" does not. The negation below runs in 64 bits because that magnitude has no
    // positive int32 form.
    if (negative && magnitude > max + 1) return std::nullopt;
    return negative ? static_cast<std::int32_t>(-static_cast<std::int64_t>(magnitude))
                    : static_cast<std::int32_t>(magnitude);
}

std::optional<std::uint64_t> parseUInt64(const std::string& text) {
    auto parsed = parseDecimal(text);
    if (!parsed) return std::nullopt;
    const auto [negative, magnitude] = *parsed;
    // "-0" is zero and passes; "-1" is refused rather than wrapped to a huge number.
    if (negative && magnitude != 0) return std::nullopt;
    return magnitude;
}

std::optional<UpdateHelperCommandLine> UpdateHelperCommandLine::parse(
    const std::vector<std::string>& arguments) {
    const bool verification = arguments.size() == 9;
    if (arguments.size() != 7 && !verification) return std::nullopt;
    auto pid = parseInt32(arguments[3]);
    auto seconds = parseUInt64(arguments[5]);
    auto micros = parseUInt64(arguments[6]);
    if (!pid || !seconds || !micros) return std::nullopt;
    // A token put in the argument itself is refused, so the caller must send it on standard input.
    if (arguments[2] != AppUpdateTransaction::tokenOnStandardInput) return std::nullopt;
    if (verification &&
        (arguments[7] != AppUpdateVerificationMode::argument || arguments[8] != arguments[2]))
        return std::nullopt;
    UpdateHelperCommandLine out;
    out.manifest = arguments[1];
    // No boot id is on the command line; runUpdateHelper adds it before the identity is compared.
    out.previous = AppUpdateProcessIdentity{*pid, arguments[4], *seconds, *micros};
    out.verificationMode = verification;
    return out;
}

std::vector<std::string> UpdateHelperCommandLine::arguments(
    const std::filesystem::path& manifest, const AppUpdateProcessIdentity& previous) {
    return {manifest.string(),
            std::string(AppUpdateTransaction::tokenOnStandardInput),
            std::to_string(previous.processID),
            previous.executablePath,
            std::to_string(previous.startSeconds),
            std::to_string(previous.startMicroseconds)};
}

}  // namespace tavrin::updatehelper
