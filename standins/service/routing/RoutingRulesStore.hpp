#pragma once
#include <boost/json/object.hpp>

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tavrin::standins::service {

// Each account's domain routing rules and default action, numbered by revision as the service
// numbers them. Every change raises the revision by one. Safe from the servers' threads and the
// test's; a test's own calls stand for edits made on another device.
class RoutingRulesStore {
public:
    struct Failure {
        unsigned status;
        std::string code;
        std::string message;
    };
    using Outcome = std::variant<boost::json::object, Failure>;

    // The account's routing as the service answers it: "default_action", "revision", "rules"
    // with "id", "domain", "display_domain", "action", "created_at", "updated_at".
    boost::json::object snapshot(std::string_view userID);
    std::int64_t revision(std::string_view userID);
    // {"changed": known != revision, "revision"}.
    boost::json::object revisionCheck(std::string_view userID, std::string_view knownRevision);
    // {"domain", "displayDomain", "exactDomain"} of typed text, or 422 "ROUTING_DOMAIN_INVALID".
    static Outcome normalize(std::string_view input, bool registrable);

    // The edits; `expectedRevision` none skips the check (another device's edit). A stale one
    // is 409 "ROUTING_REVISION_CONFLICT".
    Outcome setDefaultAction(std::string_view userID, std::string_view action,
                             std::optional<std::int64_t> expectedRevision);
    Outcome upsertRule(std::string_view userID, std::string_view domain, std::string_view action,
                       std::optional<std::int64_t> expectedRevision);
    Outcome changeRule(std::string_view userID, std::int64_t id, std::string_view action,
                       std::optional<std::int64_t> expectedRevision);
    Outcome deleteRule(std::string_view userID, std::int64_t id,
                       std::optional<std::int64_t> expectedRevision);

    // How many edits reached the store (successful or not), for tests that check none was sent.
    std::int64_t editRequests() const;

private:
    struct Rule {
        std::int64_t id = 0;
        std::string domain;
        std::string displayDomain;
        std::string action;
        std::string createdAt;
        std::string updatedAt;
    };
    struct Account {
        std::int64_t revision = 1;
        std::string defaultAction = "proxy";
        std::vector<Rule> rules;
        std::int64_t lastID = 0;
    };

    Account& account(std::string_view userID);
    static boost::json::object snapshotOf(const Account& account);
    std::optional<Failure> checkRevision(const Account& account,
                                         std::optional<std::int64_t> expected);
    // One edit under the lock: the revision check, the action read (when given), `change`, and
    // the revision raised unless `change` refused.
    Outcome edit(
        std::string_view userID, std::optional<std::int64_t> expected,
        std::optional<std::string_view> action,
        const std::function<std::optional<Failure>(Account&, const std::string& word)>& change);

    mutable std::mutex mutex_;
    std::map<std::string, Account, std::less<>> accounts_;
    std::int64_t editRequests_ = 0;
};

}  // namespace tavrin::standins::service
