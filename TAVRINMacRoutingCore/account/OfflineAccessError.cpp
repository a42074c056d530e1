/*
 * Renders an offline storage error as a sentence and wraps it in the general Error, keeping the
 * bare reason beside the full text.
 */
#include "TAVRINMacRoutingCore/account/OfflineAccessError.hpp"

namespace tavrin {

std::string OfflineAccessError::localizedDescription() const {
    switch (kind) {
        case Kind::invalidManifest:
            return "Invalid offline node manifest: " + reason + ".";
        case Kind::storageFailure:
            return "Offline cache storage failed: " + reason + ".";
    }
    // Reached only when kind holds a value outside the enum.
    return reason;
}

Error OfflineAccessError::toError() const {
    return Error(std::string(offlineAccessErrorDomain), kind == Kind::invalidManifest ? 0 : 1,
                 localizedDescription(), boost::json::object{{"reason", reason}});
}

}  // namespace tavrin
