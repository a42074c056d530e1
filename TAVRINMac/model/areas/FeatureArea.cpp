#include "TAVRINMac/model/areas/FeatureArea.hpp"

#include "TAVRINMac/model/AppModel.hpp"
#include "TAVRINMacRoutingCore/localization/AppLanguageLocalization.hpp"

namespace tavrin {

void FeatureArea::notAvailable() {
    model_.addLog(
        "warn",
        localizedText(model_.state().language, "此功能暂不可用。",
                      "This feature is not available yet.", "Esta función aún no está disponible.",
                      "Este recurso ainda não está disponível.", "Fitur ini belum tersedia."));
}

}  // namespace tavrin
