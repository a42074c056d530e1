/*
 * Writes a warning to the model's log in the language held in its state, for areas derived from
 * the base.
 */
#include "TAVRINMac/model/areas/FeatureArea.hpp"

#include "TAVRINMac/model/AppModel.hpp"
#include "TAVRINMacRoutingCore/localization/AppLanguageLocalization.hpp"
#include "TAVRINMacRoutingCore/localization/UserTexts.hpp"

namespace tavrin {

void FeatureArea::notAvailable() {
    model_.addLog("warn", localizedText(model_.state().language, UserText::featureNotAvailableYet));
}

}  // namespace tavrin
