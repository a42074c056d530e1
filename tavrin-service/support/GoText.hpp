#pragma once
#include "TAVRINMacRoutingCore/common/Error.hpp"

#include <string>
#include <string_view>

namespace tavrin::platform {
class ExitStatus;
}

// The service's messages keep the wording its clients already parse: values quoted with Go's
// escapes, system errors in lower case ("open /x: no such file or directory").
namespace tavrin::service {

inline constexpr std::string_view kServiceErrorDomain = "TAVRINService";

// An error of the service whose text is printed as it stands.
Error serviceError(std::string text);

// The value in double quotes, with \" \\ \n \t ..., \xNN for bytes that are not UTF-8 and
// \uNNNN for characters that do not print.
std::string goQuote(std::string_view value);

// The system's text for an errno, with a lower-case first letter ("permission denied").
std::string errnoText(int errorNumber);

// "op path: errno text".
std::string pathErrorText(std::string_view operation, std::string_view path, int errorNumber);
Error pathError(std::string_view operation, std::string_view path, int errorNumber);

// "exit status 3", "signal: killed", "signal: segmentation fault (core dumped)".
std::string exitStatusText(const platform::ExitStatus& status);

// Slash-separated path cleaning: "." and ".." segments resolved, doubled slashes and a trailing
// slash removed; "" gives ".", a rooted path never climbs above "/".
std::string cleanSlashPath(std::string_view path);

}  // namespace tavrin::service
