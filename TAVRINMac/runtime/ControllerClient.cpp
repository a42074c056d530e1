// The client of the core's controller: ping, selection, connections and reload.
#include "TAVRINMac/runtime/ControllerPaths.hpp"
#include "TAVRINMac/runtime/RuntimeManager.hpp"
#include "TAVRINMac/runtime/RuntimeTexts.hpp"
#include "TAVRINMacRoutingCore/files/AtomicFileWriter.hpp"
#include "TAVRINMacRoutingCore/json/JSONReaders.hpp"
#include "TAVRINMacRoutingCore/lan/LANProxyAuthentication.hpp"
#include "TAVRINMacRoutingCore/runtime/PrivilegedControllerCredentials.hpp"
#include "TAVRINMacRoutingCore/scenes/ProtocolScenePolicy.hpp"
#include "TAVRINMacRoutingCore/text/Text.hpp"
#include "TAVRINMacRoutingCore/yaml/YAMLParser.hpp"
#include "TAVRINMacRoutingCore/yaml/YAMLTape.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <thread>

namespace tavrin::runtime {
using namespace std::chrono_literals;

namespace {

bool is2xx(int status) {
    return status >= 200 && status <= 299;
}

// A request that ran out of time carries its own domain, which lets each caller turn it into a 408
// with a text for its own action.
bool isWaitTimeout(const Error& error) {
    return error.domain == "RuntimeWait";
}

// Gives nothing for malformed JSON, for nesting deeper than 64 and for a valid value that is not
// an object, such as an array.
std::optional<boost::json::object> parseObject(std::string_view body) {
    boost::system::error_code ec;
    boost::json::parse_options options;
    options.max_depth = 64;
    auto value = boost::json::parse(body, ec, {}, options);
    if (ec || !value.is_object()) return std::nullopt;
    return std::move(value.as_object());
}

// The tree (YAMLNode) and the tape (YAMLTapeNode) show a text alike.
template <class Node>
bool carriesLANAuthentication(const Node& root) {
    if (!root.isMapping()) return false;
    const auto allowLAN = root.find("allow-lan");
    // A missing, false or non-boolean allow-lan needs no authentication, so the answer is already
    // true. Only an explicit true leads to the check of the entries below.
    if (!allowLAN || allowLAN->asBool() != std::optional<bool>(true)) return true;
    const auto authentication = root.find("authentication");
    if (!authentication || !authentication->isSequence() || authentication->empty()) return false;
    const std::string prefix = std::string(LANProxyAuthentication::username) + ":";
    // Every entry has to pass, since a single one with another user name or an invalid password
    // would be a further way in.
    for (const auto& item : authentication->items()) {
        const auto entry = item.asString();
        if (!entry) return false;
        // The prefix is compared first, which guarantees that the entry is long enough for the
        // second substr; that call would throw on a shorter text.
        if (entry->substr(0, prefix.size()) != prefix ||
            !LANProxyAuthentication::isValidPassword(entry->substr(prefix.size())))
            return false;
    }
    return true;
}

}  // namespace

// Tells whether the text either leaves LAN access off or protects it with valid entries. Only the
// two top-level keys involved are requested from the parser. A caller may pass a tape to reuse its
// memory; null uses a local one.
bool RuntimeManager::isSafeConfiguration(std::string_view configuration, yaml::YAMLTape* room) {
    yaml::YAMLParseOptions options;
    options.topLevelKeys = {"allow-lan", "authentication"};
    // Read into the memory of the last check's tape, which holds offsets only; it is kept again
    // for the next check.
    yaml::YAMLTape scratch;
    yaml::YAMLTape& into = room != nullptr ? *room : scratch;
    if (auto tape = yaml::YAMLTape::read(configuration, options, std::move(into))) {
        // The answer is taken before the tape is moved back into the caller's room, because the
        // root is read from that tape.
        const bool safe = carriesLANAuthentication(tape->root());
        into = std::move(*tape);
        return safe;
    }
    // When the tape cannot be read, the text is parsed again as a tree. If that fails as well, the
    // answer is false.
    auto document = yaml::parseYAML(configuration, options);
    return document && carriesLANAuthentication(document->root);
}

namespace {

bool isUnreserved(unsigned char b) {
    return (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || (b >= '0' && b <= '9') || b == '-' ||
           b == '.' || b == '_' || b == '~';
}

// Percent-encodes (UTF-8) every byte that is neither unreserved nor in `alsoAllowed`.
std::string percentEncoded(std::string_view text, std::string_view alsoAllowed) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    for (const char c : text) {
        // char may be signed, and a negative value would make the shift below index outside the
        // hex table.
        const auto b = static_cast<unsigned char>(c);
        if (isUnreserved(b) || alsoAllowed.find(c) != std::string_view::npos) {
            out.push_back(c);
        } else {
            out.push_back('%');
            // The high half comes first: the byte 0xE6 becomes "%E6", and a space becomes "%20".
            out.push_back(hex[b >> 4]);
            out.push_back(hex[b & 0x0f]);
        }
    }
    return out;
}

}  // namespace

// A slash is encoded, so a group named "a/b" becomes "a%2Fb" and stays one path segment.
std::string encodePathSegment(std::string_view name) {
    return percentEncoded(name, ":");
}

// "&", "+", "#" and "%" are still encoded: "a&b" becomes "a%26b" and cannot begin another
// parameter.
std::string encodeQueryValue(std::string_view value) {
    return percentEncoded(value, ":/?=@!$'()*,;");
}

// A transport error, a timeout and a status outside 2xx all read as false. The short limits matter
// because reloadPrivilegedSession calls this in a loop.
bool RuntimeManager::controllerPing() {
    auto answer = controllerRequest("GET", "/version", std::nullopt, 400ms, 600ms);
    return answer && is2xx(answer->status);
}

Status RuntimeManager::selectProxyGroup(std::string_view group, std::string_view nodeName,
                                        bool closeExistingConnections) {
    const std::string body = boost::json::serialize(boost::json::object{{"name", nodeName}});
    auto answer = controllerRequest("PUT", "/proxies/" + encodePathSegment(group), body, 3s, 4s);
    if (!answer) {
        if (isWaitTimeout(answer.error()))
            return texts::runtimeError(408, texts::requestTimedOut(language()));
        return answer.takeError();
    }
    // The controller's own status becomes the error code, so a 404 remains visible as 404 to the
    // caller.
    if (!is2xx(answer->status))
        return texts::runtimeError(answer->status,
                                   texts::selectionRefused(language(), answer->status));
    // Connections are closed only after the selection was accepted. If closing fails, that error
    // is returned although the new selection stands.
    if (closeExistingConnections) return closeConnections();
    return {};
}

Status RuntimeManager::closeConnections() {
    auto answer = controllerRequest("DELETE", "/connections", std::nullopt, 2s, 3s);
    if (!answer) {
        if (isWaitTimeout(answer.error()))
            return texts::runtimeError(408, texts::closeTimedOut(language()));
        // A 400 from the request layer gets a text of its own about the address; other errors pass
        // through unchanged.
        if (answer.error().is("Runtime", 400))
            return texts::runtimeError(400, texts::closeAddressInvalid(language()));
        return answer.takeError();
    }
    if (!is2xx(answer->status))
        return texts::runtimeError(answer->status, texts::closeRefused(language(), answer->status));
    return {};
}

Status RuntimeManager::reloadControllerConfig(const std::filesystem::path& path) {
    auto configuration = files::readFile(path);
    if (!configuration) return configuration.takeError();
    return reloadCheckedControllerConfig(path, isSafeConfiguration(*configuration));
}

// Reuses a check already started elsewhere for the written text. The future is waited for and used
// up only when the file holds those same bytes; otherwise it is left alone and the file is checked
// here.
Status RuntimeManager::reloadControllerConfig(const std::filesystem::path& path,
                                              std::string_view written,
                                              std::future<bool>& writtenIsSafe) {
    auto configuration = files::readFile(path);
    if (!configuration) return configuration.takeError();
    // The check is a function of the bytes alone: the file holding exactly the text checked
    // takes that text's answer.
    const bool safe =
        *configuration == written ? writtenIsSafe.get() : isSafeConfiguration(*configuration);
    return reloadCheckedControllerConfig(path, safe);
}

// The shared end of both reload forms. A configuration that failed the check is refused before the
// core or the privileged service is contacted.
Status RuntimeManager::reloadCheckedControllerConfig(const std::filesystem::path& path, bool safe) {
    if (!safe)
        return Error(std::string(LANProxyAuthentication::errorDomain), 1,
                     texts::lanAuthenticationMissing(language()));
    if (usesPrivilegedHelper_) return reloadPrivilegedSession(path);
    // Only the path is sent, so the core must be able to read the file itself.
    const std::string body = boost::json::serialize(boost::json::object{{"path", path.string()}});
    auto answer = controllerRequest("PUT", "/configs?force=true", body, 6s, 7s);
    if (!answer) {
        if (isWaitTimeout(answer.error()))
            return texts::runtimeError(408, texts::reloadTimedOut(language()));
        return answer.takeError();
    }
    if (!is2xx(answer->status))
        return texts::runtimeError(answer->status,
                                   texts::reloadRefused(language(), answer->status));
    // Existing connections are closed after an accepted reload, and a failure to do so becomes the
    // result of the reload.
    return closeConnections();
}

Status RuntimeManager::reloadPrivilegedSession(const std::filesystem::path& path) {
    // The root core cannot read the user's files: the session is replaced instead of reloaded.
    auto bytes = files::readFile(path);
    // The file is read before the running session is stopped, so an unreadable file leaves that
    // session running.
    if (!bytes) return bytes.takeError();
    if (auto stopped = options_.privilegedService->stop(); !stopped) return stopped;
    auto payload =
        PrivilegedControllerCredentials::configurationForHelper(*bytes, controllerSecret_);
    if (!payload) return payload.takeError();
    auto pid = options_.privilegedService->start(*payload);
    if (!pid) return pid.takeError();
    privilegedPID_ = *pid;
    publishEndpoint();
    // Up to 100 attempts with 50 ms between them, about 5 s of waiting plus the time of the pings
    // themselves.
    for (int attempt = 0; attempt < 100; ++attempt) {
        if (controllerPing()) {
            // An answer counts only while the privileged service is running too; if it is not, the
            // loop ends at once with the 408 below.
            if (isPrivilegedServiceRunning()) return {};
            break;
        }
        std::this_thread::sleep_for(50ms);
    }
    return texts::runtimeError(408, texts::notReadyAfterReconfiguration(language()));
}

// A failed request, a refusal and a body that is not an object all give nothing, so the caller
// cannot tell them apart.
std::optional<std::string> RuntimeManager::selectedProxyName(std::string_view group) {
    auto answer =
        controllerRequest("GET", "/proxies/" + encodePathSegment(group), std::nullopt, 1s, 1500ms);
    if (!answer || !is2xx(answer->status)) return std::nullopt;
    const auto object = parseObject(answer->body);
    if (!object) return std::nullopt;
    return json::text(object->if_contains("now"));
}

boost::asio::awaitable<std::optional<std::string>> RuntimeManager::selectedProxyNameAsync(
    std::string group) {
    // The block owns the group name and runs the blocking request on the manager's queue, while
    // the caller is suspended.
    auto block = [this, group = std::move(group)] { return selectedProxyName(group); };
    co_return co_await queue_.run(std::move(block));
}

boost::asio::awaitable<bool> RuntimeManager::activeNodeSelectionMatchesAsync(std::string nodeName) {
    auto block = [this, nodeName = std::move(nodeName)] {
        // For the node "Tokyo" the candidates are "Tokyo · VLESS" and "Tokyo · Hysteria2"; the
        // plan for the active scene names the group that "PROXY" should have selected. A failed
        // query counts as no match.
        const auto expected = ProtocolScenePolicy::plan(
            activeProtocolScene_, nodeName, {nodeName + " · VLESS", nodeName + " · Hysteria2"});
        const auto selected = selectedProxyName("PROXY");
        return selected && *selected == expected.groupName;
    };
    co_return co_await queue_.run(std::move(block));
}

}  // namespace tavrin::runtime
