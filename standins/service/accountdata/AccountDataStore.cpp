/*
 * Holds in memory what the account feeds answer: documents, subscription, nodes and share links
 * for each user, plus feed switches, the handoff ticket shape, the announcement and the ticker,
 * which all users share. An account comes into being the first time its user ID is used, and its
 * documents are made from defaults when first read. One mutex guards all of it: the methods that
 * callers use to read or change state take it, while account, subscriptionLocked and
 * defaultDocument take no lock and rely on the caller holding it. Readers get copies, so an answer
 * does not change after the lock is released.
 */
#include "standins/service/accountdata/AccountDataStore.hpp"

#include "TAVRINMacRoutingCore/json/JSONReaders.hpp"
#include "standins/service/wire/ServiceWire.hpp"

#include <algorithm>
#include <charconv>
#include <utility>

namespace tavrin::standins::service {

namespace {

// Being 64-bit, it keeps products such as 100 * gibibyte (107374182400) from overflowing a 32-bit
// int.
constexpr std::int64_t gibibyte = 1073741824;

std::string dateFromNow(std::chrono::hours offset) {
    return wire::formatDate(std::chrono::system_clock::now() + offset);
}

// Limit, used and remaining agree here (100 = 1 + 99), but nothing recomputes them later: whoever
// changes one through updateSubscription has to pass the others too.
boost::json::object defaultSubscription() {
    return {{"status", "active"},
            {"planId", 1},
            {"planName", "Basic"},
            {"level", 1},
            {"trafficMode", "limited"},
            {"trafficLimitBytes", 100 * gibibyte},
            {"usedBytes", gibibyte},
            {"remainingBytes", 99 * gibibyte},
            {"endAt", dateFromNow(std::chrono::hours(24 * 30))},
            {"allowImportOwnNodes", false},
            {"allowCreatePrivateNodes", false}};
}

// Gives node-1 to node-3 on node1.test to node3.test. The default "/client/nodes" document states
// a total of 3, so a node added here must be counted there as well.
boost::json::array defaultNodes() {
    boost::json::array nodes;
    const char* names[] = {"Tokyo 1", "Singapore 1", "Frankfurt 1"};
    const char* regions[] = {"JP", "SG", "DE"};
    for (int i = 0; i < 3; ++i) {
        nodes.push_back(boost::json::object{{"id", "node-" + std::to_string(i + 1)},
                                            {"name", names[i]},
                                            {"region", regions[i]},
                                            {"server", "node" + std::to_string(i + 1) + ".test"},
                                            {"port", 443},
                                            {"protocol", "vless"}});
    }
    return nodes;
}

}  // namespace

// Reads the first run of digits: "user-42" gives 42, since the dash before it is skipped, and
// "a7b9" gives 7. Without digits the result is 0, and also for a number too large for 64 bits,
// because from_chars then leaves value untouched.
std::int64_t numericUserID(std::string_view userID) {
    std::int64_t value = 0;
    const auto digits = userID.find_first_of("0123456789");
    if (digits == std::string_view::npos) return 0;
    std::from_chars(userID.data() + digits, userID.data() + userID.size(), value);
    return value;
}

void AccountDataStore::setFeedSwitch(std::string path, FeedSwitch feedSwitch) {
    std::lock_guard lock(mutex_);
    switches_[std::move(path)] = std::move(feedSwitch);
}

// Also resets the general delay, but leaves the handoff ticket shape as it was set.
void AccountDataStore::clearFeedSwitches() {
    std::lock_guard lock(mutex_);
    switches_.clear();
    everyFeedDelay_ = std::chrono::milliseconds(0);
}

void AccountDataStore::setEveryFeedDelay(std::chrono::milliseconds delay) {
    std::lock_guard lock(mutex_);
    everyFeedDelay_ = delay;
}

// Matches the exact spelling, case included; an unknown name gives nullopt, so the caller can tell
// it from a valid shape.
std::optional<AccountDataStore::HandoffTicket> AccountDataStore::handoffTicketNamed(
    std::string_view name) {
    if (name == "valid") return HandoffTicket::valid;
    if (name == "42") return HandoffTicket::short42;
    if (name == "44") return HandoffTicket::long44;
    if (name == "padded") return HandoffTicket::padded;
    if (name == "non-ascii") return HandoffTicket::nonASCII;
    if (name == "missing") return HandoffTicket::missing;
    return std::nullopt;
}

void AccountDataStore::setHandoffTicket(HandoffTicket shape) {
    std::lock_guard lock(mutex_);
    handoffTicket_ = shape;
}

AccountDataStore::HandoffTicket AccountDataStore::handoffTicket() const {
    std::lock_guard lock(mutex_);
    return handoffTicket_;
}

// A switch set for this exact path is returned whole, so the general delay is not added to it. The
// general delay reaches a path without its own switch only when the caller says it is an account
// feed.
AccountDataStore::FeedSwitch AccountDataStore::feedSwitch(std::string_view path,
                                                          bool accountFeed) const {
    std::lock_guard lock(mutex_);
    if (const auto found = switches_.find(path); found != switches_.end()) return found->second;
    FeedSwitch plain;
    if (accountFeed) plain.delay = everyFeedDelay_;
    return plain;
}

// Creates a missing account, so even a plain read adds an entry. The reference points into
// accounts_ and may only be used while the caller holds the lock.
AccountDataStore::Account& AccountDataStore::account(std::string_view userID) {
    auto found = accounts_.find(userID);
    if (found == accounts_.end()) found = accounts_.emplace(std::string(userID), Account{}).first;
    return found->second;
}

// The default is stored when first needed rather than built for each read, which keeps its endAt,
// counted from the current time, the same from one answer to the next.
boost::json::object& AccountDataStore::subscriptionLocked(Account& account) {
    if (!account.subscription) account.subscription = defaultSubscription();
    return *account.subscription;
}

// Builds the answer for a path that has no held document. The account is not const because the
// dashboard and the manifest may have to create its subscription first.
boost::json::object AccountDataStore::defaultDocument(std::string_view userID,
                                                      std::string_view email, std::string_view path,
                                                      Account& account) {
    const auto id = numericUserID(userID);
    if (path == "/client/dashboard") {
        return {{"subscription", subscriptionLocked(account)},
                {"user", boost::json::object{{"id", id}, {"email", email}}}};
    }
    if (path == "/client/manifest") {
        const auto& subscription = subscriptionLocked(account);
        boost::json::array nodes = defaultNodes();
        // A catalog replaces the default nodes completely. The manifest then lists its nodes
        // followed by the private ones, all at once and without regard to the page size.
        if (account.nodeCatalog) {
            nodes = account.nodeCatalog->nodes;
            for (const auto& node : account.nodeCatalog->privateNodes) nodes.push_back(node);
        }
        // setSubscription may have stored an object without this key, and at() would throw on it,
        // so a missing key counts as false.
        return {{"manifestVersion", "manifest-1"},
                {"nodes", std::move(nodes)},
                {"subscription", boost::json::object{{"allowImportOwnNodes",
                                                      subscription.contains("allowImportOwnNodes")
                                                          ? subscription.at("allowImportOwnNodes")
                                                          : boost::json::value(false)},
                                                     {"allowCreatePrivateNodes", false}}}};
    }
    // Does not look at the catalog; nodePage answers from that, and returns nullopt when the
    // account has none.
    if (path == "/client/nodes") {
        return {{"items", defaultNodes()},
                {"pagination", boost::json::object{{"page", 1}, {"pageSize", 20}, {"total", 3}}}};
    }
    // Plan 1 has the name, traffic and 30 days of defaultSubscription, whose planId points to it;
    // change the two together.
    if (path == "/shop/plans") {
        return {{"plans", boost::json::array{boost::json::object{{"id", 1},
                                                                 {"name", "Basic"},
                                                                 {"price_cents", 990},
                                                                 {"currency", "USD"},
                                                                 {"traffic_bytes", 100 * gibibyte},
                                                                 {"duration_days", 30}},
                                             boost::json::object{{"id", 2},
                                                                 {"name", "Pro"},
                                                                 {"price_cents", 1990},
                                                                 {"currency", "USD"},
                                                                 {"traffic_bytes", 500 * gibibyte},
                                                                 {"duration_days", 30}}}},
                {"purchaseOptions", boost::json::array{boost::json::object{{"months", 1}},
                                                       boost::json::object{{"months", 12}}}},
                {"paymentMethods",
                 boost::json::array{boost::json::object{{"code", "card"}, {"name", "Card"}}}}};
    }
    if (path == "/me/profile") {
        return {{"id", id}, {"email", email}, {"subscriptionLinkLimit", 0}};
    }
    if (path == "/me/subscription/eligibility") return {{"eligible", true}};
    if (path == "/me/messages") return {{"items", boost::json::array{}}, {"unread", 0}};
    if (path == "/me/sessions") return {{"items", boost::json::array{}}};
    if (path == "/me/wallet") return {{"balanceCents", 0}, {"currency", "USD"}};
    if (path == "/me/invite") {
        return {{"code", "INV-" + std::string(userID)}, {"invitedCount", 0}, {"rewardCents", 0}};
    }
    if (path == "/me/orders") return {{"items", boost::json::array{}}, {"total", 0}};
    if (path == "/shop/orders/pending") return {{"order", nullptr}};
    if (path == "/me/settings") return {{"settings", boost::json::object{{"newsletter", false}}}};
    if (path == "/client/live-traffic") return {{"uploadBytes", 0}, {"downloadBytes", 0}};
    if (path == "/me/routing-rules") {
        return {{"defaultAction", "proxy"}, {"revision", 1}, {"rules", boost::json::array{}}};
    }
    // A path without a default gets an empty object, not an error.
    return {};
}

boost::json::object AccountDataStore::document(std::string_view userID, std::string_view email,
                                               std::string_view path) {
    std::lock_guard lock(mutex_);
    auto& held = account(userID);
    // A held document wins for every path. Once setDocument has stored a dashboard or manifest,
    // that one is returned as it is and no longer follows the subscription or the catalog.
    if (const auto found = held.documents.find(path); found != held.documents.end()) {
        return found->second;
    }
    auto made = defaultDocument(userID, email, path, held);
    // The dashboard follows the subscription; the rest stay as first made.
    if (path != "/client/dashboard" && path != "/client/manifest") {
        // Keeping the copy also keeps the caller's details: a profile made here goes on showing
        // the email of the call that made it.
        held.documents.emplace(std::string(path), made);
    }
    return made;
}

void AccountDataStore::setDocument(std::string_view userID, std::string path,
                                   boost::json::object document) {
    std::lock_guard lock(mutex_);
    auto& held = account(userID);
    // The insert copies path and must come before the next line, which moves it away.
    held.explicitDocuments.insert(path);
    held.documents[std::move(path)] = std::move(document);
}

// Returns only what setDocument stored. A default that document has kept sits in the same map but
// is not in explicitDocuments, so it gives nullopt.
std::optional<boost::json::object> AccountDataStore::explicitDocument(std::string_view userID,
                                                                      std::string_view path) {
    std::lock_guard lock(mutex_);
    auto& held = account(userID);
    if (!held.explicitDocuments.contains(path)) return std::nullopt;
    const auto found = held.documents.find(path);
    if (found == held.documents.end()) return std::nullopt;
    return found->second;
}

void AccountDataStore::setNodeCatalog(std::string_view userID, NodeCatalog catalog) {
    std::lock_guard lock(mutex_);
    account(userID).nodeCatalog = std::move(catalog);
}

namespace {

// Returns the first value of key that is a whole number of at least 1, else the fallback. A bad
// value is passed over and not final: for "page", "page=0&page=3" gives 3 and "page=2x" gives the
// fallback.
std::int64_t queryNumber(std::string_view query, std::string_view key, std::int64_t fallback) {
    std::size_t pos = 0;
    while (pos <= query.size()) {
        // For the last pair find returns npos, which min turns into the query's length; pos then
        // moves past the end and the loop stops.
        const std::size_t end = std::min(query.find('&', pos), query.size());
        const auto pair = query.substr(pos, end - pos);
        // The "=" must follow the key directly, otherwise "page" would also match "page_size=50".
        if (pair.size() > key.size() && pair.substr(0, key.size()) == key &&
            pair[key.size()] == '=') {
            std::int64_t value = 0;
            const auto digits = pair.substr(key.size() + 1);
            const auto [ptr, ec] =
                std::from_chars(digits.data(), digits.data() + digits.size(), value);
            // The ptr check refuses trailing characters, and ec refuses text that is no number or
            // does not fit.
            if (ec == std::errc() && ptr == digits.data() + digits.size() && value >= 1)
                return value;
        }
        pos = end + 1;
    }
    return fallback;
}

}  // namespace

// Cuts one page from the account's catalog. With 45 nodes and a size of 20, page 3 starts at 40
// and holds the last 5; page 4 starts at 60 and is empty.
std::optional<boost::json::object> AccountDataStore::nodePage(std::string_view userID,
                                                              std::string_view query) {
    std::lock_guard lock(mutex_);
    const auto& catalog = account(userID).nodeCatalog;
    if (!catalog) return std::nullopt;
    const std::int64_t page = queryNumber(query, "page", 1);
    const std::int64_t size = queryNumber(query, "page_size", catalog->pageSize);
    const auto total = static_cast<std::int64_t>(catalog->nodes.size());
    boost::json::array items;
    // A page past the end (or one whose offset does not fit) is simply empty.
    std::int64_t start = 0;
    // The builtin returns true when the product does not fit, and items then stays empty. page is
    // at least 1, so the first factor is never negative.
    if (!__builtin_mul_overflow(page - 1, size, &start)) {
        // Comparing i - start with size avoids the sum start + size, which could overflow for a
        // huge page_size.
        for (std::int64_t i = start; i < total && i - start < size; ++i) {
            items.push_back(catalog->nodes[static_cast<std::size_t>(i)]);
        }
    }
    // An endless catalog reports a total that moves ahead with the page: 45 nodes at size 20 give
    // 105 on page 3, so a client that trusts the total keeps asking.
    boost::json::object pagination{{"page", page},
                                   {"total", catalog->endless ? total + page * size : total}};
    // Only the field is left out; the page is still cut to this size.
    if (!catalog->omitPageSize) pagination["pageSize"] = size;
    if (catalog->endless) pagination["hasMore"] = true;
    boost::json::object reply{{"items", std::move(items)}, {"pagination", std::move(pagination)}};
    // Private nodes come with the first page only, so a client that joins the pages gets them
    // once. They are not part of total.
    if (page == 1 && !catalog->privateNodes.empty()) reply["privateNodes"] = catalog->privateNodes;
    return reply;
}

boost::json::object AccountDataStore::subscription(std::string_view userID) {
    std::lock_guard lock(mutex_);
    return subscriptionLocked(account(userID));
}

// Replaces the whole object; keys missing from the new one are not filled in from the defaults.
void AccountDataStore::setSubscription(std::string_view userID, boost::json::object subscription) {
    std::lock_guard lock(mutex_);
    account(userID).subscription = std::move(subscription);
}

// Merges at the top level only: a nested object is replaced as a whole, and a null value is
// stored, not taken as a removal.
void AccountDataStore::updateSubscription(std::string_view userID,
                                          const boost::json::object& changes) {
    std::lock_guard lock(mutex_);
    auto& subscription = subscriptionLocked(account(userID));
    for (const auto& [key, value] : changes) subscription[key] = value;
}

boost::json::object AccountDataStore::links(std::string_view userID) {
    std::lock_guard lock(mutex_);
    auto& held = account(userID);
    boost::json::object reply{{"items", held.links}};
    // Without a call to setLinkLimit the field is absent, which a client can tell from a limit of
    // 0.
    if (held.linkLimit) reply["linkLimit"] = *held.linkLimit;
    return reply;
}

void AccountDataStore::setLinkLimit(std::string_view userID, std::int64_t limit) {
    std::lock_guard lock(mutex_);
    account(userID).linkLimit = limit;
}

std::int64_t AccountDataStore::createLink(std::string_view userID,
                                          const boost::json::object& body) {
    std::lock_guard lock(mutex_);
    auto& held = account(userID);
    // The counter only goes up, so the ID of a deleted link is not given out again.
    const auto id = ++held.lastLink;
    const auto unit = json::text(body.if_contains("durationUnit"));
    const auto value = static_cast<std::int64_t>(json::number(body.if_contains("durationValue")));
    // Everything is brought to minutes: 2 with "day" gives 2880, 3 with "hour" gives 180, and with
    // any other unit the value is taken as minutes.
    const std::int64_t minutes = unit == "day" ? value * 1440 : unit == "hour" ? value * 60 : value;
    const auto trafficUnit = json::text(body.if_contains("trafficUnit"));
    const auto trafficValue =
        static_cast<std::int64_t>(json::number(body.if_contains("trafficValue")));
    // "GB" is counted in binary: 5 GB become 5368709120 bytes. Any other unit multiplies by
    // 1048576.
    const std::int64_t bytes = trafficValue * (trafficUnit == "GB" ? gibibyte : 1048576);
    const auto now = std::chrono::system_clock::now();
    // Both dates come from the same now, so they lie exactly the duration apart. The URL ends in
    // user ID, link ID and a revision counted over all links of the account.
    held.links.push_back(boost::json::object{
        {"id", id},
        {"remark", json::text(body.if_contains("remark"))},
        {"status", "active"},
        {"url", "https://sub.tavrin-a.test/s/" + std::string(userID) + "-" + std::to_string(id) +
                    "-r" + std::to_string(++held.linkRevision)},
        {"startAt", wire::formatDate(now)},
        {"endAt", wire::formatDate(now + std::chrono::minutes(minutes))},
        {"trafficLimitBytes", bytes}});
    return id;
}

// False means that no link has this ID or that the action is unknown; in both cases nothing has
// been changed.
bool AccountDataStore::changeLink(std::string_view userID, std::int64_t id,
                                  const boost::json::object& body) {
    std::lock_guard lock(mutex_);
    auto& held = account(userID);
    for (auto& entry : held.links) {
        auto& link = entry.as_object();
        if (static_cast<std::int64_t>(json::number(link.if_contains("id"))) != id) continue;
        const auto action = json::text(body.if_contains("action"));
        // Both actions set the remark; only "update" goes on to the end date and the traffic
        // limit.
        if (action == "rename" || action == "update") {
            link["remark"] = json::text(body.if_contains("remark"));
            if (action == "update") {
                const auto start = wire::parseDate(json::text(link.if_contains("startAt")));
                const auto minutes =
                    static_cast<std::int64_t>(json::number(body.if_contains("durationValue")));
                // The end is counted from the link's stored start, not from now: a start of 10:00
                // and a value of 90 give 11:30. If the start cannot be parsed, endAt stays as it
                // is.
                if (start) {
                    link["endAt"] = wire::formatDate(*start + std::chrono::minutes(minutes));
                }
                const auto unit = json::text(body.if_contains("trafficUnit"));
                const auto value =
                    static_cast<std::int64_t>(json::number(body.if_contains("trafficValue")));
                link["trafficLimitBytes"] = value * (unit == "GB" ? gibibyte : 1048576);
            }
        } else if (action == "enable") {
            link["status"] = "active";
        } else if (action == "disable") {
            link["status"] = "disabled";
        } else if (action == "regenerate") {
            // The raised revision is what makes the new URL differ from the former one; the link
            // keeps its ID, dates and limit.
            link["url"] = "https://sub.tavrin-a.test/s/" + std::string(userID) + "-" +
                          std::to_string(id) + "-r" + std::to_string(++held.linkRevision);
        } else {
            return false;
        }
        return true;
    }
    return false;
}

bool AccountDataStore::deleteLink(std::string_view userID, std::int64_t id) {
    std::lock_guard lock(mutex_);
    auto& links = account(userID).links;
    for (auto it = links.begin(); it != links.end(); ++it) {
        if (static_cast<std::int64_t>(json::number(it->as_object().if_contains("id"))) == id) {
            // Erasing invalidates the iterator, so the loop must be left at once.
            links.erase(it);
            return true;
        }
    }
    return false;
}

// Edits the held sessions document in place, so the next read of "/me/sessions" shows the new
// name. It always ends in a rename or a new entry and therefore returns true.
bool AccountDataStore::renameDevice(std::string_view userID, std::string_view deviceID,
                                    std::string name) {
    std::lock_guard lock(mutex_);
    auto& documents = account(userID).documents;
    // Creates an empty document if the sessions were never read or set; document then finds this
    // one and does not build the default.
    auto& sessions = documents["/me/sessions"];
    auto& items = sessions["items"];
    // A missing "items" shows up as null and becomes an array here; as_array below would throw on
    // anything else.
    if (!items.is_array()) items = boost::json::array{};
    // The entry of that device, else the session marked current (the caller's own).
    boost::json::object* current = nullptr;
    for (auto& entry : items.as_array()) {
        if (!entry.is_object()) continue;
        auto& session = entry.as_object();
        if (json::text(session.if_contains("device_id")) == deviceID) {
            session["device_name"] = name;
            return true;
        }
        // Only the first current session is remembered, and the loop goes on, because an exact
        // device match further down takes precedence.
        if (current == nullptr && json::boolValue(session.if_contains("is_current"))) {
            current = &session;
        }
    }
    // The pointer is still valid, since nothing has been added to the array since it was taken.
    // Only the name changes; the session keeps its device_id.
    if (current != nullptr) {
        (*current)["device_name"] = name;
        return true;
    }
    // Reached only when no session matches or is current, so the new entry does not become a
    // second current one. Its ID is the size before the insertion plus one: after two entries it
    // gets 3.
    items.as_array().push_back(
        boost::json::object{{"id", static_cast<std::int64_t>(items.as_array().size() + 1)},
                            {"device_id", deviceID},
                            {"device_name", name},
                            {"is_current", true}});
    return true;
}

// Takes no user ID: all accounts see the same text.
std::string AccountDataStore::announcement() const {
    std::lock_guard lock(mutex_);
    return announcement_;
}

void AccountDataStore::setAnnouncement(std::string text) {
    std::lock_guard lock(mutex_);
    announcement_ = std::move(text);
}

boost::json::object AccountDataStore::ticker() const {
    std::lock_guard lock(mutex_);
    return ticker_;
}

void AccountDataStore::setTicker(boost::json::object ticker) {
    std::lock_guard lock(mutex_);
    ticker_ = std::move(ticker);
}

}  // namespace tavrin::standins::service
