#include "TAVRINMacRoutingCore/common/Error.hpp"

#include <cerrno>
#include <cstring>

namespace tavrin {

std::string Error::userInfoText(std::string_view key) const {
    const auto* value = userInfo.if_contains(key);
    if (value == nullptr || !value->is_string()) return {};
    return std::string(value->get_string());
}

Error posixError(int errorNumber) {
    // strerrorname_np knows every errno of the system and nothing else.
    if (errorNumber <= 0 || strerrorname_np(errorNumber) == nullptr) errorNumber = EIO;
    return Error("POSIX", errorNumber, std::strerror(errorNumber));
}

}  // namespace tavrin
