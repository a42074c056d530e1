#pragma once
#include "TAVRINMacRoutingCore/common/Error.hpp"

#include <string>
#include <string_view>

namespace tavrin {

inline constexpr std::string_view offlineAccessErrorDomain = "TAVRINMac.OfflineAccessError";

// Why an offline copy could not be kept. Travels as an Error of the domain above, code 0 for
// invalidManifest and 1 for storageFailure, the reason under "reason".
struct OfflineAccessError {
    enum class Kind { invalidManifest, storageFailure };

    Kind kind = Kind::invalidManifest;
    std::string reason;

    static OfflineAccessError invalidManifest(std::string reason) {
        return {Kind::invalidManifest, std::move(reason)};
    }
    static OfflineAccessError storageFailure(std::string reason) {
        return {Kind::storageFailure, std::move(reason)};
    }

    // "Invalid offline node manifest: <reason>." / "Offline cache storage failed: <reason>."
    std::string localizedDescription() const;
    Error toError() const;

    friend bool operator==(const OfflineAccessError&, const OfflineAccessError&) = default;
};

}  // namespace tavrin
