#pragma once
#include <string>
#include <string_view>

namespace tavrin {

// The origin that names the service's host in usage reporting: scheme and host lower-cased,
// port and user information kept, path, query and fragment dropped, no leading or trailing
// "/". A base without scheme or host is only trimmed and lower-cased.
std::string normalizedUsageAPIOrigin(std::string_view apiBase);

}  // namespace tavrin
