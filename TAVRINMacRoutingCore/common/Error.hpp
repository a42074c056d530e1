#pragma once
#include <boost/json/object.hpp>

#include <cstdint>
#include <string>
#include <utility>

namespace tavrin {

// A typed failure as the system reports it: a domain ("API", "Runtime", "URL", ...), a code,
// user info for the details callers read back (for example "api_code"), and the localised text.
struct Error {
    std::string domain;
    std::int64_t code = 0;
    std::string localizedDescription;
    boost::json::object userInfo;

    Error() = default;
    Error(std::string domainName, std::int64_t errorCode, std::string description = {},
          boost::json::object info = {})
        : domain(std::move(domainName)),
          code(errorCode),
          localizedDescription(std::move(description)),
          userInfo(std::move(info)) {}

    bool is(std::string_view domainName, std::int64_t errorCode) const {
        return domain == domainName && code == errorCode;
    }
    // The user-info value under key as text, or empty when absent or not a string.
    std::string userInfoText(std::string_view key) const;
};

// An errno value as an error of the domain "POSIX" with the errno as its code; one the system
// has no name for (or none at all, 0 or below) is reported as EIO.
Error posixError(int errorNumber);

}  // namespace tavrin
