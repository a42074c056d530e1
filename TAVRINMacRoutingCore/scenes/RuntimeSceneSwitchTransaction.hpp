#pragma once
#include "TAVRINMacRoutingCore/common/Result.hpp"

#include <functional>
#include <optional>

namespace tavrin {

// Why a scene switch failed: the first error, and whether putting the previous state back
// worked (recovered) or failed too (unrecoverable, with the restore's error).
struct RuntimeSceneSwitchTransactionError {
    enum class Kind { recovered, unrecoverable };
    Kind kind = Kind::recovered;
    Error original;
    std::optional<Error> recovery;  // only for unrecoverable
};

// A scene switch on the running core as a small transaction: select the target, close its
// connections; on failure restore the previous selection and close again. Runs the actions on
// the caller's thread, one after the other.
class RuntimeSceneSwitchTransaction {
public:
    RuntimeSceneSwitchTransaction() = delete;

    using Action = std::function<Status()>;

    // Nothing on success.
    static std::optional<RuntimeSceneSwitchTransactionError> execute(
        const Action& selectTarget, const Action& closeTargetConnections,
        const Action& restorePrevious, const Action& closeRestoredConnections);
};

}  // namespace tavrin
