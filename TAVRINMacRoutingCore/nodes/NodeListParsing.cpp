/*
 * Turns the service's node-list replies into ProxyNode values and joins a paged list into one JSON
 * object. nodesFromResponse reads one reply through flattenNodes, falls back to a flat list,
 * appends private nodes and then settles ids, so that a node left without an identity gets a
 * digest of its server, port and name. ClientNodesPager::take is fed the replies in order: it adds
 * their nodes to the merged list and returns the path of the next page, an empty optional at the
 * end, or an error. Page numbers asked for and ids taken persist between calls.
 */
#include "TAVRINMacRoutingCore/nodes/NodeListParsing.hpp"

#include "TAVRINMacRoutingCore/json/JSONReaders.hpp"
#include "TAVRINMacRoutingCore/localization/AppLanguageLocalization.hpp"
#include "TAVRINMacRoutingCore/localization/UserTexts.hpp"

namespace tavrin {

namespace {

std::string groupName(const boost::json::object& group) {
    return json::text(json::firstPresent(group, {"groupName", "group_name", "name"}));
}

const boost::json::value* nodeList(const boost::json::object& group) {
    return json::firstPresent(group, {"nodes", "items"});
}

boost::json::value* nodeList(boost::json::object& group) {
    return json::firstPresent(group, {"nodes", "items"});
}

std::size_t nodeCount(const boost::json::array& groups) {
    std::size_t count = 0;
    for (const auto& group : groups) count += json::asArray(nodeList(json::asObject(group))).size();
    return count;
}

}  // namespace

std::vector<ProxyNode> flattenNodes(const boost::json::array& groups) {
    return flattenNodes(groups, currentLanguage());
}

std::vector<ProxyNode> flattenNodes(const boost::json::array& groups, std::string_view language) {
    std::vector<ProxyNode> nodes;
    nodes.reserve(nodeCount(groups));
    for (const auto& groupValue : groups) {
        const auto& group = json::asObject(groupValue);
        const std::string name = groupName(group);
        for (const auto& element : json::asArray(nodeList(group))) {
            nodes.push_back(ProxyNode::from(json::asObject(element), name, language));
        }
    }
    return nodes;
}

std::vector<ProxyNode> flattenNodes(boost::json::array&& groups) {
    return flattenNodes(std::move(groups), currentLanguage());
}

// Moves the node objects out instead of copying them, so the caller's array is left with
// moved-from elements.
std::vector<ProxyNode> flattenNodes(boost::json::array&& groups, std::string_view language) {
    std::vector<ProxyNode> nodes;
    nodes.reserve(nodeCount(groups));
    for (auto& groupValue : groups) {
        if (!groupValue.is_object()) continue;
        auto& group = groupValue.get_object();
        const std::string name = groupName(group);
        auto* list = nodeList(group);
        if (list == nullptr || !list->is_array()) continue;
        for (auto& element : list->get_array()) {
            if (element.is_object()) {
                nodes.push_back(ProxyNode::from(std::move(element.get_object()), name, language));
            } else {
                // An element that is not an object still yields a node, which keeps one node per
                // list element as in the const overload.
                nodes.push_back(ProxyNode::from(boost::json::object(), name, language));
            }
        }
    }
    return nodes;
}

// Returns a copy of the first of the three objects that has content: an empty "pagination" does
// not hide a filled "pageInfo". With none, the result is an empty object, so lookups in it simply
// find nothing.
boost::json::object clientNodesPagination(const boost::json::object& reply) {
    for (std::string_view key : {"pagination", "pageInfo", "meta"}) {
        const auto* value = reply.if_contains(key);
        if (value != nullptr && value->is_object() && !value->get_object().empty()) {
            return value->get_object();
        }
    }
    return {};
}

}  // namespace tavrin

#include "TAVRINMacRoutingCore/text/Text.hpp"

#include "TAVRINMacRoutingCore/crypto/Crypto.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <limits>

namespace tavrin {

namespace {

constexpr std::string_view synthesizedIDPrefix = "node-";

bool usableID(const boost::json::value* id) {
    if (id == nullptr || id->is_null()) return false;
    const auto value = json::text(id);
    // The literal text "<null>" counts as no id, like a null or an empty value.
    return !value.empty() && value != "<null>";
}

std::string digestID(const boost::json::object& raw) {
    std::string material =
        json::text(json::firstPresent(raw, {"server", "host", "hostname", "address", "addr"}));
    // The NUL separators keep the fields apart: server "a1" with port "2" and server "a" with port
    // "12" would otherwise hash the same text.
    material += '\0';
    material += json::text(json::firstPresent(raw, {"port", "serverPort", "server_port"}));
    material += '\0';
    material += json::text(raw.if_contains("name"));
    // The first eight bytes of the digest, as sixteen hexadecimal digits.
    return std::string(synthesizedIDPrefix) + crypto::sha256Hex(material).substr(0, 16);
}

// The id a server object lacks: the service left it empty or null, or left it out with no
// usable name to stand in (two nameless nodes would otherwise share the id ""). Such a node
// would be unselectable across a re-fetch, or one of a pair: it gets one made from what
// identifies its endpoint.
std::optional<std::string> missingID(const boost::json::object& raw) {
    const auto* id = json::firstPresent(raw, {"nodeId", "node_id", "id"});
    if (usableID(id)) return std::nullopt;
    if (id == nullptr && usableID(raw.if_contains("name"))) return std::nullopt;  // the name
    return digestID(raw);
}

void settleID(ProxyNode& node) {
    if (auto id = missingID(node.raw)) {
        node.id = std::move(*id);
        // Written into raw as well, because hasSynthesizedID checks it there and the pager passes
        // on raw, not the node. "nodeId" is not part of the digest, so adding it does not change a
        // later recomputation.
        node.raw["nodeId"] = node.id;
    }
}

// The top level wins over the pagination object for the same key, even when the value found there
// does not parse.
const boost::json::value* lookup(const boost::json::object& reply,
                                 const boost::json::object& pagination, std::string_view key) {
    if (const auto* v = reply.if_contains(key)) return v;
    return pagination.if_contains(key);
}

std::optional<std::int64_t> integerFrom(const boost::json::value& v) {
    if (v.is_int64()) return v.get_int64();
    if (v.is_uint64()) {
        if (v.get_uint64() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            return std::nullopt;
        return static_cast<std::int64_t>(v.get_uint64());
    }
    if (v.is_double()) {
        // The fraction is dropped, so 2.9 reads as 2. The bounds stay inside the 64-bit range,
        // which keeps the cast below defined.
        const double d = std::trunc(v.get_double());
        if (!std::isfinite(d) || d < -9.2e18 || d > 9.2e18) return std::nullopt;
        return static_cast<std::int64_t>(d);
    }
    if (v.is_string()) {
        auto s = text::trimWhitespaceAndNewlines(v.get_string());
        // std::from_chars takes no leading plus, so one is removed here: "+12" reads as 12. The
        // next test refuses what that removal would let through or leave behind, such as "+-5" and
        // "++5".
        if (!s.empty() && s.front() == '+') s.remove_prefix(1);
        if (s.empty() || s.front() == '+' ||
            (v.get_string().size() > 0 && s.front() == '-' &&
             text::trimWhitespaceAndNewlines(v.get_string()).front() == '+'))
            return std::nullopt;
        std::int64_t out = 0;
        const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
        // The whole text must be a number that fits: "12a" and "1.5" are refused, not read as 12
        // and 1.
        if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
        return out;
    }
    return std::nullopt;
}

std::optional<bool> flagFrom(const boost::json::value& v) {
    if (v.is_bool()) return v.get_bool();
    if (v.is_number()) return v.to_number<double>() != 0;
    if (v.is_string()) {
        const auto s = text::lowercased(text::trimWhitespaceAndNewlines(v.get_string()));
        if (s == "true" || s == "1" || s == "yes" || s == "on") return true;
        if (s == "false" || s == "0" || s == "no" || s == "off") return false;
    }
    // An unknown word is no answer rather than false, so clientNodesBoolean goes on to its next
    // key.
    return std::nullopt;
}

std::int64_t currentPageOf(const boost::json::object& reply) {
    return clientNodesInteger(reply,
                              {"page", "currentPage", "current_page", "pageIndex", "page_index"});
}
std::int64_t pageSizeOf(const boost::json::object& reply) {
    return clientNodesInteger(reply, {"pageSize", "page_size", "perPage", "per_page", "limit"});
}
std::int64_t nextPageOf(const boost::json::object& reply) {
    return clientNodesInteger(reply, {"nextPage", "next_page"});
}

Error paginationError(std::string_view language) {
    return Error("API", 2, localizedText(language, UserText::nodeListInvalidPagination));
}

Error safetyLimitError(std::string_view language) {
    return Error("API", 3, localizedText(language, UserText::nodeListPaginationTooLong));
}

}  // namespace

std::vector<ProxyNode> nodesFromResponse(const boost::json::object& reply) {
    return nodesFromResponse(reply, currentLanguage());
}

std::vector<ProxyNode> nodesFromResponse(const boost::json::object& reply,
                                         std::string_view language) {
    std::vector<ProxyNode> nodes = flattenNodes(
        json::asArray(json::firstPresent(reply, {"groups", "nodeGroups", "node_groups"})),
        language);
    // The flat list is read only when the groups gave no node; a reply that fills both is not read
    // twice.
    if (nodes.empty()) {
        for (const auto& element : json::asArray(json::firstPresent(reply, {"nodes", "items"}))) {
            nodes.push_back(ProxyNode::from(json::asObject(element), "", language));
        }
    }
    for (const auto& element :
         json::asArray(json::firstPresent(reply, {"privateNodes", "private_nodes"}))) {
        boost::json::object object = json::asObject(element);
        const auto* type = json::firstPresent(object, {"nodeType", "node_type"});
        std::string nodeType = type != nullptr ? json::text(type) : std::string("private_node");
        const bool available =
            json::boolValue(json::firstPresent(object, {"connectable", "available"}));
        object["nodeType"] = nodeType;
        object["available"] = available;
        // Looked up after the two writes above, since inserting into a boost::json::object can
        // move its elements and invalidate pointers taken before. The group is likewise copied out
        // before the object is moved from.
        const auto* region = object.if_contains("region");
        const std::string group = region != nullptr ? json::text(region) : std::string("Private");
        // Each private element must yield one node: take subtracts the size of this array from the
        // node count to get the service's own nodes.
        nodes.push_back(ProxyNode::from(std::move(object), group, language));
    }
    for (auto& node : nodes) settleID(node);
    return nodes;
}

// Applies the same missingID rule to the manifest's raw objects, so a manifest object and a listed
// node with the same server, port and name texts arrive at the same id.
void settleManifestNodeIDs(boost::json::object& manifest) {
    auto* nodes = manifest.if_contains("nodes");
    if (nodes == nullptr || !nodes->is_array()) return;
    for (auto& entry : nodes->get_array()) {
        if (!entry.is_object()) continue;
        if (auto id = missingID(entry.get_object())) entry.get_object()["nodeId"] = std::move(*id);
    }
}

// The prefix alone does not decide, since the service may send an id that begins the same way: raw
// must carry the id and the digest must come out equal. Changing the server, port or name in raw
// afterwards makes this false.
bool hasSynthesizedID(const ProxyNode& node) {
    return node.id.starts_with(synthesizedIDPrefix) &&
           json::text(node.raw.if_contains("nodeId")) == node.id && node.id == digestID(node.raw);
}

std::int64_t clientNodesInteger(const boost::json::object& reply,
                                std::initializer_list<std::string_view> keys) {
    // lookup can return a pointer into this copy, so it has to live as long as the loop.
    const auto pagination = clientNodesPagination(reply);
    for (const auto key : keys) {
        const auto* v = lookup(reply, pagination, key);
        if (v == nullptr) continue;
        // A value that does not parse passes the search on to the next key, while a parsed 0 ends
        // it. Callers cannot tell that 0 from an absent number, and so test for values of at least
        // 1 or above the current page.
        if (auto parsed = integerFrom(*v)) return *parsed;
    }
    return 0;
}

std::optional<bool> clientNodesBoolean(const boost::json::object& reply,
                                       std::initializer_list<std::string_view> keys) {
    const auto pagination = clientNodesPagination(reply);
    for (const auto key : keys) {
        const auto* v = lookup(reply, pagination, key);
        if (v == nullptr) continue;
        if (auto flag = flagFrom(*v)) return *flag;
    }
    return std::nullopt;
}

// One positive sign is enough, and a "hasMore" of false does not stop the test of the total. With
// pages of 50 and a total of 120, page 2 has more (100 < 120) and page 3 has not (150).
bool clientNodesPageHasMore(const boost::json::object& reply, std::int64_t currentPage,
                            std::int64_t pageSize) {
    if (nextPageOf(reply) > currentPage) return true;
    if (clientNodesInteger(
            reply, {"totalPages", "total_pages", "pageCount", "page_count", "pages"}) > currentPage)
        return true;
    if (clientNodesBoolean(reply, {"hasMore", "has_more"}) == true) return true;
    const auto total = clientNodesInteger(reply, {"total", "totalCount", "total_count"});
    if (total < 1 || pageSize < 1) return false;
    // A product beyond the 64-bit range is never below the total.
    std::int64_t product = 0;
    if (__builtin_mul_overflow(currentPage, pageSize, &product)) return false;
    return product < total;
}

ClientNodesPager::ClientNodesPager(std::string language) : language_(std::move(language)) {
    if (language_.empty()) language_ = currentLanguage();
}

Result<std::optional<std::string>> ClientNodesPager::take(const boost::json::object& reply) {
    if (!first_) {
        // Checked before the reply is read, so a page over the limit adds nothing to the merged
        // list. The first reply is not counted.
        if (furtherPages_ >= furtherPageLimit) return safetyLimitError(language_);
        ++furtherPages_;
    }
    const bool firstReply = first_;
    first_ = false;

    auto nodes = nodesFromResponse(reply, language_);
    // The page size a reply implies counts the service's own nodes only: private nodes ride
    // along on the first page and would otherwise make every later page skip nodes.
    const std::size_t serviceNodes =
        nodes.size() -
        json::asArray(json::firstPresent(reply, {"privateNodes", "private_nodes"})).size();
    for (auto& node : nodes) {
        // Made-up ids are left out of the de-duplication: each such node is kept.
        if (!hasSynthesizedID(node) && !taken_.insert(node.id).second) continue;
        auto raw = std::move(node.raw);
        const auto* region = raw.if_contains("region");
        // The merged list has no groups, so a node without a region of its own gets the one it was
        // parsed with; otherwise its group would be lost.
        if (region == nullptr || json::text(region).empty()) raw["region"] = node.region;
        merged_.push_back(std::move(raw));
    }

    const auto pageRead = currentPageOf(reply);
    // A reply that does not state its page is taken to be the one last requested.
    const std::int64_t currentPage = pageRead >= 1 ? pageRead : requestedPage_;
    const auto sizeRead = pageSizeOf(reply);
    if (sizeRead >= 1) {
        pageSize_ = sizeRead;
    } else if (firstReply && currentPage == 1 && serviceNodes > 0) {
        const auto implied = static_cast<std::int64_t>(serviceNodes);
        // The implied size is adopted only if it shows that more pages follow. A first page of 50
        // service nodes with a total of 120 sets 50; with a total of 50 the size stays as it was.
        if (clientNodesPageHasMore(reply, 1, implied)) pageSize_ = implied;
    }
    std::int64_t next = nextPageOf(reply);
    // A next page that is absent (0) or not ahead of the current one is ignored, and the other
    // signs decide whether to go on by one.
    if (next <= currentPage) {
        if (!clientNodesPageHasMore(reply, currentPage, pageSize_))
            return std::optional<std::string>();
        // A page past the largest number cannot be asked for: the list ends there.
        if (currentPage == std::numeric_limits<std::int64_t>::max())
            return std::optional<std::string>();
        next = currentPage + 1;
    }
    // A page number is requested at most once. If the reply to page 2 again calls itself page 1
    // and names 2 as next, the insert fails and the walk ends in an error instead of looping.
    if (!requested_.insert(next).second) return paginationError(language_);
    requestedPage_ = next;
    return std::optional<std::string>("/client/nodes?page=" + std::to_string(next) +
                                      "&page_size=" + std::to_string(pageSize_));
}

// Copies what has been collected so far into the flat "nodes" form, which nodesFromResponse can
// read back.
boost::json::object ClientNodesPager::merged() const {
    return boost::json::object{{"nodes", merged_}};
}

}  // namespace tavrin
