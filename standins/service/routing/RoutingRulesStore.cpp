/*
 * Keeps each user's routing rules, default action and revision in memory behind one mutex. Every
 * change goes through edit, which checks the expected revision, reads the action word, applies the
 * change and raises the revision, all under one lock. Refusals come back as Failure values with an
 * HTTP status, successes as a full snapshot. Domains pass through hostOf both when normalized and
 * when stored, so the two agree on what is valid.
 */
#include "standins/service/routing/RoutingRulesStore.hpp"

#include "standins/service/wire/ServiceWire.hpp"

#include <boost/json/array.hpp>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <functional>

namespace tavrin::standins::service {

namespace {

// The service's own date form.
std::string nowText() {
    return wire::formatDate(std::chrono::system_clock::now());
}

// Changes ASCII letters only ('A' is 65, plus 32 gives 'a'). Other bytes pass unchanged, so
// hostOf's character check still sees and refuses them.
std::string lowered(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) {
        return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
    });
    return out;
}

// "PROXY" or "DIRECT" in any case, as the service's own words "proxy" and "direct".
std::optional<std::string> actionWord(std::string_view action) {
    // Nothing is trimmed: "Proxy" becomes "proxy", but the same word with a space before it is
    // refused.
    const std::string word = lowered(action);
    if (word == "proxy" || word == "direct") return word;
    return std::nullopt;
}

// The service's own reading of a typed domain or address: scheme, credentials, port, path,
// query and fragment dropped, lower-cased, dots at the ends removed; letters, digits, "-" and
// "." only, two labels at least.
std::optional<std::string> hostOf(std::string_view input) {
    // "Shop.Example.com.:443/cart" is cut to "Shop.Example.com.:443", then to "Shop.Example.com.",
    // and ends as "shop.example.com".
    while (!input.empty() && (input.front() == ' ' || input.front() == '\t'))
        input.remove_prefix(1);
    while (!input.empty() && (input.back() == ' ' || input.back() == '\t' || input.back() == '\n' ||
                              input.back() == '\r'))
        input.remove_suffix(1);
    if (const auto scheme = input.find("://"); scheme != std::string_view::npos)
        input.remove_prefix(scheme + 3);
    // Must come before the cuts at "@" and ":", so that either character inside a path or query
    // isn't taken for credentials or a port.
    input = input.substr(0, input.find_first_of("/?#"));
    // Must come before the cut at ":": otherwise "name:word@host" would be reduced to "name". The
    // last "@" counts.
    if (const auto at = input.rfind('@'); at != std::string_view::npos) input.remove_prefix(at + 1);
    input = input.substr(0, input.find(':'));
    std::string host = lowered(input);
    while (!host.empty() && host.front() == '.') host.erase(host.begin());
    while (!host.empty() && host.back() == '.') host.pop_back();
    // An IPv4 address passes as four labels. An IPv6 one was cut at its first colon, has no dot
    // left and is refused here.
    if (host.empty() || host.size() > 253 || host.find('.') == std::string::npos)
        return std::nullopt;
    // Catches an empty label in the middle, as in "a..b"; the loops above removed dots at the ends
    // only.
    if (host.find("..") != std::string::npos) return std::nullopt;
    for (char c : host) {
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.'))
            return std::nullopt;
    }
    return host;
}

}  // namespace

// Creates the account on first use, so even a read for a new user adds one with its default
// values. Call it with mutex_ held, and don't use the reference after the lock is released.
RoutingRulesStore::Account& RoutingRulesStore::account(std::string_view userID) {
    auto found = accounts_.find(userID);
    if (found == accounts_.end()) found = accounts_.emplace(std::string(userID), Account{}).first;
    return found->second;
}

// Takes no lock itself; callers hold mutex_. The result is a separate copy, so it can be returned
// after the lock is gone.
boost::json::object RoutingRulesStore::snapshotOf(const Account& account) {
    boost::json::array rules;
    for (const Rule& rule : account.rules) {
        rules.push_back(boost::json::object{{"id", rule.id},
                                            {"domain", rule.domain},
                                            {"display_domain", rule.displayDomain},
                                            {"action", rule.action},
                                            {"created_at", rule.createdAt},
                                            {"updated_at", rule.updatedAt}});
    }
    return {{"default_action", account.defaultAction},
            {"revision", account.revision},
            {"rules", std::move(rules)}};
}

boost::json::object RoutingRulesStore::snapshot(std::string_view userID) {
    std::lock_guard lock(mutex_);
    return snapshotOf(account(userID));
}

std::int64_t RoutingRulesStore::revision(std::string_view userID) {
    std::lock_guard lock(mutex_);
    return account(userID).revision;
}

boost::json::object RoutingRulesStore::revisionCheck(std::string_view userID,
                                                     std::string_view knownRevision) {
    std::lock_guard lock(mutex_);
    const std::int64_t current = account(userID).revision;
    // At revision 4, "4" gives changed false, while "3", "4x", an empty text or a number too large
    // for 64 bits give true. An unreadable value thus makes the client fetch the rules again.
    std::int64_t known = -1;
    const auto [end, error] =
        std::from_chars(knownRevision.data(), knownRevision.data() + knownRevision.size(), known);
    const bool readable =
        error == std::errc() && end == knownRevision.data() + knownRevision.size();
    return {{"changed", !readable || known != current}, {"revision", current}};
}

// Works on its arguments alone, with no account and no lock.
RoutingRulesStore::Outcome RoutingRulesStore::normalize(std::string_view input, bool registrable) {
    auto host = hostOf(input);
    if (!host) return Failure{422, "ROUTING_DOMAIN_INVALID", "Enter a valid domain"};
    std::string domain = *host;
    if (registrable) {
        // The last two labels stand for the site.
        const auto last = domain.rfind('.');
        const auto before = last == 0 ? std::string::npos : domain.rfind('.', last - 1);
        if (before != std::string::npos) domain = domain.substr(before + 1);
    }
    // exactDomain keeps the full host even when domain was shortened.
    return boost::json::object{
        {"domain", domain}, {"displayDomain", domain}, {"exactDomain", *host}};
}

std::optional<RoutingRulesStore::Failure> RoutingRulesStore::checkRevision(
    const Account& account, std::optional<std::int64_t> expected) {
    // Counted before the comparison, so edits refused for a conflict count too. Callers hold
    // mutex_, which also guards this counter.
    ++editRequests_;
    // Without an expected revision the comparison is skipped and the edit goes ahead.
    if (expected && *expected != account.revision) {
        return Failure{409, "ROUTING_REVISION_CONFLICT", "Routing rules changed elsewhere"};
    }
    return std::nullopt;
}

RoutingRulesStore::Outcome RoutingRulesStore::edit(
    std::string_view userID, std::optional<std::int64_t> expected,
    std::optional<std::string_view> action,
    const std::function<std::optional<Failure>(Account&, const std::string& word)>& change) {
    // Held until the snapshot is made, so no other edit can come between the revision check and
    // the increment.
    std::lock_guard lock(mutex_);
    Account& held = account(userID);
    // The conflict is tested first, so an outdated client gets 409 even if its action or domain is
    // invalid too.
    if (auto refused = checkRevision(held, expected)) return *refused;
    std::string word;
    if (action) {
        const auto read = actionWord(*action);
        if (!read) return Failure{422, "ROUTING_ACTION_INVALID", "Unknown action"};
        word = *read;
    }
    // Nothing is rolled back on refusal, so a change function must do its checks before it alters
    // the account.
    if (auto refused = change(held, word)) return *refused;
    // Raised once per accepted edit, even if the values stay the same. After an edit at revision 4
    // the account is at 5, and a second edit still expecting 4 gets the 409.
    ++held.revision;
    return snapshotOf(held);
}

RoutingRulesStore::Outcome RoutingRulesStore::setDefaultAction(
    std::string_view userID, std::string_view action, std::optional<std::int64_t> expected) {
    return edit(userID, expected, action, [](Account& held, const std::string& word) {
        held.defaultAction = word;
        return std::optional<Failure>();
    });
}

RoutingRulesStore::Outcome RoutingRulesStore::upsertRule(std::string_view userID,
                                                         std::string_view domain,
                                                         std::string_view action,
                                                         std::optional<std::int64_t> expected) {
    return edit(userID, expected, action, [domain](Account& held, const std::string& word) {
        // The full host is stored, not its last two labels: a client that wants the shorter form
        // has to send it.
        const auto host = hostOf(domain);
        if (!host)
            return std::optional<Failure>(
                Failure{422, "ROUTING_DOMAIN_INVALID", "Enter a valid domain"});
        const std::string now = nowText();
        auto existing = std::find_if(held.rules.begin(), held.rules.end(),
                                     [&](const Rule& rule) { return rule.domain == *host; });
        // A known domain keeps its id, position and creation time; just the action and update time
        // change.
        if (existing != held.rules.end()) {
            existing->action = word;
            existing->updatedAt = now;
        } else {
            // lastID isn't lowered by deletion, so the id of a deleted rule isn't given to a new
            // one.
            held.rules.push_back(Rule{++held.lastID, *host, *host, word, now, now});
        }
        return std::optional<Failure>();
    });
}

RoutingRulesStore::Outcome RoutingRulesStore::changeRule(std::string_view userID, std::int64_t id,
                                                         std::string_view action,
                                                         std::optional<std::int64_t> expected) {
    return edit(userID, expected, action, [id](Account& held, const std::string& word) {
        auto found = std::find_if(held.rules.begin(), held.rules.end(),
                                  [id](const Rule& rule) { return rule.id == id; });
        // Refusing here leaves the revision as it was, since edit raises it after a successful
        // change.
        if (found == held.rules.end())
            return std::optional<Failure>(Failure{404, "ROUTING_RULE_NOT_FOUND", "No such rule"});
        found->action = word;
        found->updatedAt = nowText();
        return std::optional<Failure>();
    });
}

RoutingRulesStore::Outcome RoutingRulesStore::deleteRule(std::string_view userID, std::int64_t id,
                                                         std::optional<std::int64_t> expected) {
    // No action is passed, so edit skips the action check and the word it hands over is empty.
    return edit(userID, expected, std::nullopt, [id](Account& held, const std::string&) {
        // erase_if returns how many rules it removed; 0 means the id was unknown, and the rules
        // are unchanged.
        if (std::erase_if(held.rules, [id](const Rule& rule) { return rule.id == id; }) == 0)
            return std::optional<Failure>(Failure{404, "ROUTING_RULE_NOT_FOUND", "No such rule"});
        return std::optional<Failure>();
    });
}

std::int64_t RoutingRulesStore::editRequests() const {
    // The lock is needed for a plain read as well, because edits raise the counter from other
    // requests.
    std::lock_guard lock(mutex_);
    return editRequests_;
}

}  // namespace tavrin::standins::service
