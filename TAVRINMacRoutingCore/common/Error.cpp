#include "TAVRINMacRoutingCore/common/Error.hpp"

namespace tavrin {

std::string Error::userInfoText(std::string_view key) const {
    const auto* value = userInfo.if_contains(key);
    if (value == nullptr || !value->is_string()) return {};
    return std::string(value->get_string());
}

}  // namespace tavrin
