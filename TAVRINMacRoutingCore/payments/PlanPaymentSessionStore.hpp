#pragma once
#include "TAVRINMacRoutingCore/payments/PendingPlanPaymentRecord.hpp"

#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace tavrin {

// What a buy request must do, as the store sees the account's pending order.
struct PlanPaymentAction {
    enum class Kind { resumeCreation, resumeOrder, resume, conflict, createOrder };
    Kind kind = Kind::createOrder;
    std::optional<PendingPlanPaymentRecord> record;  // resumeCreation, resumeOrder, conflict
    std::optional<PlanPaymentSession> session;       // resume

    friend bool operator==(const PlanPaymentAction&, const PlanPaymentAction&) = default;
};

// The book of pending orders: at most one record (an intent or a created order) and one live
// checkout session per account scope, filed under the record's normalised storage key. A plain
// value; the model changes it on its main actor and persists the records after every change.
class PlanPaymentSessionStore {
public:
    PlanPaymentSessionStore() = default;
    // Drops unusable records and keeps one per key (greater order id, then later creation text,
    // then the first).
    explicit PlanPaymentSessionStore(const std::vector<PendingPlanPaymentRecord>& records);

    // Sorted by API scope, user id and account key.
    std::vector<PendingPlanPaymentRecord> recordsForPersistence() const;
    // Sorted by order id.
    std::vector<PlanPaymentSession> activeSessions() const;
    std::optional<PendingPlanPaymentRecord> currentRecord(const PlanPaymentScope& scope) const;
    std::vector<PendingPlanPaymentRecord> pendingRecords(const PlanPaymentScope& scope) const;
    std::optional<PlanPaymentSession> session(const PlanPaymentScope& scope,
                                              std::int64_t orderID) const;
    PlanPaymentAction action(const PlanPaymentScope& scope, std::int64_t planID,
                             std::int64_t months) const;

    std::variant<PendingPlanPaymentRecord, PlanPaymentSessionError> rememberCreationIntent(
        const PlanPaymentScope& scope, std::string_view quoteID, std::int64_t planID,
        std::string_view planCode, std::string_view planName, std::int64_t months,
        std::int64_t durationDays, std::int64_t amountCents, std::string_view currency,
        std::int64_t walletAppliedCents, std::int64_t externalAmountCents);
    PendingPlanPaymentRecord rememberCreatedOrder(
        const PlanPaymentScope& scope, std::string_view quoteID, std::int64_t orderID,
        std::int64_t planID, std::string_view planCode, std::string_view planName,
        std::int64_t months, std::int64_t durationDays, std::int64_t amountCents,
        std::string_view createdAt, std::string_view paymentExpiresAt, std::string_view currency,
        std::int64_t walletAppliedCents, std::int64_t externalAmountCents);
    // Needs an https URL with a host; empty texts and a total below 1 are filled from the
    // scope's record.
    std::variant<PlanPaymentSession, PlanPaymentSessionError> begin(
        const PlanPaymentScope& scope, std::string_view quoteID, std::int64_t orderID,
        std::int64_t planID, std::string_view planCode, std::string_view planName,
        std::int64_t months, std::int64_t amountCents, std::string_view createdAt,
        std::string_view paymentExpiresAt, std::string_view paymentURLString,
        std::string_view currency, std::int64_t walletAppliedCents,
        std::int64_t externalAmountCents);
    // The service's view replaces the scope's entries; an open page stays for the same order.
    void synchronizePending(const std::optional<PendingPlanPaymentRecord>& record,
                            const PlanPaymentScope& scope);
    std::optional<PendingPlanPaymentRecord> finish(const PlanPaymentScope& scope,
                                                   std::int64_t orderID);
    std::optional<PendingPlanPaymentRecord> discard(const PlanPaymentScope& scope,
                                                    std::int64_t planID, std::int64_t months);
    void clearRuntimeSessions() { sessions_.clear(); }
    void removeScope(const PlanPaymentScope& scope);

    // Whether `text` is an https URL with a host (trimmed first).
    static bool isSecurePaymentURL(std::string_view text);

private:
    static std::string keyOf(const PendingPlanPaymentRecord& record);

    std::map<std::string, PendingPlanPaymentRecord> records_;
    std::map<std::string, PlanPaymentSession> sessions_;
};

}  // namespace tavrin
