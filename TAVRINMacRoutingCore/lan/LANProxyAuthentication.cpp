#include "TAVRINMacRoutingCore/lan/LANProxyAuthentication.hpp"

#include <algorithm>

namespace tavrin {

bool LANProxyAuthentication::isValidPassword(std::string_view password) {
    return password.size() == 32 && std::all_of(password.begin(), password.end(), [](char c) {
               return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                      c == '-' || c == '_';
           });
}

Error LANProxyAuthentication::credentialsUnavailable() {
    return Error(std::string(errorDomain), 1, "LAN proxy credentials are unavailable");
}

Result<std::string> LANProxyAuthentication::mihomoConfiguration(std::string_view password) {
    if (!isValidPassword(password)) return credentialsUnavailable();
    std::string block = "authentication:\n  - \"";
    block += username;
    block += ':';
    block += password;
    block += "\"\nskip-auth-prefixes:\n  - 127.0.0.1/32\n  - ::1/128";
    return block;
}

}  // namespace tavrin
