#pragma once
#include "TAVRINMac/model/areas/FeatureArea.hpp"

#include <cstdint>
#include <string>

namespace tavrin {

// The settings page's form as the page sends it.
struct SettingsForm {
    std::string apiBase;
    std::string deviceName;
    std::string language;
    std::int64_t mixedPort = 0;  // 0: keep the current port
    bool autoCheckUpdate = false;
    bool activationTelemetry = false;
    bool startOnBoot = false;
    bool autoConnect = false;
    bool lanSharing = false;

    friend bool operator==(const SettingsForm&, const SettingsForm&) = default;
};

// The settings page: saving the form, start on boot and the LAN sharing credentials.
class SettingsArea : public FeatureArea {
public:
    using FeatureArea::FeatureArea;

    virtual Task saveSettings(SettingsForm form);
    // Shows or hides the LAN sharing password on the settings page.
    virtual void toggleLANPassword();
    virtual void copyLANPassword();
    // Replaces the LAN sharing password, reconnecting a running connection around it.
    virtual Task rotateLANPassword();
};

}  // namespace tavrin
