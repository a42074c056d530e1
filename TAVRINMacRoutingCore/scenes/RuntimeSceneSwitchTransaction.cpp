#include "TAVRINMacRoutingCore/scenes/RuntimeSceneSwitchTransaction.hpp"

namespace tavrin {

std::optional<RuntimeSceneSwitchTransactionError> RuntimeSceneSwitchTransaction::execute(
    const Action& selectTarget, const Action& closeTargetConnections, const Action& restorePrevious,
    const Action& closeRestoredConnections) {
    Status switched = selectTarget();
    if (switched) switched = closeTargetConnections();
    if (switched) return std::nullopt;

    RuntimeSceneSwitchTransactionError failure;
    failure.original = switched.takeError();
    Status restored = restorePrevious();
    if (restored) restored = closeRestoredConnections();
    if (restored) {
        failure.kind = RuntimeSceneSwitchTransactionError::Kind::recovered;
    } else {
        failure.kind = RuntimeSceneSwitchTransactionError::Kind::unrecoverable;
        failure.recovery = restored.takeError();
    }
    return failure;
}

}  // namespace tavrin
