#include "TAVRINMacRoutingCore/config/ProxyEntryRenderer.hpp"

#include "TAVRINMacRoutingCore/config/ConfigQuoting.hpp"
#include "TAVRINMacRoutingCore/json/JSONReaders.hpp"
#include "TAVRINMacRoutingCore/scenes/ProtocolScene.hpp"
#include "TAVRINMacRoutingCore/text/Text.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

namespace tavrin::config {

namespace {

using boost::json::object;
using boost::json::value;
using json::asArray;
using json::asObject;
using json::boolValue;
using json::firstPresent;
using json::number;
using json::text;

const object& objectAt(const object& in, std::string_view key) {
    return asObject(in.if_contains(key));
}

// A string value as it is, without a copy; any other value in its textual form, kept in
// `scratch`.
std::string_view textView(const value* raw, std::string& scratch,
                          std::string_view defaultText = {}) {
    if (raw != nullptr && raw->is_string()) {
        const boost::json::string& string = raw->get_string();
        return {string.data(), string.size()};
    }
    scratch = text(raw, defaultText);
    return scratch;
}

std::string lowerType(const object& protocol) {
    std::string scratch;
    const std::string_view type = textView(protocol.if_contains("type"), scratch, "vless");
    // Types are short lower-case ASCII words: nothing to map.
    if (std::all_of(type.begin(), type.end(), [](char c) {
            return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
        })) {
        return std::string(type);
    }
    return text::lowercased(type);
}

// A number as an integer; nothing when it is not finite within the 64-bit range.
std::optional<std::int64_t> integerValue(const value* raw) {
    const double number = json::number(raw);
    if (!std::isfinite(number)) return std::nullopt;
    const double truncated = std::trunc(number);
    if (truncated < -9223372036854775808.0 || truncated >= 9223372036854775808.0) {
        return std::nullopt;
    }
    return static_cast<std::int64_t>(truncated);
}

// The texts of a list, empty ones dropped.
std::vector<std::string> textItems(const value* raw) {
    std::vector<std::string> items;
    for (const value& item : asArray(raw)) {
        std::string itemText = text(&item);
        if (!itemText.empty()) items.push_back(std::move(itemText));
    }
    return items;
}

// Appends the lines of one entry; any value that cannot be written marks the entry failed.
class EntryWriter {
public:
    explicit EntryWriter(std::string& out) : out_(out), start_(out.size()) {}

    void raw(std::string_view literal) { out_ += literal; }
    // "\n" + indent + key + value in quotes.
    void quoted(int indent, std::string_view key, std::string_view text) {
        newline(indent);
        out_ += key;
        if (!appendQuoted(out_, text)) ok_ = false;
    }
    void plain(int indent, std::string_view line) {
        newline(indent);
        out_ += line;
    }
    void integer(int indent, std::string_view key, std::optional<std::int64_t> number) {
        newline(indent);
        out_ += key;
        if (!number) {
            ok_ = false;
            return;
        }
        out_ += std::to_string(*number);
    }
    void flag(int indent, std::string_view key, bool flag) {
        newline(indent);
        out_ += key;
        out_ += flag ? "true" : "false";
    }
    void list(int indent, std::string_view key, const std::vector<std::string>& items) {
        plain(indent, key);
        for (const std::string& item : items) quoted(indent + 2, "- ", item);
    }
    void fail() { ok_ = false; }
    bool finish() {
        if (!ok_) out_.resize(start_);
        return ok_;
    }

private:
    // A negative indent continues the current line.
    void newline(int indent) {
        if (indent < 0) return;
        out_ += '\n';
        out_.append(static_cast<std::size_t>(indent), ' ');
    }

    std::string& out_;
    std::size_t start_;
    bool ok_ = true;
};

std::string serverName(const object& protocol) {
    return text(firstPresent(protocol, {"serverName", "servername", "server_name"}));
}

void writeTransportOptions(EntryWriter& writer, const object& protocol) {
    std::string scratch;
    const std::string network =
        text::lowercased(textView(protocol.if_contains("network"), scratch, "tcp"));
    if (network == "ws" || network == "websocket") {
        std::string path = text(firstPresent(protocol, {"path", "transportPath"}), "/");
        if (path.empty()) path = "/";
        writer.plain(4, "ws-opts:");
        writer.quoted(6, "path: ", path);
        const std::string host = text(firstPresent(protocol, {"host", "transportHost"}));
        if (!host.empty()) {
            writer.plain(6, "headers:");
            writer.quoted(8, "Host: ", host);
        }
    } else if (network == "grpc") {
        const std::string service =
            text(firstPresent(protocol, {"serviceName", "grpcServiceName"}));
        if (!service.empty()) {
            writer.plain(4, "grpc-opts:");
            writer.quoted(6, "grpc-service-name: ", service);
        }
    }
    const std::vector<std::string> alpn = textItems(protocol.if_contains("alpn"));
    if (!alpn.empty()) writer.list(4, "alpn:", alpn);
    if (boolValue(firstPresent(protocol, {"skipCertVerify", "skip-cert-verify"}))) {
        writer.plain(4, "skip-cert-verify: true");
    }
}

void writeHead(EntryWriter& writer, std::string_view name) {
    writer.raw("  - name: ");
    writer.quoted(-1, "", name);
}

void writeServerAndPort(EntryWriter& writer, const object& protocol) {
    std::string scratch;
    writer.quoted(4, "server: ", textView(protocol.if_contains("server"), scratch, "127.0.0.1"));
    writer.integer(4, "port: ", integerValue(protocol.if_contains("port")));
}

void writeHysteria2(EntryWriter& writer, const object& protocol, const object& auth) {
    writer.plain(4, "type: hysteria2");
    writeServerAndPort(writer, protocol);
    std::string usernameScratch;
    std::string passwordScratch;
    const std::string_view username = textView(auth.if_contains("username"), usernameScratch);
    const std::string_view password = textView(auth.if_contains("password"), passwordScratch);
    if (username.empty()) {
        writer.quoted(4, "password: ", password);
    } else {
        std::string joined;
        joined.reserve(username.size() + 1 + password.size());
        joined += username;
        joined += ':';
        joined += password;
        writer.quoted(4, "password: ", joined);
    }
    const value* sni = firstPresent(protocol, {"serverName", "servername", "server_name"});
    writer.quoted(4, "sni: ",
                  textView(sni != nullptr ? sni : protocol.if_contains("server"), usernameScratch));
    std::vector<std::string> alpn = textItems(protocol.if_contains("alpn"));
    if (alpn.empty()) alpn.emplace_back("h3");
    writer.list(4, "alpn:", alpn);
    writer.flag(4, "skip-cert-verify: ", boolValue(protocol.if_contains("skipCertVerify")));
    const std::string fingerprint =
        text(firstPresent(protocol, {"certificateSHA256", "certificate_sha256"}));
    if (!fingerprint.empty()) writer.quoted(4, "fingerprint: ", fingerprint);
    writer.plain(4, "udp: true");
}

bool udpOrTrue(const object& protocol) {
    const value* udp = protocol.if_contains("udp");
    return udp == nullptr || boolValue(udp);
}

void writeVMess(EntryWriter& writer, const object& protocol, const object& auth) {
    writer.plain(4, "type: vmess");
    writeServerAndPort(writer, protocol);
    writer.quoted(4, "uuid: ", text(auth.if_contains("uuid")));
    writer.integer(4, "alterId: ", integerValue(firstPresent(auth, {"alter_id", "alterId"})));
    writer.quoted(4, "cipher: ", text(auth.if_contains("cipher"), "auto"));
    writer.flag(4, "tls: ", boolValue(protocol.if_contains("tls")));
    const std::string name = serverName(protocol);
    if (!name.empty()) writer.quoted(4, "servername: ", name);
    const std::string security = text(protocol.if_contains("security"));
    if (!security.empty()) writer.quoted(4, "security: ", security);
    writer.flag(4, "udp: ", udpOrTrue(protocol));
    writeTransportOptions(writer, protocol);
}

void writeTrojan(EntryWriter& writer, const object& protocol, const object& auth) {
    writer.plain(4, "type: trojan");
    writer.quoted(4, "network: ", text(protocol.if_contains("network"), "tcp"));
    writeServerAndPort(writer, protocol);
    writer.quoted(4, "password: ", text(auth.if_contains("password")));
    const value* sni = auth.if_contains("sni");
    writer.quoted(4, "sni: ", sni != nullptr ? text(sni) : text(protocol.if_contains("server")));
    writer.plain(4, "udp: true");
    writeTransportOptions(writer, protocol);
}

void writeSSR(EntryWriter& writer, const object& protocol, const object& auth) {
    writer.plain(4, "type: ssr");
    writeServerAndPort(writer, protocol);
    writer.quoted(4, "cipher: ", text(auth.if_contains("cipher")));
    writer.quoted(4, "password: ", text(auth.if_contains("password")));
    writer.quoted(4, "protocol: ", text(protocol.if_contains("protocol")));
    writer.quoted(4, "obfs: ", text(protocol.if_contains("obfs")));
    writer.quoted(4, "protocol-param: ", text(protocol.if_contains("protocolParam")));
    writer.quoted(4, "obfs-param: ", text(protocol.if_contains("obfsParam")));
    writer.plain(4, "udp: true");
}

void writeShadowsocks(EntryWriter& writer, const object& protocol, const object& auth) {
    writer.plain(4, "type: ss");
    writeServerAndPort(writer, protocol);
    writer.quoted(4, "cipher: ", text(auth.if_contains("cipher"), "aes-128-gcm"));
    writer.quoted(4, "password: ", text(auth.if_contains("password")));
    writer.flag(4, "udp: ", udpOrTrue(protocol));
    const std::string plugin = text(protocol.if_contains("plugin"));
    if (plugin.empty()) return;
    writer.quoted(4, "plugin: ", plugin);
    const object& options = asObject(firstPresent(protocol, {"pluginOpts", "plugin-opts"}));
    if (options.empty()) return;
    std::vector<std::string_view> keys;
    keys.reserve(options.size());
    for (const auto& entry : options) keys.push_back(entry.key());
    std::sort(keys.begin(), keys.end());
    writer.plain(4, "plugin-opts:");
    for (std::string_view key : keys) {
        // Keys come from imports: written as they are only when that reads back as the key.
        if (isPlainKey(key)) {
            writer.plain(6, key);
        } else {
            writer.quoted(6, "", key);
        }
        writer.quoted(-1, ": ", text(options.if_contains(key)));
    }
}

void writeWireGuard(EntryWriter& writer, const object& protocol) {
    writer.plain(4, "type: wireguard");
    writeServerAndPort(writer, protocol);
    writer.quoted(4, "private-key: ", text(firstPresent(protocol, {"privateKey", "private-key"})));
    writer.quoted(4, "public-key: ", text(firstPresent(protocol, {"publicKey", "public-key"})));
    writer.plain(4, "udp: true");
    const std::string preShared = text(firstPresent(protocol, {"preSharedKey", "pre-shared-key"}));
    if (!preShared.empty()) writer.quoted(4, "pre-shared-key: ", preShared);

    std::optional<std::string> ipv4;
    std::optional<std::string> ipv6;
    for (const value& item : asArray(protocol.if_contains("addresses"))) {
        std::string address = text(&item);
        if (address.find(':') == std::string::npos) {
            if (!ipv4) ipv4 = std::move(address);
        } else if (!ipv6) {
            ipv6 = std::move(address);
        }
    }
    if (ipv4 && !ipv4->empty()) writer.quoted(4, "ip: ", *ipv4);
    if (ipv6) writer.quoted(4, "ipv6: ", *ipv6);

    const auto& reserved = asArray(protocol.if_contains("reserved"));
    if (!reserved.empty()) {
        std::string line = "reserved: [";
        bool first = true;
        for (const value& item : reserved) {
            const auto number = integerValue(&item);
            if (!number) writer.fail();
            if (!first) line += ", ";
            line += std::to_string(number.value_or(0));
            first = false;
        }
        line += ']';
        writer.plain(4, line);
    }
    const auto mtu = integerValue(protocol.if_contains("mtu"));
    if (!mtu) {
        writer.fail();
    } else if (*mtu >= 1) {
        writer.integer(4, "mtu: ", mtu);
    }
    const std::vector<std::string> dns = textItems(protocol.if_contains("dns"));
    if (!dns.empty()) writer.list(4, "dns:", dns);
    writer.plain(4, "remote-dns-resolve: true");
}

void writeVLESS(EntryWriter& writer, const object& protocol, const object& auth) {
    writer.plain(4, "type: vless");
    writeServerAndPort(writer, protocol);
    std::string scratch;
    const value* uuid = auth.if_contains("uuid");
    writer.quoted(
        4, "uuid: ", textView(uuid != nullptr ? uuid : protocol.if_contains("uuid"), scratch));
    writer.quoted(4, "network: ", textView(protocol.if_contains("network"), scratch, "tcp"));
    const value* tls = protocol.if_contains("tls");
    writer.flag(4, "tls: ", tls == nullptr || boolValue(tls));
    const value* name = firstPresent(protocol, {"serverName", "servername", "server_name"});
    if (name == nullptr) name = firstPresent(auth, {"server_name", "servername"});
    const std::string_view server = textView(name, scratch);
    if (!server.empty()) writer.quoted(4, "servername: ", server);
    const value* securityValue = protocol.if_contains("security");
    if (securityValue == nullptr) securityValue = auth.if_contains("security");
    const std::string_view security = textView(securityValue, scratch);
    if (!security.empty()) writer.quoted(4, "security: ", security);
    const value* flowValue = protocol.if_contains("flow");
    if (flowValue == nullptr) flowValue = auth.if_contains("flow");
    const std::string_view flow = textView(flowValue, scratch);
    if (!flow.empty()) writer.quoted(4, "flow: ", flow);
    writer.flag(4, "udp: ", udpOrTrue(protocol));
    writer.raw("\n");

    const object& reality = objectAt(protocol, "reality");
    const auto chain = [&](std::initializer_list<std::string_view> inReality,
                           std::initializer_list<std::string_view> inProtocol,
                           std::initializer_list<std::string_view> inAuth) -> std::string {
        if (const value* found = firstPresent(reality, inReality)) return text(found);
        if (const value* found = firstPresent(protocol, inProtocol)) return text(found);
        return text(firstPresent(auth, inAuth));
    };
    const std::string publicKey =
        chain({"publicKey", "public_key"}, {"realityPublicKey", "reality_public_key"},
              {"public_key", "publicKey"});
    if (!publicKey.empty()) {
        const std::string shortId =
            chain({"shortId", "short_id"}, {"realityShortId", "reality_short_id"},
                  {"short_id", "shortId"});
        writer.quoted(
            4, "client-fingerprint: ",
            text(firstPresent(reality, {"clientFingerprint", "client_fingerprint"}), "chrome"));
        writer.plain(4, "reality-opts:");
        writer.quoted(6, "public-key: ", publicKey);
        if (!shortId.empty()) writer.quoted(6, "short-id: ", shortId);
    }
    writeTransportOptions(writer, protocol);
}

std::string labelFor(std::string_view type, bool isImported) {
    if (isImported) {
        if (type == "wireguard") return "WireGuard";
        if (type == "vmess") return "VMess";
        if (type == "ss" || type == "shadowsocks") return "Shadowsocks";
        return "VLESS";
    }
    return type == "hysteria2" ? "Hysteria2" : "VLESS";
}

ProxyNode makePhysical(const ProxyNode& node, const object& protocol, std::string_view label) {
    object record = protocol;
    record["id"] = node.id + "::" + text::lowercased(label);
    record["name"] = ProxyEntryRenderer::physicalProxyName(node.name, label);
    record["region"] = node.region;
    record["tier"] = node.tier;
    record["isImported"] = boolValue(node.raw.if_contains("isImported"));
    if (const value* eligible = node.raw.if_contains("sceneEligible")) {
        record["sceneEligible"] = *eligible;
    } else if (const value* own = protocol.if_contains("sceneEligible")) {
        record["sceneEligible"] = *own;
    } else {
        record["sceneEligible"] = true;
    }
    return ProxyNode::from(std::move(record), node.region);
}

}  // namespace

std::string ProxyEntryRenderer::physicalProxyName(std::string_view nodeName,
                                                  std::string_view label) {
    std::string name;
    name.reserve(nodeName.size() + protocolSceneNameSeparator.size() + label.size());
    name += nodeName;
    name += protocolSceneNameSeparator;
    name += label;
    return name;
}

PhysicalProxySlots ProxyEntryRenderer::physicalProxySlots(const ProxyNode& node) {
    const bool isImported = boolValue(node.raw.if_contains("isImported"));
    PhysicalProxySlots slots;
    const auto take = [&](const object& protocol) {
        const std::string type = lowerType(protocol);
        if (type == "hysteria2") {
            slots.hysteria2 = &protocol;
            slots.hysteria2Label = labelFor(type, isImported);
        } else if (slots.vless == nullptr) {
            slots.vless = &protocol;
            slots.vlessLabel = labelFor(type, isImported);
        }
    };
    bool any = false;
    for (const value& item : asArray(node.raw.if_contains("protocols"))) {
        const object& protocol = asObject(item);
        if (protocol.empty()) continue;
        any = true;
        take(protocol);
    }
    if (!any) take(node.raw);
    return slots;
}

PhysicalProxies ProxyEntryRenderer::protocolPhysicalProxies(const ProxyNode& node) {
    const PhysicalProxySlots slots = physicalProxySlots(node);
    PhysicalProxies proxies;
    if (slots.vless != nullptr) proxies.vless = makePhysical(node, *slots.vless, slots.vlessLabel);
    if (slots.hysteria2 != nullptr) {
        proxies.hysteria2 = makePhysical(node, *slots.hysteria2, slots.hysteria2Label);
    }
    return proxies;
}

bool ProxyEntryRenderer::appendProxy(std::string& out, const object& protocol,
                                     std::string_view name) {
    EntryWriter writer(out);
    writeHead(writer, name);
    const object& auth = objectAt(protocol, "auth");
    const std::string type = lowerType(protocol);
    if (type == "hysteria2") {
        writeHysteria2(writer, protocol, auth);
    } else if (type == "vmess") {
        writeVMess(writer, protocol, auth);
    } else if (type == "trojan") {
        writeTrojan(writer, protocol, auth);
    } else if (type == "ssr") {
        writeSSR(writer, protocol, auth);
    } else if (type == "ss" || type == "shadowsocks") {
        writeShadowsocks(writer, protocol, auth);
    } else if (type == "wireguard") {
        writeWireGuard(writer, protocol);
    } else {
        writeVLESS(writer, protocol, auth);
    }
    return writer.finish();
}

std::optional<std::string> ProxyEntryRenderer::renderProxy(const ProxyNode& physical) {
    std::string out;
    if (!appendProxy(out, physical.raw, physical.name)) return std::nullopt;
    return out;
}

std::optional<std::string> ProxyEntryRenderer::renderTransportOptions(const object& protocol) {
    std::string out;
    EntryWriter writer(out);
    writeTransportOptions(writer, protocol);
    if (!writer.finish()) return std::nullopt;
    return out;
}

}  // namespace tavrin::config
