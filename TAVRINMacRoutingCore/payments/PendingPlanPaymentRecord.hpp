#pragma once
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tavrin {

// The account a payment flow or a pending order belongs to.
struct PlanPaymentScope {
    std::string apiScope;     // normalizeAPIBase of the API base
    std::int64_t userID = 0;  // 0 when unknown
    std::string accountKey;   // normalizeAccountKey of the e-mail

    PlanPaymentScope() = default;
    // Stored as given: the record side of a match and the loader use it on raw values.
    PlanPaymentScope(std::string scope, std::int64_t user, std::string key)
        : apiScope(std::move(scope)), userID(user), accountKey(std::move(key)) {}
    // The scope of an account: the base normalised, a user id below 1 taken as 0, the e-mail
    // trimmed and lower-cased.
    static PlanPaymentScope make(std::string_view apiBase, std::int64_t userID,
                                 std::string_view email);

    // Lower-case scheme and host, no query, fragment or outer "/"; a text that is not an
    // absolute URL with a host comes back trimmed of blanks and "/" only.
    static std::string normalizeAPIBase(std::string_view base);
    static std::string normalizeAccountKey(std::string_view email);

    // Same API scope, and the same user id when both are known, else the same account key.
    bool matches(const PlanPaymentScope& other) const;
    // apiScope "|" then "u:<id>" or "e:<accountKey>".
    std::string storageKey() const;

    friend bool operator==(const PlanPaymentScope&, const PlanPaymentScope&) = default;
};

// One pending order of an account, or the intent to create one (order id 0), as kept across
// restarts.
struct PendingPlanPaymentRecord {
    PlanPaymentScope scope;
    std::string quoteID;
    std::int64_t orderID = 0;
    std::int64_t planID = 0;
    std::string planCode;
    std::string planName;
    std::int64_t months = 1;
    std::int64_t durationDays = 0;
    std::int64_t amountCents = 0;
    std::string createdAt;
    std::string paymentExpiresAt;
    std::string currency;
    std::int64_t walletAppliedCents = 0;
    std::int64_t externalAmountCents = 0;

    // A record through the record normalisation: texts trimmed, currency upper-cased, counts
    // below 1 as 0, months at least 1, a missing total as wallet plus external part.
    static PendingPlanPaymentRecord make(PlanPaymentScope scope, std::string_view quoteID,
                                         std::int64_t orderID, std::int64_t planID,
                                         std::string_view planCode, std::string_view planName,
                                         std::int64_t months, std::int64_t durationDays,
                                         std::int64_t amountCents, std::string_view createdAt,
                                         std::string_view paymentExpiresAt,
                                         std::string_view currency, std::int64_t walletAppliedCents,
                                         std::int64_t externalAmountCents);

    // The record's own scope normalised, matched against `scope` as given.
    bool matches(const PlanPaymentScope& other) const;
    PlanPaymentScope normalizedScope() const;

    // The stored form: exactly the sixteen camel-case keys.
    boost::json::object toJSON() const;
    // Every key optional; none when a present key has the wrong JSON type.
    static std::optional<PendingPlanPaymentRecord> fromJSON(const boost::json::value& value);

    friend bool operator==(const PendingPlanPaymentRecord&,
                           const PendingPlanPaymentRecord&) = default;
};

// A pending order whose checkout page is open.
struct PlanPaymentSession {
    PendingPlanPaymentRecord record;
    std::string paymentURL;

    std::int64_t orderID() const { return record.orderID; }
    std::int64_t planID() const { return record.planID; }
    std::int64_t months() const { return record.months; }
    std::int64_t externalAmountCents() const { return record.externalAmountCents; }
    const std::string& currency() const { return record.currency; }

    friend bool operator==(const PlanPaymentSession&, const PlanPaymentSession&) = default;
};

// The two refusals of the session store.
enum class PlanPaymentSessionError { insecurePaymentURL, pendingOrderConflict };

// Cents added without leaving the 64-bit range.
std::int64_t saturatingAdd(std::int64_t a, std::int64_t b);

}  // namespace tavrin
