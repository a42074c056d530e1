#pragma once
#include <string>
#include <string_view>

namespace tavrin {

// Whose offline manifest it is: the service, the account and this installation.
struct OfflineAccessScope {
    std::string apiBase;
    std::string userID;
    std::string deviceID;

    // The API base without its surrounding "/", and the ids without surrounding white space
    // and line breaks, are all non-empty.
    bool isValid() const;
    // The API base with every leading and trailing "/" removed.
    std::string normalizedAPIBase() const;

    friend bool operator==(const OfflineAccessScope&, const OfflineAccessScope&) = default;
};

// `text` with every leading and trailing "/" removed.
std::string trimmingSlashes(std::string_view text);

}  // namespace tavrin
