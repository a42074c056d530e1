#pragma once
#include "TAVRINMac/model/areas/FeatureArea.hpp"
#include "TAVRINMacRoutingCore/ownnodes/OwnNodeImportRecord.hpp"

#include <cstdint>
#include <string>

namespace tavrin {

// The user's own nodes, imported from a subscription or a configuration.
// Operations whose subsystem is not built yet say so in the log and change nothing else.
class OwnNodesArea : public FeatureArea {
public:
    using FeatureArea::FeatureArea;

    // Forgets the last import's record and busy mark (another account signs in).
    void clearImportState();

    virtual Task importOwnNodes(OwnNodeSourceType sourceType, std::string source, std::string name);
    virtual Task chooseOwnNodeFile();
    virtual Task refreshOwnNodes();
    virtual void cancelOwnNodeImport();
    virtual Task clearOwnNodes();

    // An import runs or a file chooser for one is open: the page may offer to cancel.
    virtual bool importCanBeCancelled() const;
};

}  // namespace tavrin
