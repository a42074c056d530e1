#include "TAVRINMacRoutingCore/json/FiniteNumbers.hpp"

#include <vector>

namespace tavrin::json {

boost::json::value finiteOrNull(std::optional<double> value) {
    if (!value || !std::isfinite(*value)) return nullptr;
    return *value;
}

// Both walks keep their own stack: values built in the model are not bound by the parser's
// depth limit.
bool allFinite(const boost::json::value& value) {
    std::vector<const boost::json::value*> pending{&value};
    while (!pending.empty()) {
        const boost::json::value* next = pending.back();
        pending.pop_back();
        switch (next->kind()) {
            case boost::json::kind::double_:
                if (!std::isfinite(next->get_double())) return false;
                break;
            case boost::json::kind::array:
                for (const auto& element : next->get_array()) pending.push_back(&element);
                break;
            case boost::json::kind::object:
                for (const auto& member : next->get_object()) pending.push_back(&member.value());
                break;
            default:
                break;
        }
    }
    return true;
}

bool allFinite(const boost::json::object& value) {
    for (const auto& member : value) {
        if (!allFinite(member.value())) return false;
    }
    return true;
}

bool allFinite(const boost::json::array& value) {
    for (const auto& element : value) {
        if (!allFinite(element)) return false;
    }
    return true;
}

void makeFinite(boost::json::value& value) {
    std::vector<boost::json::value*> pending{&value};
    while (!pending.empty()) {
        boost::json::value* next = pending.back();
        pending.pop_back();
        switch (next->kind()) {
            case boost::json::kind::double_:
                if (!std::isfinite(next->get_double())) *next = 0.0;
                break;
            case boost::json::kind::array:
                for (auto& element : next->get_array()) pending.push_back(&element);
                break;
            case boost::json::kind::object:
                for (auto& member : next->get_object()) pending.push_back(&member.value());
                break;
            default:
                break;
        }
    }
}

}  // namespace tavrin::json
