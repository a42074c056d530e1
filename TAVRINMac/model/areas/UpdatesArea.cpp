#include "TAVRINMac/model/areas/UpdatesArea.hpp"

#include <utility>

namespace tavrin {

void UpdatesArea::confirmUpdateLaunchIfNeeded() {
    notAvailable();
}

Task UpdatesArea::checkUpdate(bool silent, std::optional<bool>) {
    // A silent check tells nothing either way; the activation of the window runs one each time.
    if (!silent) notAvailable();
    co_return;
}

Task UpdatesArea::installUpdate() {
    notAvailable();
    co_return;
}

void UpdatesArea::cancelUpdate() {
    notAvailable();
}

void UpdatesArea::dismissRecommendedUpdate() {
    notAvailable();
}

void UpdatesArea::openUpdateDirectory() {
    notAvailable();
}

void UpdatesArea::openReleaseNotesWebsite() {
    notAvailable();
}

void UpdatesArea::openUpdateWebsite() {
    notAvailable();
}

bool UpdatesArea::canOpenUpdatePackage() const {
    return false;
}

// No installer has run, so there is no transaction to find; nothing is logged at every launch.
void UpdatesArea::recoverInterruptedUpdates(const UpdateLog&) {}

std::optional<UpdatesArea::PendingUpdateTransaction> UpdatesArea::pendingReadyTransaction() {
    return std::nullopt;
}

void UpdatesArea::armPendingUpdateRecovery(PendingUpdateTransaction) {
    notAvailable();
}

}  // namespace tavrin
