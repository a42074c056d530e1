#pragma once
#include "TAVRINMacRoutingCore/model/ProxyMode.hpp"
#include "TAVRINMacRoutingCore/model/ProxyNode.hpp"
#include "TAVRINMacRoutingCore/routing/AccountRoutingSnapshot.hpp"
#include "TAVRINMacRoutingCore/scenes/ProtocolScene.hpp"

#include <boost/json/object.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

namespace tavrin::runtime {

// Receives log lines: a level ("info", "warn", "ok", "err") and the message.
using RuntimeLog = std::function<void(std::string_view level, std::string_view message)>;

// The manifest as the application keeps it: shared and never changed. The runtime knows a
// manifest it has already made nodes from by this identity. None reads as an empty manifest.
using SharedManifest = std::shared_ptr<const boost::json::object>;

// The arguments of a start.
struct RuntimeStartRequest {
    ProxyMode mode = ProxyMode::rule;
    ProtocolScene scene = ProtocolScene::automatic;
    SharedManifest manifest;
    std::optional<ProxyNode> selectedNode;
    std::int64_t mixedPort = 20260;
    bool lanSharing = false;
    AccountRoutingSnapshot routing;
    bool applySystemProxy = false;
    bool allowAdministratorPromptForPortCleanup = false;
    RuntimeLog onLog;
};

}  // namespace tavrin::runtime
