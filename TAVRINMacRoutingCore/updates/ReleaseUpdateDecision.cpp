#include "TAVRINMacRoutingCore/updates/ReleaseUpdateDecision.hpp"

#include "TAVRINMacRoutingCore/json/JSONParse.hpp"

#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>

namespace tavrin {

std::optional<ReleaseUpdateLevel> releaseUpdateLevelFromRawValue(std::string_view raw) {
    for (auto level : {ReleaseUpdateLevel::none, ReleaseUpdateLevel::recommended,
                       ReleaseUpdateLevel::required}) {
        if (rawValue(level) == raw) return level;
    }
    return std::nullopt;
}

std::string ReleaseUpdateDecision::encoded() const {
    const boost::json::object object{{"level", rawValue(level)},
                                     {"targetVersion", targetVersion},
                                     {"targetBuild", targetBuild},
                                     {"releaseNotes", releaseNotes},
                                     {"failureReason", failureReason}};
    return boost::json::serialize(object);
}

std::optional<ReleaseUpdateDecision> ReleaseUpdateDecision::decoded(std::string_view json) {
    const auto parsed = json::parseJSON(json, 8);
    if (!parsed || !parsed->is_object()) return std::nullopt;
    const auto& object = parsed->get_object();
    auto field = [&](std::string_view key) -> std::optional<std::string> {
        const auto* found = object.if_contains(key);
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
    if (!parsedLevel || !targetVersion || !targetBuild || !releaseNotes || !failureReason)
        return std::nullopt;
    return ReleaseUpdateDecision{*parsedLevel, std::move(*targetVersion), std::move(*targetBuild),
                                 std::move(*releaseNotes), std::move(*failureReason)};
}

}  // namespace tavrin
