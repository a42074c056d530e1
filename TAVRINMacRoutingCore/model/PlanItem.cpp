/*
 * Reads a shop plan from JSON whose fields may go by several names, filling in defaults for what
 * is absent. The short form of from supplies the current language, which matters only for the name
 * of an unnamed plan.
 */
#include "TAVRINMacRoutingCore/model/PlanItem.hpp"

#include "TAVRINMacRoutingCore/json/JSONReaders.hpp"
#include "TAVRINMacRoutingCore/localization/AppLanguageLocalization.hpp"
#include "TAVRINMacRoutingCore/localization/UserTexts.hpp"
#include "TAVRINMacRoutingCore/text/Text.hpp"

namespace tavrin {

std::string unnamedPlanText(std::string_view language) {
    return localizedText(language, UserText::planUnnamed);
}

PlanItem PlanItem::from(const boost::json::object& object) {
    return from(object, currentLanguage());
}

PlanItem PlanItem::from(const boost::json::object& object, std::string_view language) {
    using json::firstPresent;
    using json::number;
    using json::toInt64Trunc;

    PlanItem plan;
    plan.id = toInt64Trunc(number(firstPresent(object, {"id", "planId", "plan_id"})));
    // Presence decides, not content: a "name" that holds an empty text does not get the default.
    if (const auto* name = object.if_contains("name")) {
        plan.name = json::text(name);
    } else {
        plan.name = unnamedPlanText(language);
    }
    // Already in the smallest unit: "price" is not scaled.
    plan.priceCents =
        toInt64Trunc(number(firstPresent(object, {"price", "priceCents", "price_cents"})));
    // Upper-casing lets "usd" and "USD" compare as equal.
    plan.currency = tavrin::text::uppercased(
        json::text(firstPresent(object, {"currency", "currencyCode", "currency_code"}), "USD"));
    // Kept as a double, so unlike price and duration it is not cut to a whole number.
    plan.trafficBytes =
        number(firstPresent(object, {"trafficBytes", "traffic_bytes", "totalBytes"}));
    plan.durationDays =
        toInt64Trunc(number(firstPresent(object, {"durationDays", "duration_days", "days"})));
    // The whole object is copied, so members not read above stay reachable.
    plan.raw = object;
    return plan;
}

}  // namespace tavrin
