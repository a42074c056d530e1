/*
 * Keeps each account's pending order in two maps, records and open checkout pages, filed under the
 * same key. An order moves from intent to created order to open page, each step replacing the
 * account's earlier entries, until it is finished or discarded. Reads scan with the scope match
 * instead of looking up the key, since one account can be filed under its user id or its e-mail.
 * Sessions can be cleared while records stay; the action lookup then answers from the record
 * alone.
 */
#include "TAVRINMacRoutingCore/payments/PlanPaymentSessionStore.hpp"

#include "TAVRINMacRoutingCore/text/Text.hpp"

#include <boost/url/parse.hpp>

#include <algorithm>
#include <tuple>

namespace tavrin {

namespace {

// Clamps a requested term the way stored records are clamped, so a request for 0 months matches a
// record of 1.
std::int64_t monthsOf(std::int64_t months) {
    return months < 2 ? 1 : months;
}

}  // namespace

// Uses the normalised scope, so records loaded with raw scope texts land under the same key as
// those built here.
std::string PlanPaymentSessionStore::keyOf(const PendingPlanPaymentRecord& record) {
    return record.normalizedScope().storageKey();
}

bool PlanPaymentSessionStore::isSecurePaymentURL(std::string_view text) {
    const auto parsed = boost::urls::parse_uri(text::trimWhitespaceAndNewlines(text));
    if (!parsed || !parsed->has_scheme()) return false;
    if (text::asciiLowercased(parsed->scheme()) != "https") return false;
    return parsed->has_authority() && !parsed->encoded_host().empty();
}

PlanPaymentSessionStore::PlanPaymentSessionStore(
    const std::vector<PendingPlanPaymentRecord>& records) {
    for (const auto& record : records) {
        // An entry with neither an order id nor a quote id is dropped, as it names no order and no
        // quote to resume from.
        if (record.scope.apiScope.empty() || record.scope.accountKey.empty() || record.planID < 1 ||
            (record.orderID < 1 && record.quoteID.empty())) {
            continue;
        }
        const auto key = keyOf(record);
        auto found = records_.find(key);
        if (found == records_.end()) {
            records_.emplace(key, record);
            continue;
        }
        const auto& kept = found->second;
        // A created order beats an intent, since the intent's id is 0: order 7 replaces it,
        // whichever comes first. With equal ids the creation times are compared as texts, and a
        // full tie keeps the entry already filed.
        if (record.orderID > kept.orderID ||
            (record.orderID == kept.orderID && record.createdAt > kept.createdAt)) {
            found->second = record;
        }
    }
}

std::vector<PendingPlanPaymentRecord> PlanPaymentSessionStore::recordsForPersistence() const {
    std::vector<PendingPlanPaymentRecord> out;
    for (const auto& [key, record] : records_) out.push_back(record);
    // The map runs in text order of its keys, where "u:10" comes before "u:9"; sorting on the
    // scope's fields puts user ids in numeric order.
    std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
        return std::tie(a.scope.apiScope, a.scope.userID, a.scope.accountKey) <
               std::tie(b.scope.apiScope, b.scope.userID, b.scope.accountKey);
    });
    return out;
}

std::vector<PlanPaymentSession> PlanPaymentSessionStore::activeSessions() const {
    std::vector<PlanPaymentSession> out;
    for (const auto& [key, session] : sessions_) out.push_back(session);
    std::stable_sort(out.begin(), out.end(),
                     [](const auto& a, const auto& b) { return a.orderID() < b.orderID(); });
    return out;
}

// A scan, because a key lookup would miss a record filed by e-mail when the caller now knows the
// user id. Only the record's side is normalised by the match, so the caller's scope must already
// be normalised.
std::optional<PendingPlanPaymentRecord> PlanPaymentSessionStore::currentRecord(
    const PlanPaymentScope& scope) const {
    for (const auto& [key, record] : records_) {
        if (record.matches(scope)) return record;
    }
    return std::nullopt;
}

std::vector<PendingPlanPaymentRecord> PlanPaymentSessionStore::pendingRecords(
    const PlanPaymentScope& scope) const {
    if (auto record = currentRecord(scope)) return {*record};
    return {};
}

std::optional<PlanPaymentSession> PlanPaymentSessionStore::session(const PlanPaymentScope& scope,
                                                                   std::int64_t orderID) const {
    for (const auto& [key, session] : sessions_) {
        if (session.record.matches(scope) && session.orderID() == orderID) return session;
    }
    return std::nullopt;
}

// An open page takes precedence over the stored record, and the first session matching the scope
// settles the answer: the same plan and term resumes it, anything else is a conflict carrying that
// session's record.
PlanPaymentAction PlanPaymentSessionStore::action(const PlanPaymentScope& scope,
                                                  std::int64_t planID, std::int64_t months) const {
    const auto m = monthsOf(months);
    using Kind = PlanPaymentAction::Kind;
    for (const auto& [key, session] : sessions_) {
        if (!session.record.matches(scope)) continue;
        if (session.planID() == planID && session.months() == m) {
            return {Kind::resume, std::nullopt, session};
        }
        return {Kind::conflict, session.record, std::nullopt};
    }
    const auto record = currentRecord(scope);
    // The default action is createOrder, so an account with nothing pending is free to buy.
    if (!record) return {};
    if (record->planID != planID || record->months != m) {
        return {Kind::conflict, record, std::nullopt};
    }
    // Order id 0 marks an intent whose order is not yet known to exist, so creation is resumed;
    // from 1 on the order itself is resumed.
    return {record->orderID >= 1 ? Kind::resumeOrder : Kind::resumeCreation, record, std::nullopt};
}

std::variant<PendingPlanPaymentRecord, PlanPaymentSessionError>
PlanPaymentSessionStore::rememberCreationIntent(
    const PlanPaymentScope& scope, std::string_view quoteID, std::int64_t planID,
    std::string_view planCode, std::string_view planName, std::int64_t months,
    std::int64_t durationDays, std::int64_t amountCents, std::string_view currency,
    std::int64_t walletAppliedCents, std::int64_t externalAmountCents) {
    // Repeating the same intent returns the stored record unchanged, so a retry is harmless. A
    // created order is a conflict even for the same plan, term and quote.
    if (auto existing = currentRecord(scope)) {
        const auto wanted = months < 1 ? 1 : months;
        // The stored quote id was trimmed when the record was made, so the given one is trimmed
        // before comparing.
        if (existing->orderID == 0 && existing->planID == planID && existing->months == wanted &&
            existing->quoteID == text::trimmed(quoteID)) {
            return *existing;
        }
        return PlanPaymentSessionError::pendingOrderConflict;
    }
    auto record = PendingPlanPaymentRecord::make(scope, quoteID, 0, planID, planCode, planName,
                                                 months, durationDays, amountCents, "", "",
                                                 currency, walletAppliedCents, externalAmountCents);
    records_[keyOf(record)] = record;
    return record;
}

PendingPlanPaymentRecord PlanPaymentSessionStore::rememberCreatedOrder(
    const PlanPaymentScope& scope, std::string_view quoteID, std::int64_t orderID,
    std::int64_t planID, std::string_view planCode, std::string_view planName, std::int64_t months,
    std::int64_t durationDays, std::int64_t amountCents, std::string_view createdAt,
    std::string_view paymentExpiresAt, std::string_view currency, std::int64_t walletAppliedCents,
    std::int64_t externalAmountCents) {
    auto record = PendingPlanPaymentRecord::make(
        scope, quoteID, orderID, planID, planCode, planName, months, durationDays, amountCents,
        createdAt, paymentExpiresAt, currency, walletAppliedCents, externalAmountCents);
    // The assignment below replaces only an entry with the same key. An intent filed by e-mail
    // would survive next to an order filed by user id, so the whole scope is emptied first, open
    // sessions included.
    removeScope(scope);
    records_[keyOf(record)] = record;
    return record;
}

std::variant<PlanPaymentSession, PlanPaymentSessionError> PlanPaymentSessionStore::begin(
    const PlanPaymentScope& scope, std::string_view quoteID, std::int64_t orderID,
    std::int64_t planID, std::string_view planCode, std::string_view planName, std::int64_t months,
    std::int64_t amountCents, std::string_view createdAt, std::string_view paymentExpiresAt,
    std::string_view paymentURLString, std::string_view currency, std::int64_t walletAppliedCents,
    std::int64_t externalAmountCents) {
    // Checked before anything changes, so a refused URL leaves the account's record and session as
    // they were.
    if (!isSecurePaymentURL(paymentURLString)) return PlanPaymentSessionError::insecurePaymentURL;
    // A copy, taken before the scope is emptied below; the gaps in the arguments are filled from
    // it.
    const auto existing = currentRecord(scope);
    auto fill = [&](std::string_view given, std::string PendingPlanPaymentRecord::*field) {
        if (!given.empty()) return std::string(given);
        return existing ? (*existing).*field : std::string();
    };
    // A total still 0 here is derived when the record is made: wallet 300 and external 700 give
    // 1000 cents.
    const auto amount = amountCents >= 1 ? amountCents : (existing ? existing->amountCents : 0);
    // The duration is not an argument, so it is carried over only from a record of the same order
    // and is otherwise 0.
    const auto duration = existing && existing->orderID == orderID ? existing->durationDays : 0;
    auto record = PendingPlanPaymentRecord::make(
        scope, fill(quoteID, &PendingPlanPaymentRecord::quoteID), orderID, planID,
        fill(planCode, &PendingPlanPaymentRecord::planCode),
        fill(planName, &PendingPlanPaymentRecord::planName), months, duration, amount,
        fill(createdAt, &PendingPlanPaymentRecord::createdAt),
        fill(paymentExpiresAt, &PendingPlanPaymentRecord::paymentExpiresAt), currency,
        walletAppliedCents, externalAmountCents);
    PlanPaymentSession session{record,
                               std::string(text::trimWhitespaceAndNewlines(paymentURLString))};
    removeScope(scope);
    const auto key = keyOf(record);
    records_[key] = record;
    sessions_[key] = session;
    return session;
}

void PlanPaymentSessionStore::synchronizePending(
    const std::optional<PendingPlanPaymentRecord>& record, const PlanPaymentScope& scope) {
    // Copied out before the scope is emptied, since the open page's URL is held nowhere else in
    // the store.
    std::optional<PlanPaymentSession> live;
    for (const auto& [key, session] : sessions_) {
        if (session.record.matches(scope)) {
            live = session;
            break;
        }
    }
    removeScope(scope);
    // With no record, or one of another account, the scope stays empty: its old record and session
    // are gone by now.
    if (!record || !record->matches(scope)) return;
    const auto key = keyOf(*record);
    records_[key] = *record;
    // The session is rebuilt around the new record and keeps its URL. If order 7 was open and the
    // record now names order 8, the page of order 7 is dropped.
    if (live && live->orderID() == record->orderID) {
        sessions_[key] = PlanPaymentSession{*record, live->paymentURL};
    }
}

std::optional<PendingPlanPaymentRecord> PlanPaymentSessionStore::finish(
    const PlanPaymentScope& scope, std::int64_t orderID) {
    auto record = currentRecord(scope);
    // A late result for order 7 leaves the account untouched when its record already names order
    // 8.
    if (!record || record->orderID != orderID) return std::nullopt;
    removeScope(scope);
    return record;
}

// Identified by plan and term rather than by order id, so it also works on an intent. The removed
// record is returned; on a mismatch nothing changes.
std::optional<PendingPlanPaymentRecord> PlanPaymentSessionStore::discard(
    const PlanPaymentScope& scope, std::int64_t planID, std::int64_t months) {
    auto record = currentRecord(scope);
    if (!record || record->planID != planID || record->months != (months < 1 ? 1 : months)) {
        return std::nullopt;
    }
    removeScope(scope);
    return record;
}

// Erases by match from both maps, so entries go whichever key they were filed under and no session
// outlives its record.
void PlanPaymentSessionStore::removeScope(const PlanPaymentScope& scope) {
    std::erase_if(records_, [&](const auto& entry) { return entry.second.matches(scope); });
    std::erase_if(sessions_, [&](const auto& entry) { return entry.second.record.matches(scope); });
}

}  // namespace tavrin
