/*
 * Parses a request body and rebuilds it with lower-case member names, so that a handler's single
 * lookup of "mixed-port" also finds "Mixed-Port".
 */
#include "standins/core/ControllerBody.hpp"

#include "TAVRINMacRoutingCore/json/JSONParse.hpp"
#include "TAVRINMacRoutingCore/text/Text.hpp"

namespace tavrin::standins::core {

namespace {

// Recurses through objects and arrays and copies other values as they are. String values keep
// their case: {"Name":"HK"} becomes {"name":"HK"}.
boost::json::value folded(const boost::json::value& value) {
    if (const auto* object = value.if_object()) {
        boost::json::object out;
        for (const auto& member : *object) {
            // Assignment, not insertion: the later of two names that fold alike wins.
            out[text::asciiLowercased(member.key())] = folded(member.value());
        }
        return out;
    }
    if (const auto* array = value.if_array()) {
        boost::json::array out;
        out.reserve(array->size());
        for (const auto& item : *array) out.push_back(folded(item));
        return out;
    }
    return value;
}

}  // namespace

std::optional<boost::json::object> readBodyObject(std::string_view body) {
    auto parsed = json::parseJSON(body);
    // Text that does not parse and valid JSON such as [1] end the same way.
    if (!parsed || !parsed->is_object()) return std::nullopt;
    auto value = folded(*parsed);
    return std::move(value.as_object());
}

}  // namespace tavrin::standins::core
