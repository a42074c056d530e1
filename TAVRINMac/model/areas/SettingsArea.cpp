#include "TAVRINMac/model/areas/SettingsArea.hpp"

namespace tavrin {

Task SettingsArea::saveSettings(SettingsForm) {
    notAvailable();
    co_return;
}

void SettingsArea::toggleLANPassword() {
    notAvailable();
}

void SettingsArea::copyLANPassword() {
    notAvailable();
}

Task SettingsArea::rotateLANPassword() {
    notAvailable();
    co_return;
}

}  // namespace tavrin
