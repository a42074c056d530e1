/*
 * Reads the text of an import, in whichever supported format it comes, into a list of checked
 * nodes. parseContent tries WireGuard, JSON, Clash YAML, base64 around any of the formats, and
 * share links, in that order, until one yields nodes. JSON and YAML are first turned into one
 * document value type, so that the same map readers serve both; each reader fills a variant,
 * normalizes it and lets isValid decide whether it is kept. A kept variant gets an id from the
 * digest of its content and a display name; deduplicated then drops equal ids and numbers equal
 * names. Unreadable entries are skipped, while an oversized text or an incomplete WireGuard
 * interface fails the parse.
 */
#include "TAVRINMacRoutingCore/ownnodes/OwnNodeImportParser.hpp"

#include "TAVRINMacRoutingCore/common/Base64.hpp"
#include "TAVRINMacRoutingCore/crypto/Crypto.hpp"
#include "TAVRINMacRoutingCore/json/JSONParse.hpp"
#include "TAVRINMacRoutingCore/json/JSONReaders.hpp"
#include "TAVRINMacRoutingCore/ownnodes/OwnNodeTextScan.hpp"
#include "TAVRINMacRoutingCore/text/PercentDecode.hpp"
#include "TAVRINMacRoutingCore/text/Text.hpp"
#include "TAVRINMacRoutingCore/yaml/YAMLParser.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <exception>
#include <iterator>
#include <map>
#include <thread>
#include <unordered_map>
#include <unordered_set>

namespace tavrin {

using Value = OwnNodeDocumentValue;
using Kind = OwnNodeDocumentValue::Kind;
using Variant = OwnNodeProtocolVariant;

Value Value::ofText(std::string value) {
    Value v;
    v.kind = Kind::text;
    v.text = std::move(value);
    return v;
}

Value Value::ofInteger(std::int64_t value) {
    Value v;
    v.kind = Kind::integer;
    v.integer = value;
    return v;
}

Value Value::ofMap() {
    Value v;
    v.kind = Kind::map;
    return v;
}

// A linear search that returns the first entry with the key, and null for a value that is not a
// map, so callers may look up without testing the kind. The pointer leads into `entries` and does
// not survive a later set() that adds a key.
const Value* Value::find(std::string_view key) const {
    if (kind != Kind::map) return nullptr;
    for (const auto& entry : entries) {
        if (entry.key == key) return &entry.value;
    }
    return nullptr;
}

// Replaces an existing key in its place and appends a new one, so keys stay unique. The kind is
// left alone: call it on a value from ofMap(), as find() sees nothing in other kinds.
void Value::set(std::string key, Value value) {
    for (auto& entry : entries) {
        if (entry.key == key) {
            entry.value = std::move(value);
            return;
        }
    }
    entries.push_back({std::move(key), std::move(value)});
}

namespace ownnodes {

// The lines are views into `text` and live no longer than it does. There is at least one line,
// even for an empty text, and "a\r\nb" gives "a", "" and "b", since each break character ends a
// line; the callers skip the empty ones.
std::vector<std::string_view> splitLines(std::string_view text) {
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    std::size_t pos = 0;
    while (pos < text.size()) {
        const std::size_t at = pos;
        const auto byte = static_cast<unsigned char>(text[pos]);
        // ASCII past the line breaks: nearly every byte of an import.
        if (byte > 0x0D && byte < 0x80) {
            ++pos;
            continue;
        }
        // decodeNext moves `pos` past the whole character, while `at` still marks its first byte.
        // The line thus ends before a break of two or three bytes, and the next one starts after
        // it.
        const char32_t c = byte < 0x80 ? (++pos, char32_t{byte}) : text::decodeNext(text, pos);
        if ((c >= 0x0A && c <= 0x0D) || c == 0x85 || c == 0x2028 || c == 0x2029) {
            lines.push_back(text.substr(start, at - start));
            start = pos;
        }
    }
    lines.push_back(text.substr(start));
    return lines;
}

// The whole text must be an optional sign and ASCII digits: "+443" gives 443, while "443 ", "4.0"
// and "-" give nothing. Callers that allow surrounding white space trim first.
std::optional<std::int64_t> parseDecimal(std::string_view text) {
    if (text.empty()) return std::nullopt;
    std::string_view digits = text;
    bool negative = false;
    if (digits.front() == '+' || digits.front() == '-') {
        negative = digits.front() == '-';
        digits.remove_prefix(1);
    }
    if (digits.empty()) return std::nullopt;
    for (const char c : digits) {
        if (c < '0' || c > '9') return std::nullopt;
    }
    // Read with the sign so that the most negative value fits.
    std::string signedDigits = negative ? "-" : "";
    // A '+' is left out because std::from_chars does not accept one.
    signedDigits += digits;
    std::int64_t value = 0;
    const auto* end = signedDigits.data() + signedDigits.size();
    const auto [ptr, ec] = std::from_chars(signedDigits.data(), end, value);
    // A number past 64 bits ends here: "9223372036854775808" gives nothing, while the same digits
    // with a minus sign are the smallest value and pass.
    if (ec != std::errc() || ptr != end) return std::nullopt;
    return value;
}

// Just the text is lowered, so `prefix` must be passed in lower case; one with an ASCII capital
// would not match.
bool startsWithIgnoringCase(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() &&
           text::asciiLowercased(text.substr(0, prefix.size())) == prefix;
}

// Gives nothing both for a text that cannot be decoded and for one whose decoded bytes are not
// UTF-8, so a result can go straight into a node's fields.
std::optional<std::string> percentDecodedText(std::string_view text) {
    auto decoded = text::percentDecode(text);
    if (!decoded || !text::isValidUTF8(*decoded)) return std::nullopt;
    return decoded;
}

OwnNodeProtocolVariant variantDefaults() {
    OwnNodeProtocolVariant v;
    setVariantDefaults(v);
    return v;
}

// Sets these four fields and leaves the rest as they are, so the argument should be a fresh
// variant. A reader that does not overwrite one of them keeps the value given here.
void setVariantDefaults(OwnNodeProtocolVariant& v) {
    v.udp = true;
    v.network = "tcp";
    v.clientFingerprint = "chrome";
    v.realitySpiderX = "/";
}

// The variant is normalized in place even when the answer is false.
bool normalizeAndCheck(OwnNodeProtocolVariant& variant) {
    OwnNodeProtocolVariant::normalize(variant);
    return OwnNodeImportParser::isValid(variant);
}

}  // namespace ownnodes

using ownnodes::parseDecimal;
using ownnodes::splitLines;

namespace {

// substr stops at the end of a shorter text, so no length test is needed.
bool hasPrefix(std::string_view text, std::string_view prefix) {
    return text.substr(0, prefix.size()) == prefix;
}

// The text form of a value that is not read as a text already. Lists and maps give an empty text,
// as they have no single value to show.
std::string printed(const Value& value) {
    switch (value.kind) {
        case Kind::null:
            return "<null>";
        case Kind::boolean:
            return value.flag ? "true" : "false";
        case Kind::integer:
            return std::to_string(value.integer);
        case Kind::floating: {
            if (!std::isfinite(value.floating)) {
                return std::isnan(value.floating) ? "nan" : (value.floating > 0 ? "inf" : "-inf");
            }
            char buffer[64];
            // Without a format, to_chars writes the shortest text that reads back as the same
            // number: 443.0 gives "443" and 1.5 gives "1.5". The buffer has ample room for that.
            const auto [ptr, ec] = std::to_chars(buffer, buffer + sizeof buffer, value.floating);
            return ec == std::errc() ? std::string(buffer, ptr) : std::string();
        }
        case Kind::text:
            return value.text;
        case Kind::list:
        case Kind::map:
            return {};
    }
    return {};
}

// JSON into document values: booleans as 1 and 0, as the readers expect of JSON.
Value fromJSON(const boost::json::value& json) {
    Value v;
    switch (json.kind()) {
        case boost::json::kind::null:
            break;
        case boost::json::kind::bool_:
            v.kind = Kind::integer;
            v.integer = json.get_bool() ? 1 : 0;
            break;
        case boost::json::kind::int64:
            v.kind = Kind::integer;
            v.integer = json.get_int64();
            break;
        case boost::json::kind::uint64:
            // Boost.JSON's parser picks uint64 only for numbers too large for int64, so a number
            // that fits 64 signed bits does not lose digits here.
            v.kind = Kind::floating;
            v.floating = static_cast<double>(json.get_uint64());
            break;
        case boost::json::kind::double_:
            v.kind = Kind::floating;
            v.floating = json.get_double();
            break;
        case boost::json::kind::string:
            v.kind = Kind::text;
            v.text = std::string(json.get_string());
            break;
        case boost::json::kind::array:
            v.kind = Kind::list;
            v.items.reserve(json.get_array().size());
            for (const auto& item : json.get_array()) v.items.push_back(fromJSON(item));
            break;
        case boost::json::kind::object:
            v.kind = Kind::map;
            v.entries.reserve(json.get_object().size());
            for (const auto& [key, item] : json.get_object()) {
                v.entries.push_back({std::string(key), fromJSON(item)});
            }
            break;
    }
    return v;
}

// Scalars are typed by the YAML core schema: an unquoted 443 becomes an integer, while yes stays a
// text, which boolean() still reads as true. Aside from the textKeys mark, the result has the same
// shape as fromJSON's, so the map readers need not know where a value came from.
Value fromYAML(const yaml::YAMLNode& node) {
    using yaml::YAMLScalarType;
    constexpr auto schema = yaml::YAMLSchema::core;
    Value v;
    if (node.isSequence()) {
        v.kind = Kind::list;
        v.items.reserve(node.size());
        for (const auto& item : node.items()) v.items.push_back(fromYAML(item));
        return v;
    }
    if (node.isMapping()) {
        v.kind = Kind::map;
        v.entries.reserve(node.size());
        for (const auto& entry : node.entries()) {
            const auto type =
                entry.key.isScalar() ? entry.key.scalarType(schema) : YAMLScalarType::custom;
            // A key such as 1 or true is not a text. Its entry is dropped and the map is marked,
            // and nodesFromMaps then skips a node entry so marked as a whole instead of reading
            // the rest of it.
            if (!entry.key.isScalar() ||
                (type != YAMLScalarType::string && type != YAMLScalarType::custom)) {
                v.textKeys = false;
                continue;
            }
            v.entries.push_back({entry.key.text(), fromYAML(entry.value)});
        }
        return v;
    }
    switch (node.scalarType(schema)) {
        case YAMLScalarType::null:
            break;
        case YAMLScalarType::boolean:
            v.kind = Kind::boolean;
            v.flag = node.asBool(schema).value_or(false);
            break;
        case YAMLScalarType::integer:
            if (const auto value = node.asInt64(schema)) {
                v.kind = Kind::integer;
                v.integer = *value;
            } else {
                v = Value::ofText(node.text());  // past 64 bits: kept as written
            }
            break;
        case YAMLScalarType::floating:
            v.kind = Kind::floating;
            v.floating = node.asDouble(schema).value_or(0);
            break;
        case YAMLScalarType::string:
        case YAMLScalarType::custom:
            v = Value::ofText(node.text());
            break;
    }
    return v;
}

// One shared map that nobody changes, so subMap can return a reference in every case. Being
// static, it outlives the references, and its first use is safe from several threads.
const Value& emptyMap() {
    static const Value map = Value::ofMap();
    return map;
}

// The first present of (map, key) pairs, searched in order.
struct Key {
    // Must not be null, as pick follows it without a test; an absent sub-map is passed as
    // emptyMap().
    const Value* map;
    std::string_view key;
};

// A key counts as present whatever its value, so with an empty "servername" and a filled "sni" the
// search stops at the empty one. The order of the pairs therefore decides which spelling wins.
const Value* pick(std::initializer_list<Key> keys) {
    for (const auto& k : keys) {
        if (const auto* found = k.map->find(k.key)) return found;
    }
    return nullptr;
}

// A sub-map: the first present value when it is a map, else an empty map.
const Value& subMap(std::initializer_list<Key> keys) {
    const auto* found = pick(keys);
    return found != nullptr && found->isMap() ? *found : emptyMap();
}

using P = OwnNodeImportParser;

// The fallback applies when none of the keys exists; a key that is there with an empty text gives
// the empty text.
std::string textOr(std::initializer_list<Key> keys, std::string_view fallback) {
    return P::string(pick(keys), fallback);
}

// Unlike textOr, this replaces a present but empty text as well, so a variant does not get an
// empty network from a map.
std::string networkOf(std::initializer_list<Key> keys) {
    auto network = P::string(pick(keys), "tcp");
    return network.empty() ? "tcp" : network;
}

std::optional<Variant> vmessOrVLESS(const Value& m, const std::string& type) {
    // When a part is absent its reference is the empty map, and lookups through it find nothing.
    // The chain from `m` to `stream` to `tlsMap` thus needs no tests on the way.
    const Value& stream = subMap({{&m, "streamSettings"}});
    const Value& tlsMap = subMap({{&stream, "tlsSettings"}});
    const Value& ws = subMap({{&m, "ws-opts"}, {&m, "wsOpts"}, {&stream, "wsSettings"}});
    const Value& grpc = subMap({{&m, "grpc-opts"}, {&m, "grpcOpts"}, {&stream, "grpcSettings"}});
    const Value& reality =
        subMap({{&m, "reality-opts"}, {&m, "realityOpts"}, {&stream, "realitySettings"}});

    // For most fields the map's own keys are tried before those under "streamSettings", so on a
    // conflict the flat spelling wins.
    Variant v = ownnodes::variantDefaults();
    v.type = type;
    v.server = textOr({{&m, "server"}, {&m, "address"}}, "");
    v.port = P::integer(m.find("port"));
    v.uuid = textOr({{&m, "uuid"}, {&m, "id"}}, "");
    v.alterID = P::integer(pick({{&m, "alter-id"}, {&m, "alterId"}}));
    v.cipher = textOr({{&m, "cipher"}, {&m, "encryption"}}, "auto");
    v.udp = P::boolean(m.find("udp"), true);
    const bool tlsFlag = P::boolean(m.find("tls"), false);
    // `tls: true` without a "security" key gives security "tls"; in the other direction, "reality"
    // alone turns `tls` on in the next line. An explicit "security" is kept as it stands.
    v.security = textOr({{&m, "security"}, {&stream, "security"}}, tlsFlag ? "tls" : "");
    v.tls = tlsFlag || v.security == "tls" || v.security == "reality";
    v.flow = textOr({{&m, "flow"}}, "");
    v.serverName =
        textOr({{&m, "servername"}, {&m, "sni"}, {&m, "serverName"}, {&tlsMap, "serverName"}}, "");
    v.network = networkOf({{&m, "network"}, {&m, "networkType"}, {&stream, "network"}});
    v.alpn = P::stringValues(pick({{&m, "alpn"}, {&tlsMap, "alpn"}}));
    // The names with a dot are looked up as single keys, for maps whose nested options were
    // written flat; find() does not follow a path. They come after the nested map, which wins when
    // it has the key.
    v.realityPublicKey = textOr({{&reality, "public-key"},
                                 {&reality, "publicKey"},
                                 {&m, "reality-opts.public-key"},
                                 {&m, "reality-opts.publicKey"},
                                 {&m, "public-key"},
                                 {&m, "realityPublicKey"}},
                                "");
    v.realityShortID = textOr({{&reality, "short-id"},
                               {&reality, "shortId"},
                               {&m, "reality-opts.short-id"},
                               {&m, "reality-opts.shortId"},
                               {&m, "short-id"},
                               {&m, "realityShortId"}},
                              "");
    v.clientFingerprint = textOr(
        {{&reality, "fingerprint"}, {&m, "reality-opts.fingerprint"}, {&m, "clientFingerprint"}},
        "chrome");
    v.transportPath = textOr({{&ws, "path"}, {&m, "ws-opts.path"}, {&m, "path"}}, "");
    v.transportHost = P::headerValue(ws.find("headers"), "Host");
    // headerValue ignores the case of the header's name, but the flat keys are compared exactly,
    // hence the two spellings of Host.
    if (v.transportHost.empty()) {
        v.transportHost =
            textOr({{&m, "ws-opts.headers.Host"}, {&m, "ws-opts.headers.host"}, {&m, "host"}}, "");
    }
    v.grpcServiceName = textOr({{&grpc, "grpc-service-name"},
                                {&grpc, "serviceName"},
                                {&m, "grpc-opts.grpc-service-name"},
                                {&m, "grpc-opts.serviceName"},
                                {&m, "serviceName"}},
                               "");
    v.skipCertVerify = P::boolean(
        pick({{&m, "skip-cert-verify"}, {&m, "allowInsecure"}, {&tlsMap, "allowInsecure"}}), false);
    // Needs both the VLESS type and a Reality public key; a VMess node with such a key stays
    // ineligible.
    v.sceneEligible = type == "vless" && !v.realityPublicKey.empty();
    // Normalized before it is checked, so that isValid judges the fields in the form that is
    // stored and digested.
    return P::valid(Variant::normalized(std::move(v)));
}

std::optional<Variant> shadowsocksMap(const Value& m) {
    Variant v = ownnodes::variantDefaults();
    v.type = "ss";
    v.server = textOr({{&m, "server"}, {&m, "address"}}, "");
    v.port = P::integer(m.find("port"));
    v.password = textOr({{&m, "password"}}, "");
    v.cipher = textOr({{&m, "cipher"}, {&m, "method"}}, "aes-128-gcm");
    v.udp = P::boolean(m.find("udp"), true);
    v.plugin = textOr({{&m, "plugin"}}, "");
    constexpr std::string_view flatPrefix = "plugin-opts.";
    for (const auto& entry : m.entries) {
        // The rest of the key becomes the option's name: "plugin-opts.mode" is stored as "mode".
        if (hasPrefix(entry.key, flatPrefix)) {
            v.pluginOptions[entry.key.substr(flatPrefix.size())] = P::string(&entry.value, "");
        }
    }
    // Read after the flat keys, so when both forms name the same option the nested one replaces
    // the flat one.
    if (const auto* options = m.find("plugin-opts"); options != nullptr && options->isMap()) {
        for (const auto& entry : options->entries) {
            v.pluginOptions[entry.key] = P::string(&entry.value, "");
        }
    }
    return P::valid(Variant::normalized(std::move(v)));
}

std::optional<Variant> trojanFamily(const Value& m, const std::string& type) {
    const Value& ws = subMap({{&m, "ws-opts"}});
    const Value& grpc = subMap({{&m, "grpc-opts"}});
    Variant v = ownnodes::variantDefaults();
    // isValid knows only the long name, so a node left as "hy2" would be refused.
    v.type = type == "hy2" ? "hysteria2" : type;
    v.server = textOr({{&m, "server"}}, "");
    v.port = P::integer(m.find("port"));
    v.password = textOr({{&m, "password"}}, "");
    v.cipher = textOr({{&m, "cipher"}}, "");
    v.udp = true;
    // Every type that reaches this reader uses TLS except "ssr".
    v.tls = type != "ssr";
    v.serverName = textOr({{&m, "sni"}, {&m, "servername"}, {&m, "serverName"}}, "");
    v.network = networkOf({{&m, "network"}});
    v.alpn = P::stringValues(m.find("alpn"));
    v.transportPath = textOr({{&ws, "path"}}, "");
    v.transportHost = P::headerValue(ws.find("headers"), "Host");
    v.grpcServiceName = textOr({{&grpc, "grpc-service-name"}}, "");
    v.skipCertVerify = P::boolean(m.find("skip-cert-verify"), false);
    // All six keys are written, with empty texts for those the map lacks. "fingerprint" is taken
    // as the certificate's digest here, whereas vmessOrVLESS reads the key of that name in the
    // Reality options into clientFingerprint.
    v.extraOptions = Variant::Options{
        {"username", textOr({{&m, "username"}}, "")},
        {"certificateSHA256", textOr({{&m, "fingerprint"}, {&m, "certificateSHA256"}}, "")},
        {"protocol", textOr({{&m, "protocol"}}, "")},
        {"obfs", textOr({{&m, "obfs"}}, "")},
        {"protocolParam", textOr({{&m, "protocol-param"}}, "")},
        {"obfsParam", textOr({{&m, "obfs-param"}}, "")},
    };
    return P::valid(Variant::normalized(std::move(v)));
}

std::optional<Variant> wireGuardMap(const Value& m) {
    Variant v = ownnodes::variantDefaults();
    v.type = "wireguard";
    v.server = textOr({{&m, "server"}}, "");
    v.port = P::integer(m.find("port"));
    v.privateKey = textOr({{&m, "private-key"}, {&m, "privateKey"}}, "");
    v.publicKey = textOr({{&m, "public-key"}, {&m, "publicKey"}}, "");
    v.preSharedKey = textOr({{&m, "pre-shared-key"}, {&m, "preSharedKey"}}, "");
    v.addresses = P::stringValues(pick({{&m, "ip"}, {&m, "address"}, {&m, "addresses"}}));
    v.dns = P::stringValues(m.find("dns"));
    v.mtu = P::integer(m.find("mtu"));
    v.reserved = P::intValues(m.find("reserved"));
    return P::valid(Variant::normalized(std::move(v)));
}

// The first element of settings[key] when it is a map.
const Value* firstServer(const Value& settings, std::string_view key) {
    // Serves the server lists of an outbound and also the "users" list of a server. Elements after
    // the first are not read, and a first element that is not a map gives null even when a later
    // one is.
    const auto* list = settings.find(key);
    if (list == nullptr || !list->isList() || list->items.empty()) return nullptr;
    const auto& first = list->items.front();
    return first.isMap() ? &first : nullptr;
}

std::vector<OwnNode> nodesFromMaps(const std::vector<const Value*>& entries,
                                   std::string_view sourceName, bool outbounds) {
    std::vector<OwnNode> nodes;
    for (const auto* entry : entries) {
        // A bad entry costs only itself: the loop goes on, and the list may end up empty, which
        // parseContent takes as a sign to try the next format. The pointers are borrowed from the
        // caller's values and must not be null.
        if (!entry->isMap() || !entry->textKeys) continue;
        auto variant = outbounds ? P::variantFromV2RayOutbound(*entry) : P::variantFromMap(*entry);
        if (!variant) continue;
        // An entry without a name takes the source's, so several nodes can share it until
        // deduplicated numbers them.
        nodes.push_back(P::makeNode(std::move(*variant), P::nameFromMap(*entry, sourceName)));
    }
    return nodes;
}

}  // namespace

// Readers.

std::vector<std::string> OwnNodeImportParser::splitValues(std::string_view text) {
    std::vector<std::string> out;
    std::size_t start = 0;
    // The position past the end counts as a cut too, so the last piece needs no code of its own;
    // it is tested first, before text[i] could read beyond the text.
    for (std::size_t i = 0; i <= text.size(); ++i) {
        const bool cut = i == text.size() || text[i] == ',' || text[i] == ' ' || text[i] == '\t' ||
                         text[i] == '\r' || text[i] == '\n';
        if (!cut) continue;
        auto piece = text::trimWhitespace(text.substr(start, i - start));
        // "a, b" is cut at the comma and at the space, which leaves an empty piece between them
        // that is dropped here.
        if (!piece.empty()) out.emplace_back(piece);
        start = i + 1;
    }
    return out;
}

// Texts are trimmed and other kinds are printed, so a password written as the number 1234 reads as
// "1234". The fallback stands for an absent value, not for an empty one.
std::string OwnNodeImportParser::string(const Value* value, std::string_view fallback) {
    if (value == nullptr) return std::string(fallback);
    if (value->kind == Kind::text) return text::trimmed(value->text);
    return printed(*value);
}

// The items of a list are kept whole, while any other value is printed and split: the text
// "h2,http/1.1" gives two values, the same text as one item of a list gives one. Empty items are
// dropped in both cases.
std::vector<std::string> OwnNodeImportParser::stringValues(const Value* value) {
    if (value != nullptr && value->isList()) {
        std::vector<std::string> out;
        for (const auto& item : value->items) {
            auto text = string(&item, "");
            if (!text.empty()) out.push_back(std::move(text));
        }
        return out;
    }
    return splitValues(string(value, ""));
}

// Gives 0 for whatever holds no readable number. For a port that is enough, since isValid refuses
// 0.
std::int64_t OwnNodeImportParser::integer(const Value* value) {
    if (value == nullptr) return 0;
    switch (value->kind) {
        case Kind::integer:
            return value->integer;
        // Never a bare cast: a float past 64 bits, an infinity or a NaN is 0.
        case Kind::floating:
            return json::toInt64Trunc(value->floating);
        case Kind::boolean:
            return value->flag ? 1 : 0;
        default:
            // Texts must be plain decimals: "443" gives 443, but "443.0" gives 0. Nulls, lists and
            // maps end here as well and give 0.
            return parseDecimal(string(value, "")).value_or(0);
    }
}

// Goes through the text form, so a list [1, 2, 3] and the text "1,2,3" give the same numbers.
// Items that are not whole decimal numbers are left out, which shortens the result.
std::vector<std::int64_t> OwnNodeImportParser::intValues(const Value* value) {
    std::vector<std::int64_t> out;
    for (const auto& item : stringValues(value)) {
        if (const auto number = parseDecimal(item)) out.push_back(*number);
    }
    return out;
}

// Numbers are true unless zero, which also serves JSON, where fromJSON has turned Booleans into 1
// and 0. A word outside the two lists gives the fallback, just as an absent value does.
bool OwnNodeImportParser::boolean(const Value* value, bool fallback) {
    if (value == nullptr) return fallback;
    if (value->kind == Kind::boolean) return value->flag;
    if (value->kind == Kind::integer) return value->integer != 0;
    if (value->kind == Kind::floating) return value->floating != 0;
    const auto word = text::lowercased(string(value, ""));
    if (word == "true" || word == "1" || word == "yes" || word == "on") return true;
    if (word == "false" || word == "0" || word == "no" || word == "off") return false;
    return fallback;
}

// Header names are compared without regard to case, so "host" and "HOST" both answer to "Host";
// the first match wins. An empty result stands for an absent header as well as for an empty one.
std::string OwnNodeImportParser::headerValue(const Value* value, std::string_view key) {
    if (value == nullptr || !value->isMap()) return {};
    const auto wanted = text::lowercased(key);
    for (const auto& entry : value->entries) {
        if (text::lowercased(entry.key) == wanted) return string(&entry.value, "");
    }
    return {};
}

std::optional<std::pair<std::string, std::int64_t>> OwnNodeImportParser::parseEndpoint(
    std::string_view input) {
    const auto text = text::trimWhitespaceAndNewlines(input);
    // The shared range check for both forms: 1 to 65535, so "0" and "65536" give nothing.
    const auto portIn = [](std::string_view digits) -> std::optional<std::int64_t> {
        const auto port = parseDecimal(digits);
        if (!port || *port < 1 || *port > 65535) return std::nullopt;
        return port;
    };
    if (!text.empty() && text.front() == '[') {
        if (const auto close = text.find(']'); close != std::string_view::npos) {
            // After the bracket a port must follow: "[2001:db8::1]" is refused, while
            // "[2001:db8::1]:51820" gives the host without its brackets and 51820.
            if (close + 1 >= text.size() || text[close + 1] != ':') return std::nullopt;
            const auto port = portIn(text.substr(close + 2));
            if (!port) return std::nullopt;
            return std::pair{std::string(text.substr(1, close - 1)), *port};
        }
    }
    // The text is cut at its last colon. The host before it may be empty, as in ":51820"; that
    // passes here and is refused later by isValid.
    const auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    const auto port = portIn(text.substr(colon + 1));
    if (!port) return std::nullopt;
    return std::pair{std::string(text.substr(0, colon)), *port};
}

std::optional<Variant> OwnNodeImportParser::valid(Variant v) {
    if (!isValid(v)) return std::nullopt;
    return v;
}

// The least a node needs, by type: a server and a port in range for all, then the credentials of
// that type. Types are compared with the names the readers store ("ss", "hysteria2"), not with
// their aliases, and a type without a branch here is refused, so a new one must be added to this
// list.
bool OwnNodeImportParser::isValid(const Variant& v) {
    if (text::trimWhitespaceAndNewlines(v.server).empty() || v.port < 1 || v.port > 65535) {
        return false;
    }
    if (v.type == "vmess" || v.type == "vless") return !v.uuid.empty();
    if (v.type == "ss" || v.type == "ssr") return !v.password.empty() && !v.cipher.empty();
    if (v.type == "trojan" || v.type == "hysteria2") return !v.password.empty();
    if (v.type == "wireguard") {
        return !v.privateKey.empty() && !v.publicKey.empty() && !v.addresses.empty();
    }
    return false;
}

// Entry.

Result<OwnNodeImportRecord> OwnNodeImportParser::parse(std::string_view text,
                                                       OwnNodeSourceType sourceType,
                                                       std::string_view source,
                                                       std::string_view name,
                                                       OwnNodeImportRecord::Clock::time_point now) {
    const auto trimmedSource = text::trimmed(source);
    if (trimmedSource.empty()) return makeError(OwnNodeImportError::emptySource);
    auto nodes = parseContent(text, name);
    if (!nodes) return nodes.takeError();
    if (nodes->empty()) return makeError(OwnNodeImportError::noSupportedNodes);
    OwnNodeImportRecord record;
    record.sourceType = sourceType;
    record.name = displayName(name, sourceType == OwnNodeSourceType::configuration
                                        ? std::string_view("Configuration")
                                        : std::string_view(trimmedSource));
    record.source = trimmedSource;
    record.updatedAt = now;
    // Done after the test for an empty list, which stays true afterwards, since the first node of
    // each id is kept.
    record.nodes = deduplicated(std::move(nodes).value());
    return record;
}

Result<std::vector<OwnNode>> OwnNodeImportParser::parseContent(std::string_view input,
                                                               std::string_view sourceName) {
    std::string_view text = text::trimWhitespaceAndNewlines(input);
    constexpr std::string_view bom = "\xEF\xBB\xBF";
    // The mark would otherwise hide the first character from the readers; parseJSON, for one,
    // looks for '{' or '[' at the very start.
    if (hasPrefix(text, bom)) text.remove_prefix(bom.size());
    if (text.empty()) return std::vector<OwnNode>{};
    if (text.size() > maximumConfigurationBytes) {
        return makeError(OwnNodeImportError::configurationTooLarge);
    }
    // Tried first, and the one format whose reader can return an error: a text with both section
    // headers is plainly WireGuard, so its error ends the import instead of being lost behind the
    // attempts that follow.
    auto wireGuard = parseWireGuard(text, sourceName);
    if (!wireGuard) return wireGuard;
    if (!wireGuard->empty()) return wireGuard;
    // These readers return an empty list both for another format and for a document without usable
    // nodes; either way the next format gets its turn.
    if (auto nodes = parseJSON(text, sourceName); !nodes.empty()) return nodes;
    if (auto nodes = parseClashYAML(text, sourceName); !nodes.empty()) return nodes;
    // Tried before the share links, because a whole list of links is often wrapped in base64. The
    // decoded text goes through all the formats again and may itself be any of them.
    if (const auto decoded = decodeBase64(text)) {
        // Each level is shorter than the last, so the nesting ends.
        if (text::trimWhitespaceAndNewlines(*decoded) != text) {
            auto nested = parseContent(*decoded, sourceName);
            if (!nested) return nested;
            // Base64 that decodes to something without nodes is no result; the original text is
            // still read as links below.
            if (!nested->empty()) return nested;
        }
    }
    return readShareLines(splitLines(text), sourceName);
}

std::vector<OwnNode> OwnNodeImportParser::readShareLines(const std::vector<std::string_view>& lines,
                                                         std::string_view sourceName) {
    // Each run of lines is read into a list of its own, in the lines' order, and the lists
    // are joined in the runs' order: the nodes are those one thread reads, in the same order.
    // A node is read in its place (moved about, it costs as much as its reading); the room
    // reserved for every line is touched only by the nodes read.
    const std::size_t cores = std::max(1u, std::thread::hardware_concurrency());
    // The division rounds up, so a last, partly filled block gets a run of its own, and up to
    // linesPerThread lines stay on the calling thread. The outer maximum keeps one run for an
    // empty list, which `parts[0]` relies on.
    const std::size_t runs =
        std::max<std::size_t>(1, std::min({maximumLinkThreads, cores,
                                           (lines.size() + linesPerThread - 1) / linesPerThread}));
    // Rounded up as well, so the runs together cover every line: 10 lines in 4 runs give a step of
    // 3 and runs of 3, 3, 3 and 1. With 5 lines in 4 runs the step is 2 and the last run is empty,
    // which the two std::min calls below allow for.
    const std::size_t step = (lines.size() + runs - 1) / std::max<std::size_t>(1, runs);
    // Each run writes to its own element here and in `failures`, and neither outer vector changes
    // size while threads run, so no lock is needed.
    std::vector<std::vector<OwnNode>> parts(runs);
    const auto readRun = [&](std::size_t run) {
        const std::size_t begin = std::min(lines.size(), run * step);
        const std::size_t end = std::min(lines.size(), begin + step);
        auto& out = parts[run];
        // The first run's list takes the others' nodes at the end.
        out.reserve(run == 0 ? lines.size() : end - begin);
        for (std::size_t i = begin; i < end; ++i) {
            const auto piece = text::trimWhitespaceAndNewlines(lines[i]);
            if (piece.empty() || piece.front() == '#' || piece.front() == ';') continue;
            // The slot is added first so that the link can be read straight into it, and is taken
            // away again when the line is no readable link; no half-filled node stays in the list.
            out.emplace_back();
            if (!readShareURI(piece, sourceName, out.back())) out.pop_back();
        }
    };
    // An exception that leaves a thread's function ends the program, so each one is stored here
    // and rethrown after the threads have been joined.
    std::vector<std::exception_ptr> failures(runs);
    std::vector<std::thread> workers;
    workers.reserve(runs);
    std::vector<std::size_t> here;
    // Room for every run, so that the push_back in the handler below cannot throw while threads
    // are running; leaving the function with an unjoined thread would end the program.
    here.reserve(runs);
    here.push_back(0);
    for (std::size_t run = 1; run < runs; ++run) {
        auto work = [&, run] {
            try {
                readRun(run);
            } catch (...) {
                failures[run] = std::current_exception();
            }
        };
        try {
            workers.emplace_back(std::move(work));
        } catch (...) {
            here.push_back(run);  // no thread to be had: read on this one
        }
    }
    // Caught here too, so that the joins below are reached in any case. This thread reads run 0
    // and the runs that got no thread.
    try {
        for (const auto run : here) readRun(run);
    } catch (...) {
        failures[0] = std::current_exception();
    }
    // The threads use `lines`, `parts` and `failures` by reference, so all must have ended before
    // anything is rethrown or moved.
    for (auto& worker : workers) worker.join();
    // When several runs failed, the first in order is reported and the others are dropped.
    for (const auto& failure : failures) {
        if (failure) std::rethrow_exception(failure);
    }
    auto nodes = std::move(parts[0]);
    for (std::size_t run = 1; run < runs; ++run) {
        std::move(parts[run].begin(), parts[run].end(), std::back_inserter(nodes));
    }
    return nodes;
}

namespace {

// What decodeBase64 does with each ASCII byte: keeps it as the alphabet's byte, skips it, or
// gives up.
constexpr char kSkipByte = 1;
// Zero is what an untouched element of the table holds, so a byte is refused unless it is kept
// explicitly. Neither marker can be mistaken for a byte of the alphabet, as those are all
// printable.
constexpr char kRefuseByte = 0;

constexpr std::array<char, 128> makeBase64ByteTable() {
    std::array<char, 128> table{};
    const auto keep = [&table](char from, char as) {
        table[static_cast<unsigned char>(from)] = as;
    };
    for (char c = 'A'; c <= 'Z'; ++c) keep(c, c);
    for (char c = 'a'; c <= 'z'; ++c) keep(c, c);
    for (char c = '0'; c <= '9'; ++c) keep(c, c);
    keep('+', '+');
    keep('/', '/');
    keep('=', '=');
    // The URL-safe alphabet differs in these two characters only, so mapping them lets one decoder
    // serve both spellings.
    keep('-', '+');
    keep('_', '/');
    // The ASCII white space and line breaks.
    for (char c = 0x0A; c <= 0x0D; ++c) keep(c, kSkipByte);
    keep(' ', kSkipByte);
    keep('\t', kSkipByte);
    return table;
}
// Built at compile time. It has 128 elements, so an index must be below 0x80, which decodeBase64
// tests first.
constexpr auto kBase64Bytes = makeBase64ByteTable();

}  // namespace

// Gives nothing for a text with bytes outside the alphabet and for one that decodes to something
// other than UTF-8. The second test matters because an ordinary word can consist of base64
// characters by chance.
std::optional<std::string> OwnNodeImportParser::decodeBase64(std::string_view input) {
    const auto text = text::trimWhitespaceAndNewlines(input);
    std::string compact;
    // An input byte gives at most one output byte and the padding adds at most three, so the
    // writes through `out` and the padding loop stay inside this size.
    compact.resize(text.size() + 3);
    char* out = compact.data();
    std::size_t pos = 0;
    while (pos < text.size()) {
        const auto byte = static_cast<unsigned char>(text[pos]);
        if (byte < 0x80) {
            ++pos;
            const char mapped = kBase64Bytes[byte];
            if (mapped == kSkipByte) continue;
            // A link's ':' or a document's '{' ends the attempt here, not after a copy of
            // 4 MiB.
            if (mapped == kRefuseByte) return std::nullopt;
            *out++ = mapped;
            continue;
        }
        // Not ASCII: never base64, though white space and line breaks are skipped.
        if (!text::isWhitespaceOrNewline(text::decodeNext(text, pos))) return std::nullopt;
    }
    // Padding that was left off is restored up to a multiple of four: 6 kept characters get two
    // '=', 7 get one and 8 none.
    std::size_t length = static_cast<std::size_t>(out - compact.data());
    while (length % 4 != 0) compact[length++] = '=';
    compact.resize(length);
    auto decoded = base64::decode(compact);
    if (!decoded || !text::isValidUTF8(*decoded)) return std::nullopt;
    return decoded;
}

OwnNode OwnNodeImportParser::makeNode(Variant variant, std::string_view name) {
    OwnNode node;
    node.variant = std::move(variant);
    completeNode(node, name);
    return node;
}

// Expects the variant in its final, normalized form: the id is a digest of its canonical JSON and
// would no longer match after a later change. The name is not part of the digest, so the same
// server under two names has one id, and deduplicated keeps the first.
void OwnNodeImportParser::completeNode(OwnNode& node, std::string_view name) {
    const auto& variant = node.variant;
    // The id keeps the first 20 hexadecimal digits of the digest: those of its first 10 bytes.
    const auto digest = crypto::sha256(canonicalJSON(variant));
    // The four characters of "own:" and 20 digits, two for each of the 10 bytes.
    node.id.reserve(24);
    node.id = "own:";
    node.id += crypto::hexLower({reinterpret_cast<const char*>(digest.data()), 10});
    const auto trimmedName = text::trimWhitespaceAndNewlines(name);
    // The generated name only when the node has none of its own.
    auto display = !trimmedName.empty()
                       ? std::string(trimmedName)
                       : text::trimmed(text::uppercased(variant.type) + " " + variant.server);
    constexpr std::string_view prefix = "Own \xC2\xB7 ";
    // The prefix is added once: a name that already carries it, for instance from an earlier
    // export, is kept as it is.
    node.name = hasPrefix(display, prefix) ? std::move(display) : std::string(prefix) + display;
}

// The result is empty when both texts are blank; completeNode then builds a name from the type and
// the server.
std::string OwnNodeImportParser::displayName(std::string_view name, std::string_view fallback) {
    const auto trimmedName = text::trimWhitespaceAndNewlines(name);
    if (!trimmedName.empty()) return std::string(trimmedName);
    return text::trimmed(fallback);
}

std::vector<OwnNode> OwnNodeImportParser::deduplicated(std::vector<OwnNode> nodes) {
    // Views of the ids in `nodes`: nothing moves until every node is judged.
    std::unordered_set<std::string_view> ids;
    // Holds the names in lower case, so "Paris" and "paris" clash and the second is numbered,
    // though its own spelling is kept.
    std::unordered_set<std::string> names;
    // Per name, where its next search for a free number starts: every number below is taken
    // already, so thousands of nodes sharing one name (links without a name all take the
    // source's) are numbered in linear time, with the same result.
    std::unordered_map<std::string, std::uint64_t> nextNumber;
    ids.reserve(nodes.size());
    names.reserve(nodes.size());
    std::vector<bool> kept(nodes.size(), false);
    for (std::size_t i = 0; i < nodes.size(); ++i) {
        auto& node = nodes[i];
        // A repeated id is passed over before its name is looked at, so a dropped node does not
        // use up a name or a number.
        if (!ids.insert(node.id).second) continue;
        kept[i] = true;
        const auto [taken, inserted] = names.insert(text::lowercased(node.name));
        if (inserted) continue;
        // `taken` is read before the inserts below, which may rehash the set and invalidate its
        // iterators. `next` refers into another map, which does not change during the search.
        auto& next = nextNumber[*taken];
        // Three nodes named "A" become "A", "A (2)" and "A (3)": a new entry holds 0, so the
        // search starts at 2. If an earlier node is itself called "A (2)", that number is passed
        // over.
        for (std::uint64_t n = std::max<std::uint64_t>(2, next);; ++n) {
            auto candidate = node.name + " (" + std::to_string(n) + ")";
            if (names.insert(text::lowercased(candidate)).second) {
                node.name = std::move(candidate);
                next = n + 1;
                break;
            }
        }
    }
    // In place: a second list of every node would be as large as the first.
    std::size_t out = 0;
    for (std::size_t i = 0; i < nodes.size(); ++i) {
        if (!kept[i]) continue;
        // The views in `ids` may dangle once nodes move, so the set must not be used from here on.
        // A node already in its place is left alone, which avoids moving it onto itself.
        if (out != i) nodes[out] = std::move(nodes[i]);
        ++out;
    }
    nodes.erase(nodes.begin() + static_cast<std::ptrdiff_t>(out), nodes.end());
    return nodes;
}

// WireGuard configurations.

Result<std::vector<OwnNode>> OwnNodeImportParser::parseWireGuard(std::string_view text,
                                                                 std::string_view sourceName) {
    // Without both headers anywhere no line can be one: skip the pass over every line.
    if (text.find("[Interface]") == std::string_view::npos ||
        text.find("[Peer]") == std::string_view::npos) {
        return std::vector<OwnNode>{};
    }
    // The search above also hits a header inside a comment or a longer line, so each must now be
    // found as a line of its own.
    const auto lines = splitLines(text);
    bool hasInterface = false;
    bool hasPeer = false;
    for (const auto line : lines) {
        const auto piece = text::trimWhitespaceAndNewlines(line);
        hasInterface = hasInterface || piece == "[Interface]";
        hasPeer = hasPeer || piece == "[Peer]";
    }
    // An empty list, not an error: the text is taken for another format and parseContent goes on.
    if (!hasInterface || !hasPeer) return std::vector<OwnNode>{};

    std::string section;
    std::map<std::string, std::string> interface;
    std::vector<std::map<std::string, std::string>> peers;
    for (const auto line : lines) {
        const auto piece = text::trimWhitespaceAndNewlines(line);
        if (piece.empty() || piece.front() == '#' || piece.front() == ';') continue;
        if (piece.front() == '[' && piece.back() == ']' && piece.size() >= 2) {
            // Section and key names are lowered, so from here on "[peer]" or "PUBLICKEY" serve as
            // well as the usual spelling.
            section = text::lowercased(piece.substr(1, piece.size() - 2));
            // Each header opens a new peer, so peers.back() below exists whenever the section is
            // "peer".
            if (section == "peer") peers.emplace_back();
            continue;
        }
        // Cut at the first '=', so the '=' that ends a base64 key stays in the value.
        const auto equals = piece.find('=');
        if (equals == std::string_view::npos) continue;
        auto key = text::lowercased(text::trimWhitespaceAndNewlines(piece.substr(0, equals)));
        auto value = text::trimmed(piece.substr(equals + 1));
        // Lines before the first header or under another section fall through both branches and
        // are ignored.
        if (section == "interface") {
            interface[std::move(key)] = std::move(value);
        } else if (section == "peer") {
            peers.back()[std::move(key)] = std::move(value);
        }
    }
    const auto valueOf = [](const std::map<std::string, std::string>& table,
                            const std::string& key) -> std::string {
        const auto found = table.find(key);
        return found == table.end() ? std::string() : found->second;
    };
    const auto privateKey = valueOf(interface, "privatekey");
    std::vector<std::string> addresses;
    for (auto& item : splitValues(valueOf(interface, "address"))) {
        addresses.push_back(item.substr(0, item.find('/')));
    }
    // The interface part is shared by all nodes, so without a key or an address none can be built
    // and the import fails. A peer that lacks its endpoint or key is merely skipped in the loop
    // below.
    if (privateKey.empty() || addresses.empty() || peers.empty()) {
        return makeError(OwnNodeImportError::invalidWireGuard);
    }
    const auto dns = splitValues(valueOf(interface, "dns"));
    const auto mtu = parseDecimal(valueOf(interface, "mtu")).value_or(0);
    const auto trimmedName = text::trimmed(sourceName);

    std::vector<OwnNode> nodes;
    // The number counts all peers, the skipped ones too, so the second peer is "WireGuard 2" even
    // when the first gave no node.
    for (std::size_t n = 1; n <= peers.size(); ++n) {
        const auto& peer = peers[n - 1];
        const auto endpoint = parseEndpoint(valueOf(peer, "endpoint"));
        if (!endpoint) continue;
        const auto publicKey = valueOf(peer, "publickey");
        if (publicKey.empty()) continue;
        Variant v = ownnodes::variantDefaults();
        v.type = "wireguard";
        v.server = endpoint->first;
        v.port = endpoint->second;
        v.privateKey = privateKey;
        v.publicKey = publicKey;
        v.preSharedKey = valueOf(peer, "presharedkey");
        v.addresses = addresses;
        v.dns = dns;
        v.mtu = mtu;
        // Wrapped as a document value so that intValues can split it: "1, 2, 3" gives three
        // numbers, and an absent entry gives none.
        const auto reserved = Value::ofText(valueOf(peer, "reserved"));
        v.reserved = intValues(&reserved);
        // A peer must name its server like every other node (":51820" names none).
        auto checked = valid(Variant::normalized(std::move(v)));
        if (!checked) continue;
        // With a source name all peers share it here, and deduplicated numbers them later.
        nodes.push_back(makeNode(std::move(*checked), trimmedName.empty()
                                                          ? "WireGuard " + std::to_string(n)
                                                          : trimmedName));
    }
    return nodes;
}

// JSON and Clash documents.

std::vector<OwnNode> OwnNodeImportParser::parseJSON(std::string_view text,
                                                    std::string_view sourceName) {
    // parseContent has trimmed the text, so its first byte tells cheaply whether a JSON object or
    // array can follow.
    if (text.empty() || (text.front() != '{' && text.front() != '[')) return {};
    auto parsed = json::parseJSON(text, 64);
    if (!parsed) return {};
    // Owns the values that the pointers in `entries` lead to, so it must live until nodesFromMaps
    // returns.
    const Value document = fromJSON(*parsed);
    if (document.isMap()) {
        // A list under "outbounds" marks a V2Ray configuration. The answer is then final for this
        // reader, even if empty: the document is not read as a single node as well.
        if (const auto* outbounds = document.find("outbounds");
            outbounds != nullptr && outbounds->isList()) {
            std::vector<const Value*> entries;
            for (const auto& item : outbounds->items) entries.push_back(&item);
            return nodesFromMaps(entries, sourceName, true);
        }
    }
    std::vector<const Value*> entries;
    if (document.isList()) {
        for (const auto& item : document.items) entries.push_back(&item);
    } else {
        // A lone object is read as one node.
        entries.push_back(&document);
    }
    return nodesFromMaps(entries, sourceName, false);
}

std::vector<OwnNode> OwnNodeImportParser::parseClashYAML(std::string_view text,
                                                         std::string_view sourceName) {
    // A "proxies" key is written out somewhere, or hidden behind an escape ('\\') or in a
    // UTF-16 or UTF-32 text (NUL bytes); without any of these, share links skip the YAML pass.
    // Two scans for one byte each: find_first_of tests the set byte by byte.
    if (text.find("proxies") == std::string_view::npos &&
        text.find('\\') == std::string_view::npos && text.find('\0') == std::string_view::npos) {
        return {};
    }
    yaml::YAMLParseOptions options;
    // Bounds the recursion of fromYAML as well, which goes one call deeper for each level of the
    // document.
    options.maxDepth = 64;
    options.maxAliasNodes = 10'000;
    options.documents = yaml::YAMLDocumentPolicy::single;
    options.topLevelKeys = {"proxies"};
    auto parsed = yaml::parseYAML(text, options);
    if (!parsed || !parsed->hasDocument || !parsed->root.isMapping()) return {};
    for (const auto& entry : parsed->root.entries()) {
        if (!entry.key.isScalar() ||
            entry.key.scalarType(yaml::YAMLSchema::core) != yaml::YAMLScalarType::string) {
            return {};  // a map with keys that are not texts
        }
    }
    const auto* proxies = parsed->root.find("proxies");
    if (proxies == nullptr || !proxies->isSequence()) return {};
    std::vector<Value> items;
    items.reserve(proxies->size());
    for (const auto& item : proxies->items()) items.push_back(fromYAML(item));
    // The pointers are taken only after `items` is complete, since a growing vector would move its
    // values.
    std::vector<const Value*> entries;
    for (const auto& item : items) entries.push_back(&item);
    return nodesFromMaps(entries, sourceName, false);
}

// The first of these keys that exists decides, even if its text is blank; displayName then takes
// the fallback.
std::string OwnNodeImportParser::nameFromMap(const Value& map, std::string_view fallback) {
    const auto name =
        string(pick({{&map, "name"}, {&map, "remark"}, {&map, "ps"}, {&map, "tag"}}), "");
    return displayName(name, fallback);
}

std::optional<Variant> OwnNodeImportParser::variantFromMap(const Value& m) {
    // "type" comes first because an "ssr" map can have both keys, and its "protocol" is then an
    // option of the node that trojanFamily reads, not its type.
    const auto type = text::lowercased(string(pick({{&m, "type"}, {&m, "protocol"}}), ""));
    if (type == "vmess" || type == "vless") return vmessOrVLESS(m, type);
    if (type == "ss" || type == "shadowsocks") return shadowsocksMap(m);
    if (type == "trojan" || type == "hysteria2" || type == "hy2" || type == "ssr") {
        return trojanFamily(m, type);
    }
    if (type == "wireguard") return wireGuardMap(m);
    return std::nullopt;
}

std::optional<Variant> OwnNodeImportParser::variantFromV2RayOutbound(const Value& o) {
    // The other way round than in variantFromMap: an outbound names its type under "protocol", and
    // "type" is the second choice.
    const auto type = text::lowercased(string(pick({{&o, "protocol"}, {&o, "type"}}), ""));
    const Value& settings = subMap({{&o, "settings"}});
    if (type == "vmess" || type == "vless") {
        const auto* server = firstServer(settings, "vnext");
        if (server == nullptr) return std::nullopt;
        const Value* user = firstServer(*server, "users");
        // A server without users is read with the empty map, which leaves the uuid empty without a
        // test at each field.
        if (user == nullptr) user = &emptyMap();
        const Value& stream = subMap({{&o, "streamSettings"}});
        const Value& tlsMap = subMap({{&stream, "tlsSettings"}});
        const Value& reality = subMap({{&stream, "realitySettings"}});
        const Value& ws = subMap({{&stream, "wsSettings"}});
        const Value& grpc = subMap({{&stream, "grpcSettings"}});
        Variant v = ownnodes::variantDefaults();
        v.type = type;
        v.server = textOr({{server, "address"}}, "");
        v.port = integer(server->find("port"));
        v.uuid = textOr({{user, "id"}}, "");
        v.alterID = integer(user->find("alterId"));
        // "security" has two meanings in an outbound: under the user it is the cipher, under the
        // stream it is the TLS or Reality layer read next.
        v.cipher = textOr({{user, "security"}, {user, "encryption"}}, "auto");
        v.security = textOr({{&stream, "security"}}, "");
        v.tls = v.security == "tls" || v.security == "reality";
        v.serverName = textOr({{&tlsMap, "serverName"}, {&tlsMap, "server_name"}}, "");
        v.network = networkOf({{&stream, "network"}});
        v.alpn = stringValues(tlsMap.find("alpn"));
        v.realityPublicKey = textOr({{&reality, "publicKey"}}, "");
        v.realityShortID = textOr({{&reality, "shortId"}}, "");
        v.clientFingerprint = textOr({{&reality, "fingerprint"}}, "chrome");
        v.realitySpiderX = textOr({{&reality, "spiderX"}}, "/");
        v.transportPath = textOr({{&ws, "path"}}, "");
        v.transportHost = headerValue(ws.find("headers"), "Host");
        v.grpcServiceName = textOr({{&grpc, "serviceName"}}, "");
        v.skipCertVerify = boolean(tlsMap.find("allowInsecure"), false);
        v.sceneEligible = type == "vless" && !v.realityPublicKey.empty();
        return valid(Variant::normalized(std::move(v)));
    }
    if (type == "trojan") {
        const auto* server = firstServer(settings, "servers");
        if (server == nullptr) return std::nullopt;
        const Value& stream = subMap({{&o, "streamSettings"}});
        const Value& tlsMap = subMap({{&stream, "tlsSettings"}});
        const Value& grpc = subMap({{&stream, "grpcSettings"}});
        // The outbound is rewritten as a Clash map and handed to variantFromMap, so Trojan nodes
        // have one reader. The keys set here must be the ones trojanFamily looks for; another
        // spelling would be dropped without a sign.
        Value map = Value::ofMap();
        map.set("type", Value::ofText("trojan"));
        map.set("server", Value::ofText(textOr({{server, "address"}}, "")));
        // An unreadable port becomes 0 here and is refused by isValid at the end.
        map.set("port", Value::ofInteger(integer(server->find("port"))));
        map.set("password", Value::ofText(textOr({{server, "password"}}, "")));
        map.set("sni", Value::ofText(textOr({{&tlsMap, "serverName"}}, "")));
        map.set("network", Value::ofText(textOr({{&stream, "network"}}, "tcp")));
        map.set("ws-opts", subMap({{&stream, "wsSettings"}}));
        Value grpcOptions = Value::ofMap();
        grpcOptions.set("grpc-service-name", Value::ofText(textOr({{&grpc, "serviceName"}}, "")));
        map.set("grpc-opts", std::move(grpcOptions));
        Value alpn;
        alpn.kind = Kind::list;
        // Set as a list so that each value stays whole when trojanFamily reads it back.
        for (auto& item : stringValues(tlsMap.find("alpn")))
            alpn.items.push_back(Value::ofText(item));
        map.set("alpn", std::move(alpn));
        Value insecure;
        insecure.kind = Kind::boolean;
        insecure.flag = boolean(tlsMap.find("allowInsecure"), false);
        map.set("skip-cert-verify", std::move(insecure));
        return variantFromMap(map);
    }
    if (type == "ss" || type == "shadowsocks") {
        const auto* server = firstServer(settings, "servers");
        if (server == nullptr) return std::nullopt;
        Variant v = ownnodes::variantDefaults();
        v.type = "ss";
        v.server = textOr({{server, "address"}, {server, "server"}}, "");
        v.port = integer(server->find("port"));
        v.password = textOr({{server, "password"}}, "");
        // "method" is tried before "cipher", the reverse of shadowsocksMap, which matters only
        // when an entry has both.
        v.cipher = textOr({{server, "method"}, {server, "cipher"}}, "aes-128-gcm");
        return valid(Variant::normalized(std::move(v)));
    }
    return std::nullopt;
}

}  // namespace tavrin
