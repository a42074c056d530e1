#include "TAVRINMacRoutingCore/json/FiniteNumbers.hpp"

#include <vector>

namespace tavrin::json {
namespace {

// Calls `visit` with every double anywhere in `root` until it answers false. The walk keeps its
// own stack: values built in the model are not bound by the parser's depth limit.
template <class Value, class Visit>
bool eachDouble(Value& root, Visit visit) {
    std::vector<Value*> pending{&root};
    while (!pending.empty()) {
        Value* next = pending.back();
        pending.pop_back();
        switch (next->kind()) {
            case boost::json::kind::double_:
                if (!visit(*next)) return false;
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
    return true;
}

}  // namespace

boost::json::value finiteOrNull(std::optional<double> value) {
    if (!value || !std::isfinite(*value)) return nullptr;
    return *value;
}

bool allFinite(const boost::json::value& value) {
    return eachDouble(
        value, [](const boost::json::value& number) { return std::isfinite(number.get_double()); });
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
    eachDouble(value, [](boost::json::value& number) {
        if (!std::isfinite(number.get_double())) number = 0.0;
        return true;
    });
}

}  // namespace tavrin::json
