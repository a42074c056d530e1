#pragma once
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace tavrin::standins::service {

// The account data the stand-in serves after sign-in (dashboard, manifest, nodes, plans,
// profile, subscription, wallet, invites, orders, devices, settings, share links, routing
// rules, live traffic) and the public portal content and ticker, in memory. Every account gets
// plausible documents on first read; a test replaces any of them. Safe from the servers'
// threads and the test's.
class AccountDataStore {
public:
    // How the feed at one path answers, for every account.
    struct FeedSwitch {
        // Held this long before the answer (or the close).
        std::chrono::milliseconds delay{0};
        // Not 0: an error envelope with this status, code and message.
        unsigned failStatus = 0;
        std::string failCode = "SERVER_ERROR";
        std::string failMessage = "Internal error";
        // The connection is closed without an answer after the delay: a lost connection.
        bool dropConnection = false;
    };

    // `path` is the API path without "/api/v1" and without the query ("/me/orders").
    void setFeedSwitch(std::string path, FeedSwitch feedSwitch);
    void clearFeedSwitches();
    // Added to every feed of an account (not to the portal); 0 by default.
    void setEveryFeedDelay(std::chrono::milliseconds delay);
    // The switch in force for a path: its own, else the every-feed delay alone.
    FeedSwitch feedSwitch(std::string_view path, bool accountFeed) const;

    // The ticket the website hand-off answers with: a fresh valid one, or one that is wrong
    // the way a broken service could send it.
    enum class HandoffTicket { valid, short42, long44, padded, nonASCII, missing };
    // "valid", "42", "44", "padded" ("+/=." in it), "non-ascii", "missing"; none for others.
    static std::optional<HandoffTicket> handoffTicketNamed(std::string_view name);
    void setHandoffTicket(HandoffTicket shape);
    HandoffTicket handoffTicket() const;

    // The document of an account feed ("/client/dashboard", "/me/profile", ...). The
    // subscription and the share links are kept apart (below); "/client/dashboard" carries the
    // current subscription under "subscription" unless the test set the dashboard itself.
    boost::json::object document(std::string_view userID, std::string_view email,
                                 std::string_view path);
    void setDocument(std::string_view userID, std::string path, boost::json::object document);
    // The document a test set (or a device rename changed), if any: the device list is the
    // live sessions' otherwise.
    std::optional<boost::json::object> explicitDocument(std::string_view userID,
                                                        std::string_view path);

    boost::json::object subscription(std::string_view userID);
    void setSubscription(std::string_view userID, boost::json::object subscription);
    // Merges `changes` into the subscription (the queued-plan activation, a re-evaluation).
    void updateSubscription(std::string_view userID, const boost::json::object& changes);

    // Share links: {"items": [...], "linkLimit": n} (the limit only when set).
    boost::json::object links(std::string_view userID);
    void setLinkLimit(std::string_view userID, std::int64_t limit);
    // Creates a link from a create body; its id.
    std::int64_t createLink(std::string_view userID, const boost::json::object& body);
    // An update body ("rename", "update", "enable", "disable", "regenerate"); false for an
    // unknown link or action.
    bool changeLink(std::string_view userID, std::int64_t id, const boost::json::object& body);
    bool deleteLink(std::string_view userID, std::int64_t id);

    // The node list an account is served page by page, with its private nodes on the first
    // page; its manifest lists the same nodes. Without one, the three default nodes come on
    // one page.
    struct NodeCatalog {
        boost::json::array nodes;
        boost::json::array privateNodes;
        std::int64_t pageSize = 20;
        // Every page says more follow: a list that never ends.
        bool endless = false;
        // The replies name no page size (the client takes it from the first page).
        bool omitPageSize = false;
    };
    void setNodeCatalog(std::string_view userID, NodeCatalog catalog);
    // The reply to "/client/nodes" with its query ("page=2&page_size=50"); nothing when the
    // account has no catalogue.
    std::optional<boost::json::object> nodePage(std::string_view userID, std::string_view query);

    // Device names sent with PUT "/me/sessions".
    bool renameDevice(std::string_view userID, std::string_view deviceID, std::string name);

    // The public portal: the announcement text and the ticker feed.
    std::string announcement() const;
    void setAnnouncement(std::string text);
    boost::json::object ticker() const;
    void setTicker(boost::json::object ticker);

private:
    struct Account {
        std::optional<NodeCatalog> nodeCatalog;
        std::map<std::string, boost::json::object, std::less<>> documents;
        std::set<std::string, std::less<>> explicitDocuments;
        std::optional<boost::json::object> subscription;
        boost::json::array links;
        std::optional<std::int64_t> linkLimit;
        std::int64_t lastLink = 0;
        std::int64_t linkRevision = 0;
    };

    Account& account(std::string_view userID);
    boost::json::object& subscriptionLocked(Account& account);
    boost::json::object defaultDocument(std::string_view userID, std::string_view email,
                                        std::string_view path, Account& account);

    mutable std::mutex mutex_;
    std::map<std::string, Account, std::less<>> accounts_;
    std::map<std::string, FeedSwitch, std::less<>> switches_;
    std::chrono::milliseconds everyFeedDelay_{0};
    HandoffTicket handoffTicket_ = HandoffTicket::valid;
    std::string announcement_ = "Welcome to the service.";
    boost::json::object ticker_;
};

// The numeric id the service shows for a stand-in user id ("u7" is 7).
std::int64_t numericUserID(std::string_view userID);

}  // namespace tavrin::standins::service
