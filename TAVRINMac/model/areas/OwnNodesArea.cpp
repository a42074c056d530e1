#include "TAVRINMac/model/areas/OwnNodesArea.hpp"

#include <utility>

namespace tavrin {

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
