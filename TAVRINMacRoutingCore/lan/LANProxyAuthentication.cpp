/*
 * Builds and checks the authentication part of a proxy core configuration for LAN sharing. The
 * writer emits one fixed user with a password of a restricted form; the checker parses a whole
 * configuration and, unless LAN access is absent or off, accepts only entries and prefixes of the
 * kind the writer emits. Both rest on the same password test. The transition helpers hold back a
 * settings update until a required stop has reported success.
 */
#include "TAVRINMacRoutingCore/lan/LANProxyAuthentication.hpp"

#include "TAVRINMacRoutingCore/yaml/YAMLParser.hpp"

#include <algorithm>
#include <set>
#include <vector>

namespace tavrin {

bool LANProxyAuthentication::isValidPassword(std::string_view password) {
    return password.size() == 32 && std::all_of(password.begin(), password.end(), [](char c) {
               return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                      c == '-' || c == '_';
           });
}

Error LANProxyAuthentication::credentialsUnavailable() {
    return Error(std::string(errorDomain), 1, "LAN proxy credentials are unavailable");
}

Result<std::string> LANProxyAuthentication::mihomoConfiguration(std::string_view password) {
    // The permitted alphabet has no quote, backslash or colon, so the password can stand in a
    // double-quoted YAML scalar without escaping and the entry keeps a single colon.
    if (!isValidPassword(password)) return credentialsUnavailable();
    std::string block = "authentication:\n  - \"";
    block += username;
    block += ':';
    block += password;
    block += "\"\nskip-auth-prefixes:\n  - 127.0.0.1/32\n  - ::1/128";
    return block;
}

namespace {

// A sequence of string scalars, as texts; nothing for anything else.
std::optional<std::vector<std::string>> stringList(const yaml::YAMLNode* node) {
    if (!node || !node->isSequence()) return std::nullopt;
    std::vector<std::string> texts;
    for (const auto& item : node->items()) {
        // One item that is not a string voids the whole list: an unquoted 123 or true resolves to
        // another type under the core schema.
        if (!item.isScalar() ||
            item.scalarType(yaml::YAMLSchema::core) != yaml::YAMLScalarType::string)
            return std::nullopt;
        texts.emplace_back(item.text());
    }
    return texts;
}

bool isOwnEntry(std::string_view entry, const std::optional<std::string>& password) {
    const std::size_t colon = entry.find(':');
    // Exactly one colon is required: "a:b:c" is refused, not split at the first colon.
    if (colon == std::string_view::npos || entry.find(':', colon + 1) != std::string_view::npos)
        return false;
    const std::string_view user = entry.substr(0, colon);
    const std::string_view secret = entry.substr(colon + 1);
    if (user != LANProxyAuthentication::username ||
        !LANProxyAuthentication::isValidPassword(secret))
        return false;
    // Without an expected password, a secret of the right form is enough.
    return !password || secret == *password;
}

}  // namespace

bool LANProxyAuthentication::isSafeMihomoConfiguration(std::string_view configuration,
                                                       const std::optional<std::string>& password) {
    yaml::YAMLParseOptions options;
    options.refuseDuplicateKeys = true;
    auto document = yaml::parseYAML(configuration, options);
    if (!document || !document->hasDocument || !document->root.isMapping()) return false;
    for (const auto& entry : document->root.entries())
        if (!entry.key.isScalar()) return false;
    const yaml::YAMLNode& root = document->root;

    const yaml::YAMLNode* allowLAN = root.find("allow-lan");
    if (!allowLAN) return true;
    if (allowLAN->isScalar() && allowLAN->asBool(yaml::YAMLSchema::yaml11) == false) return true;

    const auto authentication = stringList(root.find("authentication"));
    // The empty list needs its own refusal, because all_of over no entries would return true.
    if (!authentication || authentication->empty()) return false;
    const auto prefixes = stringList(root.find("skip-auth-prefixes"));
    if (!prefixes) return false;
    // Comparing as sets ignores order and repeats, but both loopback prefixes must be present and
    // no other.
    const std::set<std::string> prefixSet(prefixes->begin(), prefixes->end());
    if (prefixSet != std::set<std::string>{"127.0.0.1/32", "::1/128"}) return false;
    return std::all_of(authentication->begin(), authentication->end(),
                       [&](const std::string& entry) { return isOwnEntry(entry, password); });
}

void LANProxySettingsTransition::apply(bool requiresListenerStop, bool reconnectAfterStop,
                                       const std::function<bool()>& stop,
                                       const std::function<void(bool)>& update) {
    if (!requiresListenerStop) {
        // With no stop needed the update gets false, whatever reconnectAfterStop says.
        update(false);
        return;
    }
    if (stop()) update(reconnectAfterStop);
}

// The callables are taken by value so that the coroutine frame owns them while it is suspended in
// the stop.
boost::asio::awaitable<void> LANProxySettingsTransition::applyAsync(
    bool requiresListenerStop, bool reconnectAfterStop,
    std::function<boost::asio::awaitable<bool>()> stop, std::function<void(bool)> update) {
    if (!requiresListenerStop) {
        update(false);
        co_return;
    }
    const bool stopped = co_await stop();
    if (stopped) update(reconnectAfterStop);
}

}  // namespace tavrin
