#include "tavrin-service/front/FrontRules.hpp"

#include "TAVRINMacRoutingCore/json/JSONParse.hpp"
#include "TAVRINMacRoutingCore/text/Text.hpp"
#include "tavrin-service/config/ProxyConfig.hpp"

#include <boost/json/serialize.hpp>

#include <openssl/crypto.h>

#include <algorithm>
#include <array>

namespace tavrin::service {

bool authorized(std::optional<std::string_view> authorizationHeader, std::string_view secret) {
    if (secret.empty()) return true;
    if (!authorizationHeader) return false;
    const std::string_view given = text::trimWhitespaceAndNewlines(*authorizationHeader);
    const std::string expected = "Bearer " + std::string(secret);
    return given.size() == expected.size() &&
           CRYPTO_memcmp(given.data(), expected.data(), expected.size()) == 0;
}

bool isHopByHopHeader(std::string_view name) {
    static constexpr std::array<std::string_view, 9> kNames = {"connection",
                                                               "proxy-connection",
                                                               "keep-alive",
                                                               "proxy-authenticate",
                                                               "proxy-authorization",
                                                               "te",
                                                               "trailer",
                                                               "transfer-encoding",
                                                               "upgrade"};
    const std::string lower = text::asciiLowercased(name);
    return std::find(kNames.begin(), kNames.end(), lower) != kNames.end();
}

std::vector<std::string> connectionTokens(const std::vector<std::string_view>& connectionValues) {
    std::vector<std::string> tokens;
    for (const std::string_view value : connectionValues) {
        std::size_t pos = 0;
        while (pos <= value.size()) {
            std::size_t comma = value.find(',', pos);
            if (comma == std::string_view::npos) comma = value.size();
            const std::string_view token =
                text::trimWhitespaceAndNewlines(value.substr(pos, comma - pos));
            if (!token.empty()) tokens.push_back(text::asciiLowercased(token));
            pos = comma + 1;
        }
    }
    return tokens;
}

std::string appendForwardedFor(const std::vector<std::string_view>& prior,
                               std::string_view clientAddress) {
    std::string out;
    for (const std::string_view value : prior) {
        out.append(value);
        out += ", ";
    }
    out.append(clientAddress);
    return out;
}

bool isConfigReload(std::string_view method, std::string_view decodedPath) {
    // Methods are case-sensitive, but a core that folds them must not get an unfiltered reload.
    return text::asciiLowercased(method) == "put" &&
           (decodedPath == "/configs" || decodedPath == "/configs/");
}

namespace {

void writeSorted(const boost::json::value& value, std::string& out) {
    if (value.is_object()) {
        const auto& object = value.get_object();
        std::vector<const boost::json::key_value_pair*> members;
        members.reserve(object.size());
        for (const auto& member : object) members.push_back(&member);
        std::sort(members.begin(), members.end(),
                  [](const auto* a, const auto* b) { return a->key() < b->key(); });
        out += '{';
        bool first = true;
        for (const auto* member : members) {
            if (!first) out += ',';
            first = false;
            out += boost::json::serialize(boost::json::value(member->key()));
            out += ':';
            writeSorted(member->value(), out);
        }
        out += '}';
    } else if (value.is_array()) {
        out += '[';
        bool first = true;
        for (const auto& item : value.get_array()) {
            if (!first) out += ',';
            first = false;
            writeSorted(item, out);
        }
        out += ']';
    } else {
        out += boost::json::serialize(value);
    }
}

FrontAnswer invalidRequest() {
    return {400, "invalid config reload request"};
}

}  // namespace

std::string serializeSortedJSON(const boost::json::value& value) {
    std::string out;
    writeSorted(value, out);
    return out;
}

std::variant<FrontAnswer, ReloadForward> planConfigReload(std::string_view body, bool bodyTooLong,
                                                          const ReloadContext& context) {
    if (bodyTooLong) return invalidRequest();
    auto parsed = json::parseJSON(body);
    if (!parsed || !parsed->is_object()) return invalidRequest();
    const boost::json::object& request = parsed->get_object();
    // The core matches member names without regard to letter case and would load an inline
    // payload instead of the file, skipping the rewrite below.
    for (const auto& member : request) {
        if (text::asciiLowercased(member.key()) == "payload") return invalidRequest();
    }
    std::string path;
    if (const auto* member = request.if_contains("path"); member && member->is_string()) {
        path = std::string(text::trimWhitespaceAndNewlines(member->get_string()));
    }
    // Without a file the core would load whatever it defaults to, with its controller there.
    if (path.empty()) return invalidRequest();
    if (!configReloadPathAllowed(path, context.reloadSourceDirectory)) {
        return FrontAnswer{400, "config reload file is outside the runtime state directory"};
    }
    KeptCandidate source;
    if (!readReloadFile(absoluteCleanPath(path), context.filePolicy, source.text())) {
        return FrontAnswer{400, "config reload file is unavailable"};
    }
    auto copy =
        writeCoreConfig(source.text(), context.coreControllerAddr, context.coreConfigDirectory);
    if (!copy) return FrontAnswer{500, "failed to prepare config reload"};
    // Only the rewritten path goes on: any other member (in any letter case) could steer the
    // core past the copy.
    const boost::json::object forwarded{{"path", copy->string()}};
    return ReloadForward{serializeSortedJSON(boost::json::value(forwarded)),
                         std::move(copy.value())};
}

}  // namespace tavrin::service
