// Share links: vmess, vless, ss, ssr, trojan, hysteria2 (hy2) and wireguard (wg).
#include "TAVRINMacRoutingCore/ownnodes/OwnNodeImportParser.hpp"
#include "TAVRINMacRoutingCore/ownnodes/OwnNodeTextScan.hpp"
#include "TAVRINMacRoutingCore/text/Text.hpp"

#include <boost/json/monotonic_resource.hpp>
#include <boost/json/parse.hpp>
#include <boost/url/encoding_opts.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include <algorithm>
#include <array>
#include <map>

namespace tavrin {

namespace {

using P = OwnNodeImportParser;
using Value = OwnNodeDocumentValue;
using Variant = OwnNodeProtocolVariant;
using ownnodes::percentDecodedText;
using ownnodes::startsWithIgnoringCase;

// A link read by the URL parser: host without IPv6 brackets, the port as written, the query
// items decoded ("+" stays "+"), names lower-cased, the last of a repeated name kept.
struct LinkURL {
    std::string scheme;
    std::string host;
    // Also empty when the written digits do not fit in 64 bits.
    std::optional<std::int64_t> port;  // absent when none is written
    // Set whenever digits follow the host's colon, so a port too large to read can be told from a
    // missing one: readers then take 0 instead of the protocol's usual port. "host:" with nothing
    // behind the colon counts as not written.
    bool portWritten = false;
    std::string user;
    std::optional<std::string> password;
    // A few items each: a list searched in turn beats a tree of texts.
    std::vector<std::pair<std::string, Value>> params;

    // The order of `names` decides, not the order in the link: for {"sni", "servername"},
    // "servername=a&sni=b" gives b. Names must be passed in lower case, since readURL stores the
    // keys that way. The pointer leads into `params` and may dangle after the next setParam.
    const Value* param(std::initializer_list<std::string_view> names) const {
        for (const auto name : names) {
            for (const auto& [key, value] : params) {
                if (key == name) return &value;
            }
        }
        return nullptr;
    }
    // Overwrites in place, so a repeated name keeps its first position and takes its last value.
    void setParam(std::string key, Value value) {
        for (auto& item : params) {
            if (item.first == key) {
                item.second = std::move(value);
                return;
            }
        }
        params.emplace_back(std::move(key), std::move(value));
    }
    std::string text(std::initializer_list<std::string_view> names,
                     std::string_view fallback = {}) const {
        return P::string(param(names), fallback);
    }
};

// The parser is strict: one unescaped space or non-ASCII letter anywhere in the line, the fragment
// included, makes the whole link unreadable. The parsed view points into `line`, and the fields of
// LinkURL are copies that outlive it.
std::optional<LinkURL> readURL(std::string_view line) {
    const auto parsed = boost::urls::parse_uri(line);
    if (!parsed) return std::nullopt;
    LinkURL url;
    url.scheme = text::asciiLowercased(parsed->scheme());
    url.host = parsed->host_address();
    if (parsed->has_port() && !parsed->port().empty()) {
        url.portWritten = true;
        url.port = ownnodes::parseDecimal(parsed->port());
    }
    // The parser hands out user and password already percent-decoded. A password that is present
    // but empty ("user:@host") is kept apart from none at all, because extendedLink puts the colon
    // back only for the former.
    if (parsed->has_userinfo()) {
        url.user = parsed->user();
        if (parsed->has_password()) url.password = parsed->password();
    }
    // Default options leave "+" alone, so "a+b%20c" reads as "a+b c"; turning it into a space
    // would damage Base64 keys.
    const auto items = parsed->params(boost::urls::encoding_opts{});
    url.params.reserve(items.size());
    for (const auto& item : items) {
        // An item without "=" is stored as empty text, the same as "name=".
        url.setParam(text::lowercased(item.key),
                     Value::ofText(item.has_value ? std::string(item.value) : std::string()));
    }
    return url;
}

// One more round of percent-decoding for values that may have been escaped twice: the URL parser
// turns "%252Fws" into "%2Fws", and this turns that into "/ws". Text that does not decode, such as
// "50%", comes back unchanged instead of failing the link. For shadowsocksLink, which does not use
// the URL parser, it is the first round.
std::string decodedAgain(std::string text) {
    auto decoded = percentDecodedText(text);
    return decoded ? std::move(*decoded) : std::move(text);
}

// The link is one Base64 text holding a JSON object. The object is flattened into document values,
// and the fields are then picked by key, with alternative spellings for some of them.
bool vmessLink(std::string_view line, Variant& v) {
    std::string_view rest = line;
    if (startsWithIgnoringCase(rest, "vmess://")) rest.remove_prefix(8);
    const auto decoded = P::decodeBase64(rest);
    if (!decoded) return false;
    // Parsed into a stack buffer: the document is small and gone at the end of the link.
    std::array<unsigned char, 4096> buffer;
    // Goes on to the heap when the buffer is full, so larger documents still parse. It must be
    // declared before `parsed` and after `buffer`: the JSON value keeps a plain pointer to it and
    // has to be destroyed first.
    boost::json::monotonic_resource memory(buffer.data(), buffer.size());
    boost::json::parse_options options;
    // Raises the library's default limit of 32; deeper nesting sets `ec` and refuses the link.
    options.max_depth = 64;
    boost::system::error_code ec;
    const boost::json::value parsed =
        boost::json::parse(*decoded, ec, boost::json::storage_ptr(&memory), options);
    if (ec || !parsed.is_object()) return false;
    // Read as document values, so that the readers see JSON booleans as 1 and 0; a repeated
    // key keeps its first place and its last value.
    struct Member {
        // Points into `parsed`, so the members must not outlive it.
        std::string_view key;
        Value value;
    };
    std::vector<Member> members;
    members.reserve(parsed.get_object().size());
    for (const auto& [key, item] : parsed.get_object()) {
        Value value;
        switch (item.kind()) {
            case boost::json::kind::string:
                value = Value::ofText(std::string(item.get_string()));
                break;
            case boost::json::kind::int64:
                value = Value::ofInteger(item.get_int64());
                break;
            case boost::json::kind::bool_:
                value = Value::ofInteger(item.get_bool() ? 1 : 0);
                break;
            // The parser yields uint64 only for integers above the int64 maximum. As a double such
            // a number loses precision but remains a number for the readers.
            case boost::json::kind::uint64:
            case boost::json::kind::double_:
                value.kind = Value::Kind::floating;
                value.floating = item.to_number<double>();
                break;
            default:
                // Arrays and objects both become a map value without content: the key counts as
                // present, but its content is dropped.
                value.kind = item.is_null() ? Value::Kind::null : Value::Kind::map;
                break;
        }
        const auto same = std::find_if(members.begin(), members.end(),
                                       [&](const Member& m) { return m.key == key; });
        if (same != members.end()) {
            same->value = std::move(value);
        } else {
            members.push_back({key, std::move(value)});
        }
    }
    const auto find = [&](std::string_view key) -> const Value* {
        for (const auto& member : members) {
            if (member.key == key) return &member.value;
        }
        return nullptr;
    };
    // Presence decides, not content: a key that exists with null or empty text ends the search,
    // and later spellings are not looked at.
    const auto first = [&](std::initializer_list<std::string_view> keys) -> const Value* {
        for (const auto key : keys) {
            if (const auto* found = find(key)) return found;
        }
        return nullptr;
    };
    v.type = "vmess";
    v.server = P::string(first({"add", "address"}), "");
    v.port = P::integer(find("port"));
    v.uuid = P::string(first({"id", "uuid"}), "");
    v.alterID = P::integer(first({"aid", "alterId"}));
    v.cipher = P::string(first({"scy", "cipher"}), "auto");
    v.security = text::lowercased(P::string(find("tls"), ""));
    // Any value except empty and "none" turns TLS on; "TLS" has been lower-cased to "tls" by then.
    v.tls = !v.security.empty() && v.security != "none";
    // "host" stands in only when the "sni" key is missing; it is also read below as the transport
    // host.
    v.serverName = P::string(first({"sni", "host"}), "");
    v.network = P::string(first({"net", "network"}), "tcp");
    v.transportPath = P::string(find("path"), "");
    v.transportHost = P::string(find("host"), "");
    v.grpcServiceName = P::string(find("serviceName"), "");
    v.skipCertVerify = P::boolean(find("allowInsecure"), false);
    return ownnodes::normalizeAndCheck(v);
}

// The URL's user part is the UUID and everything else sits in the query. There is no usual port to
// fall back on, so a link without a written port is refused.
bool vlessLink(std::string_view line, Variant& v) {
    const auto url = readURL(line);
    if (!url || url->host.empty() || !url->portWritten) return false;
    v.type = "vless";
    v.server = url->host;
    // 0 stands for a port that did not fit in 64 bits; judging the range is left to
    // normalizeAndCheck.
    v.port = url->port.value_or(0);
    v.uuid = decodedAgain(url->user);
    v.security = url->text({"security"});
    const bool reality = text::asciiLowercased(v.security) == "reality";
    v.tls = v.security == "tls" || reality;
    v.flow = url->text({"flow"});
    v.serverName = url->text({"sni", "servername"});
    v.network = url->text({"type", "network"}, "tcp");
    // Query names are asked for in lower case throughout, since readURL lowered them:
    // "allowInsecure" in a link is found as "allowinsecure".
    v.alpn = P::stringValues(url->param({"alpn"}));
    v.realityPublicKey = url->text({"pbk", "publickey"});
    v.realityShortID = url->text({"sid", "shortid"});
    v.clientFingerprint = url->text({"fp"}, "chrome");
    v.realitySpiderX = url->text({"spx"}, "/");
    v.transportPath = decodedAgain(url->text({"path"}));
    v.transportHost = url->text({"host"});
    v.grpcServiceName = url->text({"servicename"});
    v.skipCertVerify = P::boolean(url->param({"allowinsecure"}), false);
    // Needs both the reality security and its public key; a key given with plain TLS does not
    // count.
    v.sceneEligible = reality && !v.realityPublicKey.empty();
    return ownnodes::normalizeAndCheck(v);
}

// Takes two layouts: "credentials@host:port", where the credentials may be Base64, and a single
// Base64 text that holds all of it. The second has no host for a URL parser to find, so the link
// is cut up by hand.
bool shadowsocksLink(std::string_view line, Variant& v) {
    std::string_view rest = line;
    if (startsWithIgnoringCase(rest, "ss://")) rest.remove_prefix(5);
    // The name goes first, so that a "?" inside it is not taken for the start of the query.
    rest = rest.substr(0, rest.find('#'));
    const auto question = rest.find('?');
    const std::string_view body = rest.substr(0, question);
    const std::string_view query =
        question == std::string_view::npos ? std::string_view() : rest.substr(question + 1);

    std::string credentials;
    std::string endpoint;
    // The last "@" separates, so a plain password may contain one: "m:p@ss@host:1" gives the
    // credentials "m:p@ss".
    if (const auto at = body.rfind('@'); at != std::string_view::npos) {
        credentials = std::string(body.substr(0, at));
        endpoint = std::string(body.substr(at + 1));
        // Base64 has no ":", so credentials without one must be encoded. If decoding fails they
        // become empty, and the colon check below refuses the link.
        if (credentials.find(':') == std::string::npos) {
            credentials = P::decodeBase64(credentials).value_or(std::string());
        }
    } else {
        const auto decoded = P::decodeBase64(body);
        if (!decoded) return false;
        const auto innerAt = decoded->rfind('@');
        if (innerAt == std::string::npos) return false;
        credentials = decoded->substr(0, innerAt);
        endpoint = decoded->substr(innerAt + 1);
    }
    // The first colon ends the method and later ones belong to the password. The split comes
    // before percent-decoding, so an escaped "%3A" does not separate.
    const auto colon = credentials.find(':');
    if (colon == std::string::npos) return false;
    const auto method = decodedAgain(credentials.substr(0, colon));
    const auto password = decodedAgain(credentials.substr(colon + 1));
    const auto server = P::parseEndpoint(endpoint);
    if (!server) return false;

    std::string pluginText;
    // Only the first "plugin=" item counts. An empty query, or a trailing "&", gives one empty
    // item and then ends the loop.
    for (std::size_t start = 0; start <= query.size();) {
        const auto amp = query.find('&', start);
        const auto item = query.substr(start, amp == std::string_view::npos ? amp : amp - start);
        if (startsWithIgnoringCase(item, "plugin=")) {
            pluginText = decodedAgain(std::string(item.substr(7)));
            break;
        }
        if (amp == std::string_view::npos) break;
        start = amp + 1;
    }
    v.type = "ss";
    v.server = server->first;
    v.port = server->second;
    v.cipher = method;
    v.password = password;
    std::vector<std::string_view> pieces;
    // The text was decoded as a whole before this split, since its ";" and "=" may arrive escaped.
    // "obfs-local;obfs=http;obfs-host=h" gives the plugin "obfs-local" with obfs=http and
    // obfs-host=h. A piece is pushed before the end test, so front() below is valid even for empty
    // text.
    for (std::string_view remaining = pluginText;;) {
        const auto semicolon = remaining.find(';');
        pieces.push_back(remaining.substr(0, semicolon));
        if (semicolon == std::string_view::npos) break;
        remaining.remove_prefix(semicolon + 1);
    }
    v.plugin = std::string(pieces.front());
    for (std::size_t i = 1; i < pieces.size(); ++i) {
        // At most two pieces at "=", empty ones dropped: the value may hold "=" itself.
        auto piece = pieces[i];
        while (!piece.empty() && piece.front() == '=') piece.remove_prefix(1);
        const auto eq = piece.find('=');
        // Options without a value, such as "tls" or "mux=", are left out.
        if (eq == std::string_view::npos || eq + 1 == piece.size()) continue;
        v.pluginOptions[std::string(piece.substr(0, eq))] = std::string(piece.substr(eq + 1));
    }
    return ownnodes::normalizeAndCheck(v);
}

// The body is one Base64 text: server, port, protocol, cipher, obfs and password joined by colons,
// then "/?" and parameters. The password and the parameter values are Base64 once more inside it.
bool shadowsocksRLink(std::string_view line, Variant& v) {
    // The caller has compared only the text before the colon, so a bare "ssr" can arrive here, and
    // substr(6) would throw on it.
    if (line.size() < 6) return false;
    std::string_view rest = line.substr(6);
    rest = rest.substr(0, rest.find('#'));
    const auto decoded = P::decodeBase64(rest);
    if (!decoded) return false;
    const std::string_view all = *decoded;
    const auto split = all.find("/?");
    const std::string_view main = all.substr(0, split);
    std::string_view paramText;
    if (split != std::string_view::npos) {
        paramText = all.substr(split + 2);
        paramText = paramText.substr(0, paramText.find("/?"));
    }
    std::vector<std::string_view> pieces;
    for (std::size_t start = 0;;) {
        const auto colon = main.find(':', start);
        pieces.push_back(
            main.substr(start, colon == std::string_view::npos ? colon : colon - start));
        if (colon == std::string_view::npos) break;
        start = colon + 1;
    }
    // Exactly six fields are needed, because they are read by position.
    // "h:443:origin:aes-256-cfb:plain:cGFzcw==" passes and has the password "pass"; a server with
    // colons of its own gives more pieces and is refused.
    if (pieces.size() != 6) return false;

    std::vector<std::pair<std::string, std::optional<std::string>>> items;
    // A made-up URL lets the URL parser split and decode the parameters; only its query is read
    // and nothing is contacted. If it does not parse, the items stay empty and the link is still
    // read without them.
    const std::string placeholder = "https://ssr.invalid/?" + std::string(paramText);
    if (const auto parsed = boost::urls::parse_uri(placeholder)) {
        for (const auto& item : parsed->params(boost::urls::encoding_opts{})) {
            items.emplace_back(
                item.key, item.has_value ? std::optional<std::string>(item.value) : std::nullopt);
        }
    }
    // Unlike LinkURL, the first of a repeated name wins and the case of names matters. A missing,
    // valueless or undecodable parameter is empty text.
    const auto parameter = [&](std::string_view name) -> std::string {
        for (const auto& [key, value] : items) {
            if (key != name) continue;
            if (!value) return {};
            return P::decodeBase64(*value).value_or(std::string());
        }
        return {};
    };
    v.type = "ssr";
    v.server = std::string(pieces[0]);
    const auto port = Value::ofText(std::string(pieces[1]));
    v.port = P::integer(&port);
    v.cipher = std::string(pieces[3]);
    v.password = P::decodeBase64(pieces[5]).value_or(std::string());
    v.extraOptions = Variant::Options{{"protocol", std::string(pieces[2])},
                                      {"obfs", std::string(pieces[4])},
                                      {"protocolParam", parameter("protoparam")},
                                      {"obfsParam", parameter("obfsparam")}};
    return ownnodes::normalizeAndCheck(v);
}

// Trojan, hysteria2 and wireguard links share the URL form and, unlike vless, may leave the port
// out. The part before "@" is one secret: the private key for wireguard, the password for the
// others.
bool extendedLink(std::string_view line, Variant& v) {
    const auto url = readURL(line);
    if (!url || url->host.empty()) return false;
    std::string credentials = url->user;
    // The URL parser splits at the first colon, so a secret such as "a:b" is joined again here.
    if (url->password) credentials += ":" + *url->password;
    v.server = url->host;
    if (url->scheme == "wg" || url->scheme == "wireguard") {
        v.type = "wireguard";
        // The usual port applies only when none is written; a written one that cannot be read
        // becomes 0, so that the mistake is not hidden.
        v.port = url->portWritten ? url->port.value_or(0) : 51820;
        v.privateKey =
            !credentials.empty() ? credentials : url->text({"privatekey", "private_key"});
        v.publicKey = url->text({"publickey", "public_key", "peerpublickey", "peer_public_key"});
        v.preSharedKey = url->text({"presharedkey", "pre_shared_key"});
        v.addresses = P::stringValues(url->param({"address", "local_address", "localaddress"}));
        v.dns = P::stringValues(url->param({"dns"}));
        v.mtu = P::integer(url->param({"mtu"}));
        v.reserved = P::intValues(url->param({"reserved"}));
        return ownnodes::normalizeAndCheck(v);
    }
    // Every other scheme that gets here counts as hysteria2, which also turns "hy2" into the full
    // name. A new scheme sent here by readShareURI needs a branch of its own.
    v.type = url->scheme == "trojan" ? "trojan" : "hysteria2";
    v.port = url->portWritten ? url->port.value_or(0) : 443;
    v.password = credentials;
    // TLS is on whatever the query says: a "security" parameter is not read for these two
    // protocols.
    v.tls = true;
    v.security = "tls";
    // Without a name in the query, the host itself serves as the TLS server name.
    v.serverName = url->text({"sni", "servername"}, url->host);
    v.network = url->text({"type", "network"}, "tcp");
    v.alpn = P::stringValues(url->param({"alpn"}));
    v.transportPath = url->text({"path"});
    v.transportHost = url->text({"host"});
    v.grpcServiceName = url->text({"servicename", "service_name"});
    v.skipCertVerify = P::boolean(url->param({"insecure", "allowinsecure"}), false);
    v.extraOptions =
        Variant::Options{{"username", url->text({"user"})},
                         {"certificateSHA256", url->text({"pinsha256", "certificatesha256"})}};
    return ownnodes::normalizeAndCheck(v);
}

}  // namespace

// Keeps a half-filled node from the caller: on failure the local node is dropped.
std::optional<OwnNode> OwnNodeImportParser::parseShareURI(std::string_view line,
                                                          std::string_view sourceName) {
    OwnNode node;
    if (!readShareURI(line, sourceName, node)) return std::nullopt;
    return node;
}

// Picks a reader by scheme and lets it fill the variant in place. `node` must be fresh, as
// setVariantDefaults expects a variant with no field set. After false it may hold fields of a link
// that failed midway and must not be used.
bool OwnNodeImportParser::readShareURI(std::string_view line, std::string_view sourceName,
                                       OwnNode& node) {
    const auto scheme = text::asciiLowercased(line.substr(0, line.find(':')));
    auto& v = node.variant;
    // Must come before the reader, which overwrites only the fields its protocol has and leaves
    // the defaults in the rest.
    ownnodes::setVariantDefaults(v);
    bool read = false;
    if (scheme == "vmess") {
        read = vmessLink(line, v);
    } else if (scheme == "vless") {
        read = vlessLink(line, v);
    } else if (scheme == "ss") {
        read = shadowsocksLink(line, v);
    } else if (scheme == "trojan" || scheme == "hysteria2" || scheme == "hy2" ||
               scheme == "wireguard" || scheme == "wg") {
        read = extendedLink(line, v);
    } else if (scheme == "ssr") {
        read = shadowsocksRLink(line, v);
    }
    if (!read) return false;
    completeNode(node, nameFromURI(line, sourceName));
    return true;
}

// Reads the raw line, so it works for every scheme, including those whose body is Base64. The name
// starts after the first "#", and later ones belong to it. A bad escape gives displayName an empty
// text along with the fallback.
std::string OwnNodeImportParser::nameFromURI(std::string_view line, std::string_view fallback) {
    const auto hash = line.find('#');
    if (hash == std::string_view::npos) return std::string(fallback);
    const auto decoded = percentDecodedText(line.substr(hash + 1)).value_or(std::string());
    return displayName(decoded, fallback);
}

}  // namespace tavrin
