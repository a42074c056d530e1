/*
 * Turns a process identity into a JSON object and back. Reading is all or nothing: a required
 * field that is missing, mistyped or out of range gives no identity at all, so a caller never gets
 * a half-filled one.
 */
#include "TAVRINMacRoutingCore/runtime/AppUpdateProcessIdentity.hpp"

#include <limits>

namespace tavrin {
namespace {

// A JSON integer within [min, max], whether stored signed or unsigned; never a double.
template <class T>
std::optional<T> integerAt(const boost::json::object& object, std::string_view key) {
    const auto* value = object.if_contains(key);
    if (!value) return std::nullopt;
    if (value->is_int64()) {
        const std::int64_t v = value->get_int64();
        if constexpr (std::is_signed_v<T>) {
            // A value too wide for T is refused, not wrapped: 2147483648 as a process id would
            // otherwise turn negative.
            if (v < std::numeric_limits<T>::min() || v > std::numeric_limits<T>::max())
                return std::nullopt;
        } else {
            if (v < 0) return std::nullopt;
        }
        return static_cast<T>(v);
    }
    // toJSON stores the start times as unsigned values, while the parser yields signed ones for
    // numbers that fit, so both kinds must be read.
    if (value->is_uint64()) {
        const std::uint64_t v = value->get_uint64();
        if (v > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) return std::nullopt;
        return static_cast<T>(v);
    }
    return std::nullopt;
}

}  // namespace

boost::json::object AppUpdateProcessIdentity::toJSON() const {
    boost::json::object out;
    out["processID"] = processID;
    out["executablePath"] = executablePath;
    out["startSeconds"] = startSeconds;
    out["startMicroseconds"] = startMicroseconds;
    if (!bootID.empty()) out["bootID"] = bootID;
    return out;
}

std::optional<AppUpdateProcessIdentity> AppUpdateProcessIdentity::fromJSON(
    const boost::json::object& object) {
    auto pid = integerAt<std::int32_t>(object, "processID");
    auto seconds = integerAt<std::uint64_t>(object, "startSeconds");
    auto micros = integerAt<std::uint64_t>(object, "startMicroseconds");
    const auto* path = object.if_contains("executablePath");
    if (!pid || !seconds || !micros || !path || !path->is_string()) return std::nullopt;
    AppUpdateProcessIdentity identity{*pid, std::string(path->get_string()), *seconds, *micros};
    if (const auto* boot = object.if_contains("bootID")) {
        // An absent boot id leaves the field empty, but one of the wrong type refuses the whole
        // identity.
        if (!boot->is_string()) return std::nullopt;
        identity.bootID = std::string(boot->get_string());
    }
    return identity;
}

}  // namespace tavrin
