#include "TAVRINMac/model/areas/OwnNodesArea.hpp"
#include "TAVRINMac/model/AppModel.hpp"

#include <utility>

namespace tavrin {

void OwnNodesArea::clearImportState() {
    model_.set(&AppState::ownNodeImportRecord, OwnNodeImportRecord::empty());
    model_.set(&AppState::ownNodeImportBusy, false);
}

Task OwnNodesArea::importOwnNodes(OwnNodeSourceType, std::string, std::string) {
    notAvailable();
    co_return;
}

Task OwnNodesArea::chooseOwnNodeFile() {
    notAvailable();
    co_return;
}

Task OwnNodesArea::refreshOwnNodes() {
    notAvailable();
    co_return;
}

void OwnNodesArea::cancelOwnNodeImport() {
    notAvailable();
}

Task OwnNodesArea::clearOwnNodes() {
    notAvailable();
    co_return;
}

bool OwnNodesArea::importCanBeCancelled() const {
    return false;
}

}  // namespace tavrin
