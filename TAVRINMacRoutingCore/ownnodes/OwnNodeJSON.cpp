/*
 * Builds the JSON object that describes an own node, under member names that differ from the
 * stored form in OwnNodeImportRecord.cpp (alterId for alterID, path for transportPath). The
 * variant is turned into a flat object first; the node's object is a copy of it with display
 * members added, and it carries the flat one again as the single item of protocols. Later
 * assignments replace earlier ones of the same name, so the order of the steps decides which value
 * wins.
 */
#include "TAVRINMacRoutingCore/ownnodes/OwnNodeJSON.hpp"

#include "TAVRINMacRoutingCore/text/Text.hpp"

namespace tavrin {

namespace json = boost::json;

namespace {

json::array texts(const std::vector<std::string>& items) {
    json::array out;
    for (const auto& item : items) out.emplace_back(item);
    return out;
}

}  // namespace

json::object tavrinJSONObject(const OwnNodeProtocolVariant& v) {
    json::object o;
    o["type"] = v.type;
    o["server"] = v.server;
    o["port"] = v.port;
    o["uuid"] = v.uuid;
    o["password"] = v.password;
    // The same number goes out under two spellings, here and again in auth; keep them equal.
    o["alterId"] = v.alterID;
    o["alter_id"] = v.alterID;
    o["cipher"] = v.cipher;
    o["udp"] = v.udp;
    o["tls"] = v.tls;
    o["security"] = v.security;
    o["flow"] = v.flow;
    o["serverName"] = v.serverName;
    o["network"] = v.network;
    o["alpn"] = texts(v.alpn);
    o["realityPublicKey"] = v.realityPublicKey;
    o["realityShortId"] = v.realityShortID;
    o["clientFingerprint"] = v.clientFingerprint;
    o["realitySpiderX"] = v.realitySpiderX;
    o["path"] = v.transportPath;
    o["host"] = v.transportHost;
    o["serviceName"] = v.grpcServiceName;
    o["skipCertVerify"] = v.skipCertVerify;
    o["plugin"] = v.plugin;
    json::object pluginOptions;
    for (const auto& [key, value] : v.pluginOptions) pluginOptions[key] = value;
    o["pluginOpts"] = std::move(pluginOptions);
    o["privateKey"] = v.privateKey;
    o["publicKey"] = v.publicKey;
    o["preSharedKey"] = v.preSharedKey;
    o["addresses"] = texts(v.addresses);
    o["dns"] = texts(v.dns);
    o["mtu"] = v.mtu;
    json::array reserved;
    for (const auto item : v.reserved) reserved.emplace_back(item);
    o["reserved"] = std::move(reserved);
    o["sceneEligible"] = v.sceneEligible;

    // Stays empty when the extra options have no username, so auth has the member in either case.
    std::string username;
    if (v.extraOptions) {
        if (const auto found = v.extraOptions->find("username"); found != v.extraOptions->end()) {
            username = found->second;
        }
    }
    o["auth"] =
        json::object{{"username", username},   {"sni", v.serverName}, {"uuid", v.uuid},
                     {"password", v.password}, {"cipher", v.cipher},  {"alterId", v.alterID},
                     {"alter_id", v.alterID}};
    // The nested object appears only with a public key, while the flat reality members above are
    // written even when empty.
    if (!v.realityPublicKey.empty()) {
        o["reality"] = json::object{{"publicKey", v.realityPublicKey},
                                    {"shortId", v.realityShortID},
                                    {"clientFingerprint", v.clientFingerprint},
                                    {"spiderX", v.realitySpiderX}};
    }
    // Runs last so that an extra option replaces a member of the same name: "path" set to "/x"
    // here overrides transportPath. The auth object keeps the values taken from the fields.
    if (v.extraOptions) {
        for (const auto& [key, value] : *v.extraOptions) o[key] = value;
    }
    return o;
}

json::object tavrinJSONObject(const OwnNode& node) {
    auto entry = tavrinJSONObject(node.variant);
    // Set after the variant's object is complete, so an extra option named id cannot replace the
    // node's id.
    entry["id"] = node.id;
    // Copied before the display members are added, which keeps name, region and the like out of
    // the entry under protocols.
    auto object = entry;
    const auto tag = text::uppercased(node.variant.type);
    object["id"] = node.id;
    object["name"] = node.name;
    object["region"] = "My nodes";
    object["country"] = "My nodes";
    object["tier"] = "Ultra";
    object["tag"] = tag;
    object["label"] = tag;
    object["tags"] = json::array{json::value(tag)};
    object["routeCategory"] = "own";
    object["isImported"] = true;
    // Puts the boolean back in case an extra option of this name replaced it with text in the
    // copy.
    object["sceneEligible"] = node.variant.sceneEligible;
    object["protocols"] = json::array{json::value(std::move(entry))};
    return object;
}

}  // namespace tavrin
