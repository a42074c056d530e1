#pragma once
#include <optional>
#include <string>
#include <string_view>

namespace tavrin {

// The comparable form of a host typed by a user or found in a log (a host name, host with port,
// URL or address): trimmed, lower-cased, trailing dots removed, port, path, query and user part
// dropped. A text with ":" and no "." (an IPv6 address) is kept as it stands; a text that does
// not read as a URL with a host is kept in its trimmed, lower-cased form.
std::string normalizedRoutingHost(std::string_view value);

// The link check in front of opening a link in the browser: the trimmed text when it is an
// absolute "http" or "https" URL (scheme in any case, given back in lower case) with a host and
// without a user part; nothing otherwise. Nothing outside that check reaches the desktop.
std::optional<std::string> validatedOpenURL(std::string_view text);

}  // namespace tavrin
