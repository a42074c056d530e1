#pragma once
#include <boost/json/object.hpp>

#include <cstdint>
#include <string>
#include <string_view>

namespace tavrin {

// One plan on sale. Plans are told apart by `id` only.
struct PlanItem {
    std::int64_t id = 0;
    std::string name;
    std::int64_t priceCents = 0;  // in the smallest unit of `currency`
    std::string currency;         // upper case
    double trafficBytes = 0;
    std::int64_t durationDays = 0;
    boost::json::object raw;

    // Reads a plan of the shop's list; never fails. "Unnamed plan" follows the current language.
    static PlanItem from(const boost::json::object& object);
    static PlanItem from(const boost::json::object& object, std::string_view language);
};

// The localised name of a plan without one.
std::string unnamedPlanText(std::string_view language);

}  // namespace tavrin
