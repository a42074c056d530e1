#pragma once
#include "TAVRINMac/api/APIClient.hpp"
#include "TAVRINMac/model/areas/FeatureArea.hpp"
#include "TAVRINMacRoutingCore/common/Error.hpp"
#include "TAVRINMacRoutingCore/model/PlanItem.hpp"
#include "TAVRINMacRoutingCore/payments/PlanPaymentSessionStore.hpp"

#include <boost/json/object.hpp>

#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tavrin {

// Buying plans, pending orders and redeem codes.
class PaymentsArea : public FeatureArea {
public:
    explicit PaymentsArea(AppModel& model);
    ~PaymentsArea() override;

    // `months` is at least 1, the cents at least 0.
    virtual Task createAndPay(PlanItem plan, std::int64_t months,
                              std::int64_t expectedWalletAppliedCents,
                              std::string paymentMethodCode);
    virtual Task loadPlanCheckoutQuote(PlanItem plan, std::int64_t months);
    virtual Task continuePendingPlanPayment(std::int64_t orderID);
    virtual Task cancelPendingPlanPayment(std::int64_t orderID);
    virtual Task redeemCode(std::string code);

    // The plans the plans page shows; "plan" and "planQuote" look the plan up here.
    virtual std::vector<PlanItem> visiblePlans() const;
    // At launch: drops the oldest form of the pending orders unread and rebuilds the store from
    // the current one, element by element (an unreadable element is skipped).
    virtual void restorePendingPlanPayments();
    // Writes every record (or removes the key when there is none) and flushes; false when the
    // flush failed.
    bool persistPendingPlanPayments();

    // The service's pending order (GET "/shop/orders/pending") merged into the store, then
    // polled.
    void synchronizePendingPlanPayment(const boost::json::object& pending,
                                       const PlanPaymentScope& scope,
                                       const std::vector<PlanItem>& availablePlans);
    // One poll per order, scope and generation; each request takes the current token.
    void startPlanPaymentPolling(std::int64_t orderID, const PlanPaymentScope& scope,
                                 std::uint64_t generation);
    static std::string planPaymentPollingKey(std::int64_t orderID, const PlanPaymentScope& scope,
                                             std::uint64_t generation);
    // Shows the checkout window; the answer is whether it is visible.
    boost::asio::awaitable<bool> presentPlanPayment(PlanPaymentSession session);
    // What ending the account's payment flow forgets here: the window of the order on screen,
    // the live sessions, the running polls.
    void clearRuntimePayments();

    static constexpr std::string_view pendingPlanPaymentsKey = "tavrin.pending_plan_payments.v2";
    static constexpr std::string_view legacyPendingPlanPaymentsKey =
        "tavrin.pending_plan_payments.v1";
    // Between two status requests of one order.
    static constexpr std::chrono::seconds pollInterval{3};

    // The pending orders of every account, as restored and as payments leave them.
    const PlanPaymentSessionStore& planPaymentSessions() const { return planPaymentSessions_; }
    void setPlanPaymentSessions(PlanPaymentSessionStore store) {
        planPaymentSessions_ = std::move(store);
    }
    const std::set<std::string>& paymentPollingKeys() const { return pollingKeys_; }

    // A failure of a payment step that the runner reports (an API error, a "Shop" error).
    struct StepFailure : std::exception {
        explicit StepFailure(Error e) : error(std::move(e)) {}
        const char* what() const noexcept override { return "payment step failed"; }
        Error error;
    };

private:
    struct Purchase;

    boost::asio::awaitable<void> purchaseAttempt(std::shared_ptr<Purchase> purchase);
    boost::asio::awaitable<PendingPlanPaymentRecord> createOrRecoverPlanOrder(
        const PlanItem& plan, std::int64_t months, const PendingPlanPaymentRecord& intent,
        const PlanPaymentScope& scope, std::uint64_t generation, const std::string& deviceID,
        const APIClient& client);
    boost::asio::awaitable<void> creationFailure(std::shared_ptr<Purchase> purchase, Error error);
    boost::asio::awaitable<void> payOrder(std::shared_ptr<Purchase> purchase,
                                          PendingPlanPaymentRecord record);
    boost::asio::awaitable<void> requote(const APIClient& client, const PlanItem& plan,
                                         std::int64_t months, const PlanPaymentScope& scope,
                                         std::uint64_t generation);
    boost::asio::awaitable<void> pollOrderUntilPaid(std::int64_t orderID, PlanPaymentScope scope,
                                                    std::uint64_t generation);
    // The request, then the staleness check whatever its outcome (a stale flow throws
    // CancellationError); a failure is a StepFailure.
    boost::asio::awaitable<boost::json::object> scopedRequest(
        const APIClient& client, std::string path, std::string method,
        std::optional<boost::json::object> body, const PlanPaymentScope& scope,
        std::uint64_t generation);
    // The same with the current token, and one token refresh on a 401 (the poll's requests).
    boost::asio::awaitable<Result<boost::json::object>> currentTokenRequest(
        std::string path, std::string method, std::optional<boost::json::object> body);
    void setQuote(boost::json::object quote, std::int64_t planID, std::int64_t months);
    void clearQuote();
    void requireCurrent(const PlanPaymentScope& scope, std::uint64_t generation) const;
    bool isCurrent(const PlanPaymentScope& scope, std::uint64_t generation) const;
    std::string language() const;
    Error shopError(std::int64_t code, std::string text) const;

    PlanPaymentSessionStore planPaymentSessions_;
    std::set<std::string> pollingKeys_;
    // The newest quote request; an older answer lands nowhere.
    std::uint64_t quoteTicket_ = 0;
    // What the published quote was asked for; a purchase needs a quote of its plan and months.
    std::int64_t quotePlanID_ = 0;
    std::int64_t quoteMonths_ = 0;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace tavrin
