#include "TAVRINMacRoutingCore/connection/ProxyModeSwitchOperationLog.hpp"

#include "TAVRINMacRoutingCore/text/Text.hpp"

#include <boost/json/serialize.hpp>
#include <boost/json/string.hpp>

#include <initializer_list>

namespace tavrin {

std::optional<std::string> modeSwitchRecordLine(const ProxyModeSwitchOperationLog& operation) {
    const std::string from(rawValue(operation.fromMode));
    const std::string target(rawValue(operation.targetMode));
    const std::string final(rawValue(operation.finalMode));
    struct Member {
        std::string_view key;
        const std::string* text;  // none: the Boolean
    };
    // In sorted key order.
    const std::initializer_list<Member> members{{"event", nullptr},
                                                {"failureReason", &operation.failureReason},
                                                {"finalMode", &final},
                                                {"fromMode", &from},
                                                {"mihomoResult", &operation.mihomoResult},
                                                {"rolledBack", nullptr},
                                                {"systemProxyResult", &operation.systemProxyResult},
                                                {"targetMode", &target},
                                                {"tunResult", &operation.tunResult}};
    static const std::string event = "proxy_mode_switch";
    std::string line = "{";
    for (const Member& member : members) {
        if (line.size() > 1) line += ',';
        line += '"';
        line += member.key;
        line += "\":";
        if (member.key == "rolledBack") {
            line += operation.rolledBack ? "true" : "false";
            continue;
        }
        const std::string& value = member.text ? *member.text : event;
        if (!text::isValidUTF8(value)) return std::nullopt;
        line += boost::json::serialize(boost::json::string(value));
    }
    line += '}';
    // Keys and literals hold no "/", so every one is inside a string.
    std::string escaped;
    escaped.reserve(line.size());
    for (char c : line) {
        if (c == '/') escaped += '\\';
        escaped += c;
    }
    return escaped;
}

}  // namespace tavrin
