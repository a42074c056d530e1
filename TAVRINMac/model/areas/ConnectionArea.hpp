#pragma once
#include "TAVRINMac/model/areas/FeatureArea.hpp"
#include "TAVRINMacRoutingCore/common/Result.hpp"
#include "TAVRINMacRoutingCore/model/ProxyMode.hpp"
#include "TAVRINMacRoutingCore/scenes/ProtocolScene.hpp"
#include "TAVRINMacRoutingCore/updates/UpdateConnectionResume.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace tavrin {

namespace runtime {
class RuntimeManager;
}

// Connecting, disconnecting, the mode, the protocol scene and live traffic.
// Operations whose subsystem is not built yet say so in the log and change nothing else.
class ConnectionArea : public FeatureArea {
public:
    using FeatureArea::FeatureArea;

    // Connects while disconnected, disconnects while connected.
    virtual Task startStop();
    virtual Task switchMode(ProxyMode mode);
    virtual Task switchScene(ProtocolScene scene);
    virtual Task setLiveTrafficEnabled(bool enabled);
    // Disconnects; a failure when the connection may still be running.
    virtual boost::asio::awaitable<Status> stopProxy();
    // Connects, or reconnects a running connection, with the current settings.
    virtual Task startProxy();

    // The one-second monitors. Each returns at once unless its own conditions hold (connected,
    // the live traffic display on, an automatic scene); they never report to the user.
    virtual Task monitorRuntimeConnection();
    virtual Task sampleLocalTrafficRates();
    virtual Task monitorAutomaticProtocolSelection();

    // The mode's display name in the user's language.
    virtual std::string localizedModeLabel(ProxyMode mode) const;
    // The application's version and build number.
    virtual std::string appVersion() const;
    virtual std::string appBuild() const;

    // The one owner of the proxy runtime, which connection control drives; the application
    // hands it in at launch (tests their own). Empty until then.
    void setRuntimeManager(std::shared_ptr<runtime::RuntimeManager> manager) {
        runtimeManager_ = std::move(manager);
    }
    runtime::RuntimeManager* runtimeManager() const { return runtimeManager_.get(); }

    // The connection an update relaunch asked to take up again; its stored copy stays under
    // UpdateConnectionResume::preferenceKey until the start-up connect uses or drops it.
    std::optional<UpdateConnectionResume> updateConnectionResume;

private:
    std::shared_ptr<runtime::RuntimeManager> runtimeManager_;
};

}  // namespace tavrin
