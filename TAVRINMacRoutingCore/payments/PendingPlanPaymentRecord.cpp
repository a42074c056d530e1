/*
 * Builds, compares and stores the record of a plan payment that is still open, together with the
 * scope saying which API and account it belongs to. Both ways into a record, from plain values and
 * from JSON, apply the same lower limits to its numbers, so later code need not handle negative
 * amounts or zero months. Scopes are brought to a normal form before they are compared, so that
 * spelling differences in the address or e-mail do not separate a payment from its account.
 */
#include "TAVRINMacRoutingCore/payments/PendingPlanPaymentRecord.hpp"

#include "TAVRINMacRoutingCore/text/Text.hpp"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include <cmath>
#include <limits>

namespace tavrin {

namespace {

// Returns a view into the argument, which must outlive it; text made of slashes alone becomes
// empty.
std::string_view trimSlashes(std::string_view text) {
    while (!text.empty() && text.front() == '/') text.remove_prefix(1);
    while (!text.empty() && text.back() == '/') text.remove_suffix(1);
    return text;
}

// A JSON integer that fits, or a whole double within range; anything else is a wrong type.
std::optional<std::int64_t> integerOf(const boost::json::value& value) {
    if (value.is_int64()) return value.as_int64();
    if (value.is_uint64()) {
        if (value.as_uint64() >
            static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            return std::nullopt;
        return static_cast<std::int64_t>(value.as_uint64());
    }
    // 3.0 gives 3, while 3.5 gives nothing. The bound 9.2e18 lies just under 2^63, about 9.223e18,
    // beyond which the cast would be undefined.
    if (value.is_double()) {
        const double number = value.as_double();
        if (!std::isfinite(number) || number != std::trunc(number) || number < -9.2e18 ||
            number > 9.2e18)
            return std::nullopt;
        return static_cast<std::int64_t>(number);
    }
    return std::nullopt;
}

}  // namespace

std::int64_t saturatingAdd(std::int64_t a, std::int64_t b) {
    std::int64_t sum = 0;
    if (__builtin_add_overflow(a, b, &sum)) {
        // Overflow needs two operands of the same sign, so the sign of `b` alone tells which end
        // was passed.
        return b > 0 ? std::numeric_limits<std::int64_t>::max()
                     : std::numeric_limits<std::int64_t>::min();
    }
    return sum;
}

// Lower-cases scheme and host, drops query and fragment, and trims slashes around the path, whose
// case is kept. Text that is not a URL with a host is returned merely trimmed, so it can still be
// compared as it stands.
std::string PlanPaymentScope::normalizeAPIBase(std::string_view base) {
    const std::string trimmedText(trimSlashes(text::trimWhitespaceAndNewlines(base)));
    auto parsed = boost::urls::parse_uri(trimmedText);
    if (!parsed || !parsed->has_authority() || parsed->encoded_host().empty()) return trimmedText;
    boost::urls::url url(*parsed);
    const auto scheme = text::asciiLowercased(url.scheme());
    // The encoded form keeps escapes and IPv6 brackets, as set_encoded_host expects them.
    const auto host = text::asciiLowercased(url.encoded_host());
    if (scheme.empty() || host.empty()) return trimmedText;
    // The setters throw on parts they do not accept; the trimmed input then serves as the scope.
    try {
        url.set_scheme(scheme);
        url.set_encoded_host(host);
        url.remove_query();
        url.remove_fragment();
        // Copied first, because encoded_path points into the buffer that set_encoded_path
        // rewrites. "//v1/" becomes "/v1", and a lone "/" becomes nothing.
        const std::string path(trimSlashes(url.encoded_path()));
        url.set_encoded_path(path.empty() ? std::string() : "/" + path);
    } catch (const std::exception&) {
        return trimmedText;
    }
    return std::string(trimSlashes(url.buffer()));
}

std::string PlanPaymentScope::normalizeAccountKey(std::string_view email) {
    return text::lowercased(text::trimWhitespaceAndNewlines(email));
}

// A user ID of 0 means that none is known; negative ones are folded into it.
PlanPaymentScope PlanPaymentScope::make(std::string_view apiBase, std::int64_t userID,
                                        std::string_view email) {
    return PlanPaymentScope(normalizeAPIBase(apiBase), userID > 0 ? userID : 0,
                            normalizeAccountKey(email));
}

// User IDs decide when both sides have one, otherwise the account keys do. With equal keys, ID 7
// matches a scope without an ID, and so does ID 8, yet 7 and 8 do not match each other: this is no
// equivalence to group or index scopes by.
bool PlanPaymentScope::matches(const PlanPaymentScope& other) const {
    if (apiScope != other.apiScope) return false;
    if (userID >= 1 && other.userID >= 1) return userID == other.userID;
    return accountKey == other.accountKey;
}

// The "u:" and "e:" marks keep an account key made of digits apart from a user ID. Scopes that
// match can still have different keys, when only one of them knows its user ID.
std::string PlanPaymentScope::storageKey() const {
    if (userID >= 1) return apiScope + "|u:" + std::to_string(userID);
    return apiScope + "|e:" + accountKey;
}

// Trims the texts and raises numbers below their minimum: 1 for months, 0 for the other limited
// ones. `planID` is stored as given, and so is the scope, which is normalized only when compared.
PendingPlanPaymentRecord PendingPlanPaymentRecord::make(
    PlanPaymentScope scope, std::string_view quoteID, std::int64_t orderID, std::int64_t planID,
    std::string_view planCode, std::string_view planName, std::int64_t months,
    std::int64_t durationDays, std::int64_t amountCents, std::string_view createdAt,
    std::string_view paymentExpiresAt, std::string_view currency, std::int64_t walletAppliedCents,
    std::int64_t externalAmountCents) {
    PendingPlanPaymentRecord record;
    record.scope = std::move(scope);
    record.quoteID = text::trimmed(quoteID);
    record.orderID = orderID < 1 ? 0 : orderID;
    record.planID = planID;
    record.planCode = text::trimmed(planCode);
    record.planName = text::trimmed(planName);
    record.months = months < 2 ? 1 : months;
    record.durationDays = durationDays < 1 ? 0 : durationDays;
    record.createdAt = text::trimmed(createdAt);
    record.paymentExpiresAt = text::trimmed(paymentExpiresAt);
    record.currency = text::uppercased(text::trimWhitespaceAndNewlines(currency));
    record.walletAppliedCents = walletAppliedCents < 1 ? 0 : walletAppliedCents;
    record.externalAmountCents = externalAmountCents < 1 ? 0 : externalAmountCents;
    // Needs the two partial amounts set above. Without a total, 300 from the wallet and 700
    // external give 1000.
    record.amountCents = amountCents < 1
                             ? saturatingAdd(record.walletAppliedCents, record.externalAmountCents)
                             : amountCents;
    return record;
}

// Normalizes again because the public fields, or a stored record read by fromJSON, may hold an API
// address in raw form.
PlanPaymentScope PendingPlanPaymentRecord::normalizedScope() const {
    return PlanPaymentScope(PlanPaymentScope::normalizeAPIBase(scope.apiScope),
                            scope.userID < 1 ? 0 : scope.userID,
                            PlanPaymentScope::normalizeAccountKey(scope.accountKey));
}

// Only this record's side is normalized; `other` should come from PlanPaymentScope::make.
bool PendingPlanPaymentRecord::matches(const PlanPaymentScope& other) const {
    return normalizedScope().matches(other);
}

// Writes every field as it stands. The keys must stay the same as those fromJSON reads, where a
// renamed one would silently count as missing.
boost::json::object PendingPlanPaymentRecord::toJSON() const {
    return boost::json::object{
        {"apiScope", scope.apiScope},
        {"userID", scope.userID},
        {"accountKey", scope.accountKey},
        {"quoteID", quoteID},
        {"orderID", orderID},
        {"planID", planID},
        {"planCode", planCode},
        {"planName", planName},
        {"months", months},
        {"durationDays", durationDays},
        {"amountCents", amountCents},
        {"createdAt", createdAt},
        {"paymentExpiresAt", paymentExpiresAt},
        {"currency", currency},
        {"walletAppliedCents", walletAppliedCents},
        {"externalAmountCents", externalAmountCents},
    };
}

// Missing and null fields get defaults, but a single field of the wrong type refuses the whole
// record.
std::optional<PendingPlanPaymentRecord> PendingPlanPaymentRecord::fromJSON(
    const boost::json::value& value) {
    if (!value.is_object()) return std::nullopt;
    const auto& object = value.as_object();
    // The readers below return nothing for a missing field and for a wrong type alike, and
    // value_or hides both; this flag keeps the difference until the end.
    bool wrongType = false;
    auto present = [&](std::string_view key) -> const boost::json::value* {
        const auto* found = object.if_contains(key);
        return found == nullptr || found->is_null() ? nullptr : found;
    };
    auto string = [&](std::string_view key) -> std::optional<std::string> {
        const auto* found = present(key);
        if (found == nullptr) return std::nullopt;
        if (!found->is_string()) {
            wrongType = true;
            return std::nullopt;
        }
        return std::string(found->as_string());
    };
    auto integer = [&](std::string_view key) -> std::optional<std::int64_t> {
        const auto* found = present(key);
        if (found == nullptr) return std::nullopt;
        auto number = integerOf(*found);
        if (!number) wrongType = true;
        return number;
    };
    auto atLeastOne = [](std::optional<std::int64_t> number) {
        return number && *number >= 1 ? *number : 0;
    };

    PendingPlanPaymentRecord record;
    // Kept as stored, without normalizing; matches() takes care of that later.
    record.scope.apiScope = string("apiScope").value_or("");
    record.scope.userID = atLeastOne(integer("userID"));
    record.scope.accountKey =
        PlanPaymentScope::normalizeAccountKey(string("accountKey").value_or(""));
    record.quoteID = text::trimmed(string("quoteID").value_or(""));
    record.planCode = text::trimmed(string("planCode").value_or(""));
    record.planName = text::trimmed(string("planName").value_or(""));
    record.createdAt = text::trimmed(string("createdAt").value_or(""));
    record.paymentExpiresAt = text::trimmed(string("paymentExpiresAt").value_or(""));
    record.orderID = atLeastOne(integer("orderID"));
    record.durationDays = atLeastOne(integer("durationDays"));
    record.walletAppliedCents = atLeastOne(integer("walletAppliedCents"));
    record.externalAmountCents = atLeastOne(integer("externalAmountCents"));
    record.planID = integer("planID").value_or(0);
    const auto months = integer("months");
    record.months = months && *months >= 2 ? *months : 1;
    const auto amount = integer("amountCents");
    // Has to follow the reads of the wallet and external amounts, which make up the total when
    // none of at least 1 is stored.
    record.amountCents = amount && *amount >= 1
                             ? *amount
                             : saturatingAdd(record.walletAppliedCents, record.externalAmountCents);
    // "USD" replaces only a missing or null currency; a stored empty text stays empty.
    record.currency =
        text::uppercased(text::trimWhitespaceAndNewlines(string("currency").value_or("USD")));
    // Checked after the last read, since any of them can set the flag; a field read below this
    // line would escape the check.
    if (wrongType) return std::nullopt;
    return record;
}

}  // namespace tavrin
