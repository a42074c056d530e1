#include "TAVRINMacRoutingCore/config/ProxyEntryRenderer.hpp"

#include "TAVRINMacRoutingCore/config/BlockWriter.hpp"
#include "TAVRINMacRoutingCore/config/ConfigQuoting.hpp"
#include "TAVRINMacRoutingCore/json/JSONReaders.hpp"
#include "TAVRINMacRoutingCore/scenes/ProtocolScene.hpp"
#include "TAVRINMacRoutingCore/text/Text.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <type_traits>
#include <vector>

namespace tavrin::config {

namespace {

using boost::json::object;
using boost::json::value;
using json::asArray;
using json::asObject;
using json::boolValue;
using json::number;
using json::text;

// A string value as it is, without a copy; any other value in its textual form, kept in
// `scratch`.
std::string_view textView(const value* raw, std::string& scratch,
                          std::string_view defaultText = {}) {
    if (raw == nullptr) return defaultText;
    if (raw->is_string()) {
        const boost::json::string& string = raw->get_string();
        return {string.data(), string.size()};
    }
    scratch = text(raw, defaultText);
    return scratch;
}

// The members of one object that the entries read, looked up by name in a small table made at
// compile time. An object is read in one pass over its members instead of one search per
// spelling (most of the spellings the entries try are absent).
template <typename Member>
class MemberNames {
public:
    static constexpr std::size_t count = static_cast<std::size_t>(Member::count);

    struct Name {
        Member member;
        std::string_view text;
    };

    consteval explicit MemberNames(const std::array<Name, count>& names) {
        for (const Name& name : names) {
            const auto index = static_cast<std::size_t>(name.member);
            if (!texts_[index].empty()) throw "a member is named twice";
            if (find(name.text) != Member::count) throw "two members share a name";
            texts_[index] = name.text;
            std::size_t slot = hash(name.text);
            while (slots_[slot] != 0) slot = (slot + 1) % slotCount;
            slots_[slot] = static_cast<std::uint8_t>(index + 1);
        }
        for (std::string_view text : texts_) {
            if (text.empty()) throw "a member has no name";
        }
    }

    // The member called `key`; `Member::count` for any other key.
    constexpr Member find(std::string_view key) const {
        for (std::size_t slot = hash(key);; slot = (slot + 1) % slotCount) {
            const std::uint8_t entry = slots_[slot];
            if (entry == 0) return Member::count;
            if (sameText(texts_[entry - 1u], key)) return static_cast<Member>(entry - 1u);
        }
    }

private:
    static constexpr std::size_t slotCount = 256;

    // Member names are short: compared in words, without a call for each.
    static constexpr bool sameText(std::string_view a, std::string_view b) {
        if (std::is_constant_evaluated() || a.size() != b.size()) return a == b;
        const auto word = [](const char* at) {
            std::uint64_t w = 0;
            std::memcpy(&w, at, sizeof w);
            return w;
        };
        const auto half = [](const char* at) {
            std::uint32_t w = 0;
            std::memcpy(&w, at, sizeof w);
            return w;
        };
        const std::size_t n = a.size();
        if (n >= 8) {
            for (std::size_t i = 0; i + 8 <= n; i += 8) {
                if (word(a.data() + i) != word(b.data() + i)) return false;
            }
            return word(a.data() + n - 8) == word(b.data() + n - 8);
        }
        if (n >= 4) {
            return half(a.data()) == half(b.data()) &&
                   half(a.data() + n - 4) == half(b.data() + n - 4);
        }
        for (std::size_t i = 0; i < n; ++i) {
            if (a[i] != b[i]) return false;
        }
        return true;
    }
    static_assert(count < slotCount / 2);

    static constexpr std::size_t hash(std::string_view key) {
        if (key.empty()) return 0;
        const auto at = [&key](std::size_t i) { return static_cast<std::size_t>(key[i] & 0xFF); };
        return (key.size() * 61 + at(0) * 7 + at(key.size() / 2) * 31 + at(key.size() - 1)) %
               slotCount;
    }

    std::array<std::string_view, count> texts_{};
    std::array<std::uint8_t, slotCount> slots_{};
};

// The values of an object's members, by `Member`; nullptr for an absent one.
template <typename Member>
class Members {
public:
    Members(const value* raw, const MemberNames<Member>& names) : Members(asObject(raw), names) {}
    Members(const object& in, const MemberNames<Member>& names) {
        for (const auto& entry : in) {
            const Member member = names.find(entry.key());
            if (member != Member::count) values_[static_cast<std::size_t>(member)] = &entry.value();
        }
    }

    const value* operator[](Member member) const {
        return values_[static_cast<std::size_t>(member)];
    }
    // The value of the first of `members` present, as json::firstPresent gives it.
    const value* first(std::initializer_list<Member> members) const {
        for (Member member : members) {
            if (const value* found = (*this)[member]) return found;
        }
        return nullptr;
    }

private:
    std::array<const value*, MemberNames<Member>::count> values_{};
};

enum class Protocol : std::uint8_t {
    type,
    server,
    port,
    network,
    path,
    transportPath,
    host,
    transportHost,
    serviceName,
    grpcServiceName,
    alpn,
    skipCertVerify,
    skip_cert_verify,
    serverName,
    servername,
    server_name,
    certificateSHA256,
    certificate_sha256,
    udp,
    tls,
    security,
    flow,
    uuid,
    protocol,
    obfs,
    protocolParam,
    obfsParam,
    plugin,
    pluginOpts,
    plugin_opts,
    privateKey,
    private_key,
    publicKey,
    public_key,
    preSharedKey,
    pre_shared_key,
    addresses,
    reserved,
    mtu,
    dns,
    auth,
    reality,
    realityPublicKey,
    reality_public_key,
    realityShortId,
    reality_short_id,
    count
};

constexpr MemberNames<Protocol> protocolNames{{{
    {Protocol::type, "type"},
    {Protocol::server, "server"},
    {Protocol::port, "port"},
    {Protocol::network, "network"},
    {Protocol::path, "path"},
    {Protocol::transportPath, "transportPath"},
    {Protocol::host, "host"},
    {Protocol::transportHost, "transportHost"},
    {Protocol::serviceName, "serviceName"},
    {Protocol::grpcServiceName, "grpcServiceName"},
    {Protocol::alpn, "alpn"},
    {Protocol::skipCertVerify, "skipCertVerify"},
    {Protocol::skip_cert_verify, "skip-cert-verify"},
    {Protocol::serverName, "serverName"},
    {Protocol::servername, "servername"},
    {Protocol::server_name, "server_name"},
    {Protocol::certificateSHA256, "certificateSHA256"},
    {Protocol::certificate_sha256, "certificate_sha256"},
    {Protocol::udp, "udp"},
    {Protocol::tls, "tls"},
    {Protocol::security, "security"},
    {Protocol::flow, "flow"},
    {Protocol::uuid, "uuid"},
    {Protocol::protocol, "protocol"},
    {Protocol::obfs, "obfs"},
    {Protocol::protocolParam, "protocolParam"},
    {Protocol::obfsParam, "obfsParam"},
    {Protocol::plugin, "plugin"},
    {Protocol::pluginOpts, "pluginOpts"},
    {Protocol::plugin_opts, "plugin-opts"},
    {Protocol::privateKey, "privateKey"},
    {Protocol::private_key, "private-key"},
    {Protocol::publicKey, "publicKey"},
    {Protocol::public_key, "public-key"},
    {Protocol::preSharedKey, "preSharedKey"},
    {Protocol::pre_shared_key, "pre-shared-key"},
    {Protocol::addresses, "addresses"},
    {Protocol::reserved, "reserved"},
    {Protocol::mtu, "mtu"},
    {Protocol::dns, "dns"},
    {Protocol::auth, "auth"},
    {Protocol::reality, "reality"},
    {Protocol::realityPublicKey, "realityPublicKey"},
    {Protocol::reality_public_key, "reality_public_key"},
    {Protocol::realityShortId, "realityShortId"},
    {Protocol::reality_short_id, "reality_short_id"},
}}};

enum class Auth : std::uint8_t {
    username,
    password,
    uuid,
    alter_id,
    alterId,
    cipher,
    sni,
    server_name,
    servername,
    security,
    flow,
    public_key,
    publicKey,
    short_id,
    shortId,
    count
};

constexpr MemberNames<Auth> authNames{{{
    {Auth::username, "username"},
    {Auth::password, "password"},
    {Auth::uuid, "uuid"},
    {Auth::alter_id, "alter_id"},
    {Auth::alterId, "alterId"},
    {Auth::cipher, "cipher"},
    {Auth::sni, "sni"},
    {Auth::server_name, "server_name"},
    {Auth::servername, "servername"},
    {Auth::security, "security"},
    {Auth::flow, "flow"},
    {Auth::public_key, "public_key"},
    {Auth::publicKey, "publicKey"},
    {Auth::short_id, "short_id"},
    {Auth::shortId, "shortId"},
}}};

enum class Reality : std::uint8_t {
    publicKey,
    public_key,
    shortId,
    short_id,
    clientFingerprint,
    client_fingerprint,
    count
};

constexpr MemberNames<Reality> realityNames{{{
    {Reality::publicKey, "publicKey"},
    {Reality::public_key, "public_key"},
    {Reality::shortId, "shortId"},
    {Reality::short_id, "short_id"},
    {Reality::clientFingerprint, "clientFingerprint"},
    {Reality::client_fingerprint, "client_fingerprint"},
}}};

using ProtocolMembers = Members<Protocol>;
using AuthMembers = Members<Auth>;

// Short words (types, networks) lower-cased; ASCII ones without going through the Unicode tables.
std::string lowerWord(std::string_view word) {
    if (std::all_of(word.begin(), word.end(),
                    [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
        return text::asciiLowercased(word);
    }
    return text::lowercased(word);
}

// `match` of the word lower-cased: the words compared are short ASCII ones, lower-cased in
// place; anything else goes through lowerWord.
template <typename Match>
auto matchLowercased(std::string_view word, const Match& match) {
    std::array<char, 16> lower{};
    if (word.size() <= lower.size() && std::all_of(word.begin(), word.end(), [](char c) {
            return static_cast<unsigned char>(c) < 0x80;
        })) {
        std::transform(word.begin(), word.end(), lower.begin(),
                       [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; });
        return match(std::string_view(lower.data(), word.size()));
    }
    return match(lowerWord(word));
}

// The protocol types the entries tell apart; any other type is written as VLESS.
enum class ProtocolType : std::uint8_t {
    vless,
    hysteria2,
    vmess,
    trojan,
    ssr,
    shadowsocks,
    wireguard
};

ProtocolType protocolTypeOfLowercased(std::string_view type) {
    using enum ProtocolType;
    if (type == "hysteria2") return hysteria2;
    if (type == "vmess") return vmess;
    if (type == "trojan") return trojan;
    if (type == "ssr") return ssr;
    if (type == "ss" || type == "shadowsocks") return shadowsocks;
    if (type == "wireguard") return wireguard;
    return vless;
}

// The type of a protocol object, "vless" when it has none, compared without its case.
ProtocolType protocolType(const value* type) {
    // The two types service nodes carry, as they are written.
    if (type != nullptr && type->is_string()) {
        const std::string_view exact = type->get_string();
        if (exact == "vless") return ProtocolType::vless;
        if (exact == "hysteria2") return ProtocolType::hysteria2;
    }
    std::string scratch;
    return matchLowercased(textView(type, scratch, "vless"), protocolTypeOfLowercased);
}

// A number as an integer; nothing when it is not finite within the 64-bit range.
std::optional<std::int64_t> integerValue(const value* raw) {
    // Integers the double holds exactly come out as they went in: no detour through it.
    constexpr std::int64_t exact = std::int64_t{1} << 53;
    if (raw != nullptr && raw->is_int64() && raw->get_int64() > -exact &&
        raw->get_int64() < exact) {
        return raw->get_int64();
    }
    const auto number = json::numberIfFinite(raw);
    if (!number) return std::nullopt;
    const double truncated = std::trunc(*number);
    if (truncated < -9223372036854775808.0 || truncated >= 9223372036854775808.0) {
        return std::nullopt;
    }
    return static_cast<std::int64_t>(truncated);
}

// Whether a list item has a non-empty text: every value but the empty string does.
bool hasText(const value& item) {
    return !(item.is_string() && item.get_string().empty());
}

// Appends the lines of one entry; any value that cannot be written marks the entry failed.
class EntryWriter {
public:
    explicit EntryWriter(BlockWriter& out) : out_(out), start_(out.size()) {}

    void raw(std::string_view literal) {
        out_.room(literal.size());
        out_.put(literal);
    }
    // "\n" + indent + key + value in quotes.
    void quoted(int indent, std::string_view key, std::string_view text) {
        begin(indent, key, 1);
        out_.put('"');
        if (!out_.putQuotedInside(text)) ok_ = false;
        out_.room(1);
        out_.put('"');
    }
    // The same for a value given in parts, quoted as one.
    void quotedJoin(int indent, std::string_view key,
                    std::initializer_list<std::string_view> parts) {
        begin(indent, key, 1);
        out_.put('"');
        for (std::string_view part : parts) {
            if (!out_.putQuotedInside(part)) ok_ = false;
        }
        out_.room(1);
        out_.put('"');
    }
    void plain(int indent, std::string_view line) { begin(indent, line, 0); }
    void integer(int indent, std::string_view key, std::optional<std::int64_t> number) {
        begin(indent, key, 20);
        if (!number) {
            ok_ = false;
            return;
        }
        out_.putInteger(*number);
    }
    void flag(int indent, std::string_view key, bool flag) {
        begin(indent, key, 5);
        out_.put(flag ? std::string_view("true") : std::string_view("false"));
    }
    // The key, then the texts of the list's items in quotes, empty ones dropped.
    void list(int indent, std::string_view key, const boost::json::array& items) {
        plain(indent, key);
        std::string scratch;
        for (const value& item : items) {
            if (hasText(item)) quoted(indent + 2, "- ", textView(&item, scratch));
        }
    }
    void fail() { ok_ = false; }
    bool finish() {
        if (!ok_) out_.cutBack(start_);
        return ok_;
    }

private:
    static constexpr char breakAndIndent[] = "\n          ";

    // A line break and `indent` spaces (none of either for a negative indent), then `key`, with
    // room for `more` bytes after it.
    void begin(int indent, std::string_view key, std::size_t more) {
        if (indent < 0) {
            out_.room(key.size() + more);
        } else if (const auto length = static_cast<std::size_t>(indent) + 1;
                   length < sizeof breakAndIndent) {
            // The whole literal is copied, the indent kept.
            out_.room(sizeof breakAndIndent + key.size() + more);
            out_.putPrefix(breakAndIndent, length);
        } else {
            out_.room(length + key.size() + more);
            out_.put('\n');
            for (std::size_t i = 1; i < length; ++i) out_.put(' ');
        }
        out_.put(key);
    }

    BlockWriter& out_;
    std::size_t start_;
    bool ok_ = true;
};

// The list's key and items when one item has a text, else nothing.
void writeListOfTexts(EntryWriter& writer, int indent, std::string_view key, const value* raw) {
    const boost::json::array& items = asArray(raw);
    if (std::any_of(items.begin(), items.end(), hasText)) writer.list(indent, key, items);
}

const value* serverNameValue(const ProtocolMembers& protocol) {
    return protocol.first({Protocol::serverName, Protocol::servername, Protocol::server_name});
}

enum class Transport : std::uint8_t { webSocket, grpc, other };

// The transport of a network name, compared without its case.
Transport transportOf(std::string_view network) {
    const auto of = [](std::string_view lower) {
        if (lower == "ws" || lower == "websocket") return Transport::webSocket;
        if (lower == "grpc") return Transport::grpc;
        return Transport::other;
    };
    return matchLowercased(network, of);
}

void writeTransportOptions(EntryWriter& writer, const ProtocolMembers& protocol) {
    std::string scratch;
    const Transport transport = transportOf(textView(protocol[Protocol::network], scratch, "tcp"));
    if (transport == Transport::webSocket) {
        std::string_view path =
            textView(protocol.first({Protocol::path, Protocol::transportPath}), scratch, "/");
        if (path.empty()) path = "/";
        writer.plain(4, "ws-opts:");
        writer.quoted(6, "path: ", path);
        const std::string_view host =
            textView(protocol.first({Protocol::host, Protocol::transportHost}), scratch);
        if (!host.empty()) {
            writer.plain(6, "headers:");
            writer.quoted(8, "Host: ", host);
        }
    } else if (transport == Transport::grpc) {
        const std::string_view service =
            textView(protocol.first({Protocol::serviceName, Protocol::grpcServiceName}), scratch);
        if (!service.empty()) {
            writer.plain(4, "grpc-opts:");
            writer.quoted(6, "grpc-service-name: ", service);
        }
    }
    writeListOfTexts(writer, 4, "alpn:", protocol[Protocol::alpn]);
    if (boolValue(protocol.first({Protocol::skipCertVerify, Protocol::skip_cert_verify}))) {
        writer.plain(4, "skip-cert-verify: true");
    }
}

void writeServerAndPort(EntryWriter& writer, const ProtocolMembers& protocol) {
    std::string scratch;
    writer.quoted(4, "server: ", textView(protocol[Protocol::server], scratch, "127.0.0.1"));
    writer.integer(4, "port: ", integerValue(protocol[Protocol::port]));
}

void writeHysteria2(EntryWriter& writer, const ProtocolMembers& protocol, const AuthMembers& auth) {
    writer.plain(4, "type: hysteria2");
    writeServerAndPort(writer, protocol);
    std::string usernameScratch;
    std::string passwordScratch;
    const std::string_view username = textView(auth[Auth::username], usernameScratch);
    const std::string_view password = textView(auth[Auth::password], passwordScratch);
    if (username.empty()) {
        writer.quoted(4, "password: ", password);
    } else {
        writer.quotedJoin(4, "password: ", {username, ":", password});
    }
    const value* sni = serverNameValue(protocol);
    writer.quoted(
        4, "sni: ", textView(sni != nullptr ? sni : protocol[Protocol::server], usernameScratch));
    const boost::json::array& alpn = asArray(protocol[Protocol::alpn]);
    if (std::any_of(alpn.begin(), alpn.end(), hasText)) {
        writer.list(4, "alpn:", alpn);
    } else {
        writer.plain(4, "alpn:");
        writer.quoted(6, "- ", "h3");
    }
    writer.flag(4, "skip-cert-verify: ", boolValue(protocol[Protocol::skipCertVerify]));
    const std::string_view fingerprint =
        textView(protocol.first({Protocol::certificateSHA256, Protocol::certificate_sha256}),
                 usernameScratch);
    if (!fingerprint.empty()) writer.quoted(4, "fingerprint: ", fingerprint);
    writer.plain(4, "udp: true");
}

bool udpOrTrue(const ProtocolMembers& protocol) {
    const value* udp = protocol[Protocol::udp];
    return udp == nullptr || boolValue(udp);
}

void writeVMess(EntryWriter& writer, const ProtocolMembers& protocol, const AuthMembers& auth) {
    writer.plain(4, "type: vmess");
    writeServerAndPort(writer, protocol);
    writer.quoted(4, "uuid: ", text(auth[Auth::uuid]));
    writer.integer(4, "alterId: ", integerValue(auth.first({Auth::alter_id, Auth::alterId})));
    writer.quoted(4, "cipher: ", text(auth[Auth::cipher], "auto"));
    writer.flag(4, "tls: ", boolValue(protocol[Protocol::tls]));
    const std::string name = text(serverNameValue(protocol));
    if (!name.empty()) writer.quoted(4, "servername: ", name);
    const std::string security = text(protocol[Protocol::security]);
    if (!security.empty()) writer.quoted(4, "security: ", security);
    writer.flag(4, "udp: ", udpOrTrue(protocol));
    writeTransportOptions(writer, protocol);
}

void writeTrojan(EntryWriter& writer, const ProtocolMembers& protocol, const AuthMembers& auth) {
    writer.plain(4, "type: trojan");
    writer.quoted(4, "network: ", text(protocol[Protocol::network], "tcp"));
    writeServerAndPort(writer, protocol);
    writer.quoted(4, "password: ", text(auth[Auth::password]));
    const value* sni = auth[Auth::sni];
    writer.quoted(4, "sni: ", sni != nullptr ? text(sni) : text(protocol[Protocol::server]));
    writer.plain(4, "udp: true");
    writeTransportOptions(writer, protocol);
}

void writeSSR(EntryWriter& writer, const ProtocolMembers& protocol, const AuthMembers& auth) {
    writer.plain(4, "type: ssr");
    writeServerAndPort(writer, protocol);
    writer.quoted(4, "cipher: ", text(auth[Auth::cipher]));
    writer.quoted(4, "password: ", text(auth[Auth::password]));
    writer.quoted(4, "protocol: ", text(protocol[Protocol::protocol]));
    writer.quoted(4, "obfs: ", text(protocol[Protocol::obfs]));
    writer.quoted(4, "protocol-param: ", text(protocol[Protocol::protocolParam]));
    writer.quoted(4, "obfs-param: ", text(protocol[Protocol::obfsParam]));
    writer.plain(4, "udp: true");
}

void writeShadowsocks(EntryWriter& writer, const ProtocolMembers& protocol,
                      const AuthMembers& auth) {
    writer.plain(4, "type: ss");
    writeServerAndPort(writer, protocol);
    writer.quoted(4, "cipher: ", text(auth[Auth::cipher], "aes-128-gcm"));
    writer.quoted(4, "password: ", text(auth[Auth::password]));
    writer.flag(4, "udp: ", udpOrTrue(protocol));
    const std::string plugin = text(protocol[Protocol::plugin]);
    if (plugin.empty()) return;
    writer.quoted(4, "plugin: ", plugin);
    const object& options = asObject(protocol.first({Protocol::pluginOpts, Protocol::plugin_opts}));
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

void writeWireGuard(EntryWriter& writer, const ProtocolMembers& protocol) {
    writer.plain(4, "type: wireguard");
    writeServerAndPort(writer, protocol);
    writer.quoted(
        4, "private-key: ", text(protocol.first({Protocol::privateKey, Protocol::private_key})));
    writer.quoted(
        4, "public-key: ", text(protocol.first({Protocol::publicKey, Protocol::public_key})));
    writer.plain(4, "udp: true");
    const std::string preShared =
        text(protocol.first({Protocol::preSharedKey, Protocol::pre_shared_key}));
    if (!preShared.empty()) writer.quoted(4, "pre-shared-key: ", preShared);

    std::optional<std::string> ipv4;
    std::optional<std::string> ipv6;
    for (const value& item : asArray(protocol[Protocol::addresses])) {
        std::string address = text(&item);
        if (address.find(':') == std::string::npos) {
            if (!ipv4) ipv4 = std::move(address);
        } else if (!ipv6) {
            ipv6 = std::move(address);
        }
    }
    if (ipv4 && !ipv4->empty()) writer.quoted(4, "ip: ", *ipv4);
    if (ipv6) writer.quoted(4, "ipv6: ", *ipv6);

    const auto& reserved = asArray(protocol[Protocol::reserved]);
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
    const auto mtu = integerValue(protocol[Protocol::mtu]);
    if (!mtu) {
        writer.fail();
    } else if (*mtu >= 1) {
        writer.integer(4, "mtu: ", mtu);
    }
    writeListOfTexts(writer, 4, "dns:", protocol[Protocol::dns]);
    writer.plain(4, "remote-dns-resolve: true");
}

void writeVLESS(EntryWriter& writer, const ProtocolMembers& protocol, const AuthMembers& auth) {
    writer.plain(4, "type: vless");
    writeServerAndPort(writer, protocol);
    std::string scratch;
    const value* uuid = auth[Auth::uuid];
    writer.quoted(4,
                  "uuid: ", textView(uuid != nullptr ? uuid : protocol[Protocol::uuid], scratch));
    writer.quoted(4, "network: ", textView(protocol[Protocol::network], scratch, "tcp"));
    const value* tls = protocol[Protocol::tls];
    writer.flag(4, "tls: ", tls == nullptr || boolValue(tls));
    const value* name = serverNameValue(protocol);
    if (name == nullptr) name = auth.first({Auth::server_name, Auth::servername});
    const std::string_view server = textView(name, scratch);
    if (!server.empty()) writer.quoted(4, "servername: ", server);
    const value* securityValue = protocol[Protocol::security];
    if (securityValue == nullptr) securityValue = auth[Auth::security];
    const std::string_view security = textView(securityValue, scratch);
    if (!security.empty()) writer.quoted(4, "security: ", security);
    const value* flowValue = protocol[Protocol::flow];
    if (flowValue == nullptr) flowValue = auth[Auth::flow];
    const std::string_view flow = textView(flowValue, scratch);
    if (!flow.empty()) writer.quoted(4, "flow: ", flow);
    writer.flag(4, "udp: ", udpOrTrue(protocol));
    writer.raw("\n");

    const Members<Reality> reality(protocol[Protocol::reality], realityNames);
    // The REALITY values: in the "reality" object, else in the protocol, else in "auth".
    const auto chain = [&](std::initializer_list<Reality> inReality,
                           std::initializer_list<Protocol> inProtocol,
                           std::initializer_list<Auth> inAuth) -> const value* {
        if (const value* found = reality.first(inReality)) return found;
        if (const value* found = protocol.first(inProtocol)) return found;
        return auth.first(inAuth);
    };
    std::string publicKeyScratch;
    const std::string_view publicKey =
        textView(chain({Reality::publicKey, Reality::public_key},
                       {Protocol::realityPublicKey, Protocol::reality_public_key},
                       {Auth::public_key, Auth::publicKey}),
                 publicKeyScratch);
    if (!publicKey.empty()) {
        std::string shortIdScratch;
        const std::string_view shortId =
            textView(chain({Reality::shortId, Reality::short_id},
                           {Protocol::realityShortId, Protocol::reality_short_id},
                           {Auth::short_id, Auth::shortId}),
                     shortIdScratch);
        writer.quoted(
            4, "client-fingerprint: ",
            textView(reality.first({Reality::clientFingerprint, Reality::client_fingerprint}),
                     scratch, "chrome"));
        writer.plain(4, "reality-opts:");
        writer.quoted(6, "public-key: ", publicKey);
        if (!shortId.empty()) writer.quoted(6, "short-id: ", shortId);
    }
    writeTransportOptions(writer, protocol);
}

// Whether the members name a server (a non-empty text) and a port the core takes.
bool membersHaveEndpoint(const ProtocolMembers& protocol) {
    const value* server = protocol[Protocol::server];
    if (server == nullptr || server->is_null()) return false;
    std::string scratch;
    const std::string_view serverText = textView(server, scratch);
    // A text that begins and ends with a visible ASCII character keeps it when trimmed.
    const auto visible = [](char c) { return c > ' ' && c < 0x7F; };
    if (!(!serverText.empty() && visible(serverText.front()) && visible(serverText.back())) &&
        text::trimWhitespaceAndNewlines(serverText).empty()) {
        return false;
    }
    const std::optional<std::int64_t> port = integerValue(protocol[Protocol::port]);
    return port && *port >= 1 && *port <= 65535;
}

// The entry after its "name" line.
void writeBody(EntryWriter& writer, const ProtocolMembers& protocol) {
    const AuthMembers auth(protocol[Protocol::auth], authNames);
    switch (protocolType(protocol[Protocol::type])) {
        case ProtocolType::hysteria2:
            return writeHysteria2(writer, protocol, auth);
        case ProtocolType::vmess:
            return writeVMess(writer, protocol, auth);
        case ProtocolType::trojan:
            return writeTrojan(writer, protocol, auth);
        case ProtocolType::ssr:
            return writeSSR(writer, protocol, auth);
        case ProtocolType::shadowsocks:
            return writeShadowsocks(writer, protocol, auth);
        case ProtocolType::wireguard:
            return writeWireGuard(writer, protocol);
        case ProtocolType::vless:
            break;
    }
    writeVLESS(writer, protocol, auth);
}

std::string_view labelFor(ProtocolType type, bool isImported) {
    if (isImported) {
        if (type == ProtocolType::wireguard) return "WireGuard";
        if (type == ProtocolType::vmess) return "VMess";
        if (type == ProtocolType::shadowsocks) return "Shadowsocks";
        return "VLESS";
    }
    return type == ProtocolType::hysteria2 ? "Hysteria2" : "VLESS";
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
    // The record's three members in one pass instead of a search each.
    const value* imported = nullptr;
    const value* protocols = nullptr;
    PhysicalProxySlots slots;
    for (const auto& entry : node.raw) {
        const std::string_view key = entry.key();
        if (key == "protocols") {
            protocols = &entry.value();
        } else if (key == "isImported") {
            imported = &entry.value();
        } else if (key == "sceneEligible") {
            slots.sceneEligible = &entry.value();
        }
    }
    const bool isImported = boolValue(imported);
    const auto take = [&](const object& protocol) {
        const ProtocolType type = protocolType(protocol.if_contains("type"));
        if (type == ProtocolType::hysteria2) {
            slots.hysteria2 = &protocol;
            slots.hysteria2Label = labelFor(type, isImported);
        } else if (slots.vless == nullptr) {
            slots.vless = &protocol;
            slots.vlessLabel = labelFor(type, isImported);
        }
    };
    bool any = false;
    for (const value& item : asArray(protocols)) {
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
    BlockWriter block(out, 0);
    EntryWriter writer(block);
    writer.raw("  - name: ");
    writer.quoted(-1, "", name);
    writeBody(writer, ProtocolMembers(protocol, protocolNames));
    return writer.finish();
}

bool ProxyEntryRenderer::appendProxyWithQuotedName(std::string& out, const object& protocol,
                                                   std::string_view quotedName) {
    BlockWriter block(out, 0);
    return appendProxyWithQuotedName(block, protocol, quotedName);
}

bool ProxyEntryRenderer::appendProxyWithQuotedName(BlockWriter& out, const object& protocol,
                                                   std::string_view quotedName) {
    EntryWriter writer(out);
    writer.raw("  - name: ");
    writer.raw(quotedName);
    writeBody(writer, ProtocolMembers(protocol, protocolNames));
    return writer.finish();
}

bool ProxyEntryRenderer::appendEndpointProxyWithQuotedName(BlockWriter& out,
                                                           const object& protocolObject,
                                                           std::string_view quotedName,
                                                           const value*& server) {
    const ProtocolMembers protocol(protocolObject, protocolNames);
    server = protocol[Protocol::server];
    if (!membersHaveEndpoint(protocol)) return false;
    EntryWriter writer(out);
    writer.raw("  - name: ");
    writer.raw(quotedName);
    writeBody(writer, protocol);
    return writer.finish();
}

std::optional<std::string> ProxyEntryRenderer::renderProxy(const ProxyNode& physical) {
    std::string out;
    if (!appendProxy(out, physical.raw, physical.name)) return std::nullopt;
    return out;
}

bool ProxyEntryRenderer::hasEndpoint(const object& protocol) {
    return membersHaveEndpoint(ProtocolMembers(protocol, protocolNames));
}

std::optional<std::string> ProxyEntryRenderer::renderTransportOptions(const object& protocol) {
    std::string out;
    {
        BlockWriter block(out, 0);
        EntryWriter writer(block);
        writeTransportOptions(writer, ProtocolMembers(protocol, protocolNames));
        if (!writer.finish()) return std::nullopt;
    }
    return out;
}

}  // namespace tavrin::config
