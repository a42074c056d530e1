#pragma once
#include "TAVRINMac/account/AccountSession.hpp"
#include "TAVRINMacRoutingCore/common/Error.hpp"
#include "TAVRINMacRoutingCore/localization/AppLanguageLocalization.hpp"

#include <boost/json/value.hpp>

#include <cstdint>
#include <string>
#include <string_view>

namespace tavrin {

// A number read tolerantly and cut toward zero; 0 for anything outside the 64-bit range.
std::int64_t wholeNumber(const boost::json::value* value);

namespace texts {

// "label：description" in Chinese, "label: description" otherwise.
inline std::string failureLine(std::string_view language, std::string_view label,
                               std::string_view description) {
    std::string line(label);
    line += language == "zh" ? "：" : ": ";
    line += description;
    return line;
}

inline bool isTerminalAuthError(const Error& error) {
    return AccountSession::isTerminalAuthError(error);
}

}  // namespace texts
}  // namespace tavrin
