/*
 * Keeps a shop's quotes, orders, wallets and redeem codes in memory and answers requests about
 * them, with settings that tests use to bend the answers. A purchase runs from quote to
 * createOrder, which copies the quoted amounts, and then to pay, which either settles from the
 * wallet or returns a payment URL whose outcome arrives through setOrderStatus. Public methods
 * take the mutex themselves; spelled, ownOrder, publicOrder and payOrder don't, and rely on their
 * caller holding it. Orders store the plain status, and configured spellings are applied only to
 * answers. The paid hook runs after the lock is released.
 */
#include "standins/service/shop/ShopBook.hpp"

#include "TAVRINMacRoutingCore/json/JSONReaders.hpp"
#include "TAVRINMacRoutingCore/text/Text.hpp"

#include <algorithm>

namespace tavrin::standins::service {

namespace {

// if_contains gives a null pointer for an absent key, so what a missing member reads as is left to
// the json readers.
std::int64_t integerOf(const boost::json::object& object, std::string_view key) {
    return json::toInt64Trunc(json::number(object.if_contains(key)));
}

// A refusal carries an empty data object.
ShopBook::Answer refused(unsigned status, std::string code, std::string message) {
    return {status, std::move(code), std::move(message), {}};
}

}  // namespace

void ShopBook::setSwitch(std::string route, RouteSwitch routeSwitch) {
    std::lock_guard lock(mutex_);
    // A second switch for the same route replaces the first.
    switches_[std::move(route)] = std::move(routeSwitch);
}

std::optional<ShopBook::RouteSwitch> ShopBook::takeSwitch(std::string_view route) {
    std::lock_guard lock(mutex_);
    const auto found = switches_.find(route);
    if (found == switches_.end()) return std::nullopt;
    // Copied before the erase, which would leave the iterator dangling. Lookup and erase share one
    // lock, so a once switch goes to a single caller.
    auto taken = found->second;
    if (taken.once) switches_.erase(found);
    return taken;
}

void ShopBook::queueQuoteDelays(std::vector<std::chrono::milliseconds> delays) {
    std::lock_guard lock(mutex_);
    // Replaces whatever was still queued. With 300 and 100 queued, the next calls to
    // takeQuoteDelay get 300, then 100, then 0.
    quoteDelays_.assign(delays.begin(), delays.end());
}

std::chrono::milliseconds ShopBook::takeQuoteDelay() {
    std::lock_guard lock(mutex_);
    if (quoteDelays_.empty()) return std::chrono::milliseconds(0);
    const auto delay = quoteDelays_.front();
    quoteDelays_.pop_front();
    return delay;
}

void ShopBook::setCheckoutBase(std::string base) {
    std::lock_guard lock(mutex_);
    // Read when a payment URL is built, so it has to be set before an external payment is
    // requested.
    checkoutBase_ = std::move(base);
}

void ShopBook::setPaymentURLOverride(std::optional<std::string> url) {
    std::lock_guard lock(mutex_);
    // Passing nullopt goes back to URLs built from the checkout base.
    paymentURLOverride_ = std::move(url);
}

void ShopBook::setStatusSpelling(std::string status, std::string spelling) {
    std::lock_guard lock(mutex_);
    spellings_[std::move(status)] = std::move(spelling);
}

void ShopBook::setCancelAnswer(std::optional<std::string> status) {
    std::lock_guard lock(mutex_);
    // While set, this status is what cancel answers; nullopt restores the normal cancelling.
    cancelAnswer_ = std::move(status);
}

void ShopBook::setWalletBalance(std::string_view userID, std::int64_t cents) {
    std::lock_guard lock(mutex_);
    wallets_[std::string(userID)] = cents;
}

std::int64_t ShopBook::walletBalance(std::string_view userID) const {
    std::lock_guard lock(mutex_);
    const auto found = wallets_.find(userID);
    // An unknown user reads as 0 without an entry being created.
    return found == wallets_.end() ? 0 : found->second;
}

void ShopBook::addRedeemCode(std::string code, std::string planName) {
    std::lock_guard lock(mutex_);
    // Adding a known code again replaces its plan.
    redeemCodes_[std::move(code)] = std::move(planName);
}

// A status without a configured spelling is returned as it is. The caller holds the lock.
std::string ShopBook::spelled(const std::string& status) const {
    const auto found = spellings_.find(status);
    return found == spellings_.end() ? status : found->second;
}

// Another user's order gives nullptr just like a missing one, so callers answer both the same way.
// The pointer is meant for use under the lock the caller already holds.
ShopBook::Order* ShopBook::ownOrder(std::string_view userID, std::int64_t orderID) {
    const auto found = orders_.find(orderID);
    if (found == orders_.end() || found->second.userID != userID) return nullptr;
    return &found->second;
}

const ShopBook::Order* ShopBook::ownOrder(std::string_view userID, std::int64_t orderID) const {
    const auto found = orders_.find(orderID);
    if (found == orders_.end() || found->second.userID != userID) return nullptr;
    return &found->second;
}

boost::json::object ShopBook::publicOrder(const Order& order) const {
    // Works on a copy, so the respelled status never gets into the book, where checks compare
    // against "pending" and "paid".
    auto data = order.data;
    data["status"] = spelled(json::text(order.data.if_contains("status")));
    return data;
}

// Prices a plan for a number of months and records the result under a new quote id for createOrder
// to find. Nothing is taken from the wallet here; the balance only decides how the amount is
// split.
ShopBook::Answer ShopBook::quote(std::string_view userID, const boost::json::object& plans,
                                 const boost::json::object& body) {
    const auto planID = integerOf(body, "planId");
    const auto months = integerOf(body, "months");
    if (months < 1) return refused(422, "SHOP_DURATION_INVALID", "Invalid duration");
    const boost::json::object* plan = nullptr;
    for (const auto& entry : json::asArray(plans.if_contains("plans"))) {
        const auto& candidate = json::asObject(&entry);
        // The loop runs on after a match, so the last plan with a given id wins. The pointer
        // refers into the caller's plans object.
        if (integerOf(candidate, "id") == planID) plan = &candidate;
    }
    if (plan == nullptr) return refused(404, "SHOP_404", "Plan not found");
    std::lock_guard lock(mutex_);
    const auto amount = integerOf(*plan, "price_cents") * months;
    const auto balance = wallets_.contains(userID) ? wallets_.find(userID)->second : 0;
    // The wallet covers as much as it can and the rest is external. At 500 cents for 3 months the
    // amount is 1500; a balance of 400 gives 400 from the wallet and 1100 external, while a
    // balance of 2000 gives 1500 and 0.
    const auto wallet = std::min(balance, amount);
    const auto id = "q-" + std::to_string(++lastQuote_);
    boost::json::object data{{"quoteId", id},
                             {"planId", planID},
                             {"months", months},
                             {"amountCents", amount},
                             {"walletAppliedCents", wallet},
                             {"externalAmountCents", amount - wallet},
                             {"durationDays", integerOf(*plan, "duration_days") * months},
                             {"currency", json::text(plan->if_contains("currency"), "USD")}};
    // The data is copied into the quote before it is moved into the answer.
    quotes_[id] =
        Quote{std::string(userID), planID, months, json::text(plan->if_contains("name")), data};
    return {200, {}, {}, std::move(data)};
}

ShopBook::Answer ShopBook::createOrder(std::string_view userID, const boost::json::object& body) {
    std::lock_guard lock(mutex_);
    const auto quoteID = json::text(body.if_contains("quoteId"));
    const auto found = quotes_.find(quoteID);
    // The quote must belong to this user and match the plan and months sent, so an order can't
    // pair one quote's price with another plan or duration.
    if (found == quotes_.end() || found->second.userID != userID ||
        found->second.planID != integerOf(body, "planId") ||
        found->second.months != integerOf(body, "months")) {
        return refused(422, "SHOP_QUOTE_STALE", "The quote is no longer valid");
    }
    // The same quote again is the same order.
    for (const auto& [id, order] : orders_) {
        // This pass has to come before the pending check, or a repeated request would be refused
        // because of the very order it created. It matches whatever the order's status, so a
        // cancelled order is returned again for its quote.
        if (order.userID == userID && order.quoteID == quoteID)
            return {200, {}, {}, publicOrder(order)};
    }
    for (const auto& [id, order] : orders_) {
        // Compares the stored status, so a configured spelling of "pending" doesn't affect the
        // limit of one pending order per user.
        if (order.userID == userID && json::text(order.data.if_contains("status")) == "pending") {
            return refused(409, "SHOP_PENDING_ORDER_EXISTS", "A pending order already exists");
        }
    }
    // Amounts come from the stored quote and aren't worked out again, so a later change of price
    // or balance doesn't alter the order.
    const auto& quote = found->second.data;
    const auto id = ++lastOrder_;
    Order order;
    order.userID = std::string(userID);
    order.quoteID = quoteID;
    order.planName = found->second.planName;
    // The seconds of createdAt stay between 10 and 59, which keeps them at two digits: id 1 gives
    // 11, id 49 gives 59 and id 50 starts over at 10.
    order.data = {{"id", id},
                  {"status", "pending"},
                  {"planId", found->second.planID},
                  {"planCode", "plan-" + std::to_string(found->second.planID)},
                  {"purchaseMonths", found->second.months},
                  {"amountCents", quote.at("amountCents")},
                  {"walletAppliedCents", quote.at("walletAppliedCents")},
                  {"externalAmountCents", quote.at("externalAmountCents")},
                  {"durationDays", quote.at("durationDays")},
                  {"currency", quote.at("currency")},
                  {"createdAt", "2026-12-28T12:00:" + std::to_string(10 + id % 50) + "Z"},
                  {"paymentExpiresAt", "2026-12-28T13:00:00Z"},
                  {"source", body.contains("source") ? body.at("source") : boost::json::value("")}};
    orders_[id] = order;
    return {200, {}, {}, publicOrder(order)};
}

// Under the book's lock; `paidPlan` is the plan name of an order the wallet settled.
ShopBook::Answer ShopBook::payOrder(std::string_view userID, std::int64_t orderID,
                                    const boost::json::object& body, std::string& paidPlan) {
    // Returns a pointer into the book, so the status written below changes the stored order.
    auto* order = ownOrder(userID, orderID);
    if (order == nullptr) return refused(404, "PAY_ORDER_NOT_FOUND", "Order not found");
    if (json::text(order->data.if_contains("status")) != "pending") {
        return refused(409, "PAY_ORDER_NOT_PENDING", "The order is not pending");
    }
    const auto wallet = integerOf(order->data, "walletAppliedCents");
    const auto external = integerOf(order->data, "externalAmountCents");
    // Creates a zero balance for a user without a wallet. It is a reference, so the subtraction
    // below updates the book.
    auto& balance = wallets_[std::string(userID)];
    // Nothing is left to pay outside, so the order settles here at once.
    if (external < 1) {
        // Checked again because the balance may have changed since the quote: 1500 quoted from the
        // wallet is refused once only 1000 is left, and the order stays pending.
        if (balance < wallet) return refused(409, "PAY_WALLET_LOW", "Wallet balance too low");
        balance -= wallet;
        order->data["status"] = "paid";
        // Tells pay that this call settled the order, so that it can run the hook after unlocking.
        paidPlan = order->planName;
        return {
            200,
            {},
            {},
            {{"status", "paid"}, {"paymentType", "completed"}, {"walletBalanceCents", balance}}};
    }
    (void)body;
    // The order stays pending here; its status changes later, when setOrderStatus is called.
    const auto url = paymentURLOverride_ ? *paymentURLOverride_
                                         : checkoutBase_ + "/checkout/" + std::to_string(orderID);
    return {200,
            {},
            {},
            {{"status", "pending"},
             {"paymentType", "external"},
             {"paymentUrl", url},
             {"walletAppliedCents", wallet},
             {"externalAmountCents", external},
             {"currency", order->data.at("currency")},
             {"paymentExpiresAt", order->data.at("paymentExpiresAt")}}};
}

ShopBook::Answer ShopBook::orderStatus(std::string_view userID, std::int64_t orderID) const {
    std::lock_guard lock(mutex_);
    const auto* order = ownOrder(userID, orderID);
    if (order == nullptr) return refused(404, "SHOP_ORDER_NOT_FOUND", "Order not found");
    return {200, {}, {}, publicOrder(*order)};
}

ShopBook::Answer ShopBook::cancel(std::string_view userID, std::int64_t orderID) {
    std::lock_guard lock(mutex_);
    auto* order = ownOrder(userID, orderID);
    if (order == nullptr) return refused(404, "SHOP_ORDER_NOT_FOUND", "Order not found");
    // The configured answer applies whatever status the order has now.
    if (cancelAnswer_) {
        // A settled answer settles the book too, whatever its spelling.
        const auto settled = text::lowercased(text::trimmed(*cancelAnswer_));
        // " Canceled " is stored as "cancelled" but echoed back exactly as configured. A word
        // outside this list, such as "processing", is echoed and leaves the order as it was.
        if (settled == "cancelled" || settled == "canceled" || settled == "expired" ||
            settled == "paid") {
            order->data["status"] = settled == "canceled" ? "cancelled" : settled;
        }
        return {200, {}, {}, {{"id", orderID}, {"status", *cancelAnswer_}}};
    }
    // Only a pending order changes; a paid or expired one keeps its status, and the answer reports
    // that status rather than a refusal.
    if (json::text(order->data.if_contains("status")) == "pending") {
        order->data["status"] = "cancelled";
    }
    return {200,
            {},
            {},
            {{"id", orderID}, {"status", spelled(json::text(order->data.if_contains("status")))}}};
}

boost::json::object ShopBook::pendingOrder(std::string_view userID) const {
    std::lock_guard lock(mutex_);
    for (const auto& [id, order] : orders_) {
        if (order.userID == userID && json::text(order.data.if_contains("status")) == "pending") {
            return publicOrder(order);
        }
    }
    // An empty object means the user has no pending order.
    return {};
}

boost::json::object ShopBook::orderList(std::string_view userID) const {
    std::lock_guard lock(mutex_);
    boost::json::array items;
    // Walks the orders by falling id, and ids rise as orders are created, so the newest comes
    // first.
    for (auto it = orders_.rbegin(); it != orders_.rend(); ++it) {
        if (it->second.userID == userID) items.push_back(publicOrder(it->second));
    }
    // Counted before items is moved into the result, where its size could no longer be relied on.
    const auto total = static_cast<std::int64_t>(items.size());
    return {{"items", std::move(items)}, {"total", total}};
}

ShopBook::Answer ShopBook::redeem(std::string_view userID, const boost::json::object& body) {
    (void)userID;
    std::lock_guard lock(mutex_);
    const auto code = json::text(body.if_contains("code"));
    const auto found = redeemCodes_.find(code);
    if (found == redeemCodes_.end()) return refused(422, "REDEEM_INVALID", "Invalid redeem code");
    // Copied out because the erase below destroys the entry. Erasing makes a code work once; a
    // second try gets REDEEM_INVALID.
    const auto plan = found->second;
    redeemCodes_.erase(found);
    return {200,
            {},
            {},
            {{"redeemedPlanName", plan},
             {"subscription", boost::json::object{{"planName", plan}, {"status", "active"}}}}};
}

// Sets the status by order id without asking for a user, and answers false when there is no such
// order. What the hook needs is copied out under the lock and used after it.
bool ShopBook::setOrderStatus(std::int64_t orderID, std::string status) {
    PaidHook hook;
    std::string userID;
    std::string planName;
    {
        std::lock_guard lock(mutex_);
        const auto found = orders_.find(orderID);
        if (found == orders_.end()) return false;
        auto& order = found->second;
        // Compared before the new status is written, so only the change to "paid" picks up the
        // hook; setting "paid" again doesn't run it twice.
        if (status == "paid" && json::text(order.data.if_contains("status")) != "paid") {
            hook = paidHook_;
            userID = order.userID;
            planName = order.planName;
        }
        order.data["status"] = std::move(status);
    }
    // Called outside the lock, so a hook that calls back into the book doesn't wait on a mutex its
    // own thread holds. Without a hook, or a change to "paid", it is empty and skipped.
    if (hook) hook(userID, planName);
    return true;
}

void ShopBook::setPaidHook(PaidHook hook) {
    std::lock_guard lock(mutex_);
    paidHook_ = std::move(hook);
}

// Wraps payOrder in the lock and runs the hook afterwards. An external payment or a refusal leaves
// paidPlan empty, so the hook stays silent for them.
ShopBook::Answer ShopBook::pay(std::string_view userID, std::int64_t orderID,
                               const boost::json::object& body) {
    std::string paidPlan;
    PaidHook hook;
    Answer answer;
    {
        std::lock_guard lock(mutex_);
        answer = payOrder(userID, orderID, body, paidPlan);
        hook = paidHook_;
    }
    if (!paidPlan.empty() && hook) hook(std::string(userID), paidPlan);
    return answer;
}

// Gives copies of all users' orders with the stored status, not the configured spelling, and adds
// the quote id that the other answers leave out.
std::vector<boost::json::object> ShopBook::orders() const {
    std::lock_guard lock(mutex_);
    std::vector<boost::json::object> out;
    for (const auto& [id, order] : orders_) {
        auto data = order.data;
        data["quoteId"] = order.quoteID;
        out.push_back(std::move(data));
    }
    return out;
}

}  // namespace tavrin::standins::service
