#pragma once
#include <boost/json/object.hpp>

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavrin::standins::service {

// The shop's order book: quotes, orders with their payment and status, the wallet and redeem
// codes, in memory and safe from the servers' threads and the test's. Plans and their prices
// are the plan list the account data serves.
class ShopBook {
public:
    // How one shop route answers, for every account.
    struct RouteSwitch {
        // Not 0: an error envelope with this status, `apiCode` and `message` instead.
        unsigned status = 0;
        std::string apiCode;
        std::string message = "Shop error";
        // Only the next request fails; later ones are served.
        bool once = false;
        std::chrono::milliseconds delay{0};
        bool dropConnection = false;
    };
    // "quote", "orders", "pay", "status", "cancel", "pending", "list", "redeem".
    void setSwitch(std::string route, RouteSwitch routeSwitch);
    // The switch for this request (a once switch is used up by it), or none.
    std::optional<RouteSwitch> takeSwitch(std::string_view route);
    // Each quote request waits the next delay of this list, then none: answers in another order.
    void queueQuoteDelays(std::vector<std::chrono::milliseconds> delays);
    std::chrono::milliseconds takeQuoteDelay();

    // The checkout page base the pay answer names ("https://127.0.0.1:1234"); the page is
    // "<base>/checkout/<id>". With an override, exactly that text is the payment URL.
    void setCheckoutBase(std::string base);
    void setPaymentURLOverride(std::optional<std::string> url);
    // How a status is spelled in status and cancel answers ("paid" -> " PAID ").
    void setStatusSpelling(std::string status, std::string spelling);
    // The status the next cancel answers with, instead of cancelling ("pending", "paid").
    void setCancelAnswer(std::optional<std::string> status);

    // Told (outside the book's lock) when an order becomes paid, with its account and plan
    // name: the account's subscription follows, as the service's does.
    using PaidHook = std::function<void(const std::string& userID, const std::string& planName)>;
    void setPaidHook(PaidHook hook);

    void setWalletBalance(std::string_view userID, std::int64_t cents);
    std::int64_t walletBalance(std::string_view userID) const;
    void addRedeemCode(std::string code, std::string planName);

    struct Answer {
        unsigned status = 200;
        std::string apiCode;
        std::string message;
        boost::json::object data;
    };
    Answer quote(std::string_view userID, const boost::json::object& plans,
                 const boost::json::object& body);
    Answer createOrder(std::string_view userID, const boost::json::object& body);
    Answer pay(std::string_view userID, std::int64_t orderID, const boost::json::object& body);
    Answer orderStatus(std::string_view userID, std::int64_t orderID) const;
    Answer cancel(std::string_view userID, std::int64_t orderID);
    // The pending order object itself, or {} when there is none.
    boost::json::object pendingOrder(std::string_view userID) const;
    boost::json::object orderList(std::string_view userID) const;
    Answer redeem(std::string_view userID, const boost::json::object& body);

    // The test's hand on the page: sets the order's status ("paid", "failed", "cancelled").
    bool setOrderStatus(std::int64_t orderID, std::string status);
    // Orders ever created, and the quote ids they were made from (one per order).
    std::vector<boost::json::object> orders() const;

private:
    struct Quote {
        std::string userID;
        std::int64_t planID = 0;
        std::int64_t months = 1;
        std::string planName;
        boost::json::object data;
    };
    struct Order {
        std::string userID;
        std::string quoteID;
        std::string planName;
        boost::json::object data;  // includes "status"
    };
    Answer payOrder(std::string_view userID, std::int64_t orderID, const boost::json::object& body,
                    std::string& paidPlan);
    Order* ownOrder(std::string_view userID, std::int64_t orderID);
    const Order* ownOrder(std::string_view userID, std::int64_t orderID) const;
    std::string spelled(const std::string& status) const;
    boost::json::object publicOrder(const Order& order) const;

    mutable std::mutex mutex_;
    PaidHook paidHook_;
    std::map<std::string, RouteSwitch, std::less<>> switches_;
    std::deque<std::chrono::milliseconds> quoteDelays_;
    std::string checkoutBase_ = "https://127.0.0.1";
    std::optional<std::string> paymentURLOverride_;
    std::map<std::string, std::string> spellings_;
    std::optional<std::string> cancelAnswer_;
    std::map<std::string, std::int64_t, std::less<>> wallets_;
    std::map<std::string, std::string> redeemCodes_;  // code -> plan name, while unused
    std::map<std::string, Quote> quotes_;
    std::map<std::int64_t, Order> orders_;
    std::int64_t lastQuote_ = 0;
    std::int64_t lastOrder_ = 100;
};

}  // namespace tavrin::standins::service
