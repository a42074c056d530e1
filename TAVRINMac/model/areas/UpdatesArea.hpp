#pragma once
#include "TAVRINMac/model/areas/FeatureArea.hpp"

#include <cstdint>
#include <optional>
#include <string>

namespace tavrin {

// Update checks, download, install and the confirmation after an update.
// Operations whose subsystem is not built yet say so in the log and change nothing else.
class UpdatesArea : public FeatureArea {
public:
    using FeatureArea::FeatureArea;

    // Confirms, once per process, a launch that an update asked for.
    virtual void confirmUpdateLaunchIfNeeded();
    virtual Task checkUpdate(bool silent, std::optional<bool> presentRecommended);
    virtual Task installUpdate();
    virtual void cancelUpdate();
    virtual void dismissRecommendedUpdate();
    virtual void openUpdateDirectory();
    virtual void openReleaseNotesWebsite();
    virtual void openUpdateWebsite();

    // A downloaded package for the current decision is cached and its digest matches.
    virtual bool canOpenUpdatePackage() const;
};

}  // namespace tavrin
