#pragma once
#include "TAVRINMac/bridge/BridgeMessageSink.hpp"
#include "TAVRINMac/desktop/DesktopPort.hpp"
#include "TAVRINMacRoutingCore/concurrency/MainActor.hpp"

#include <boost/json/object.hpp>

#include <functional>
#include <string>
#include <string_view>

namespace tavrin::app {

// Stands in for the view model until AppModel is wired in: it answers the readiness handshake
// with a fixed snapshot, follows "nav" and "toggle" in that snapshot, asks the shell to quit on
// "quitApp", and logs every other act as not available yet. Runs on the main actor's thread
// like the real model; it talks to the desktop only through the port.
class DemoModel : public bridge::BridgeMessageSink {
public:
    using Log = std::function<void(std::string_view line)>;

    // `snapshot` is the page state to show (empty: a small signed-out state of its own).
    DemoModel(MainActor& actor, desktop::DesktopPort& port, boost::json::object snapshot,
              std::function<void()> requestQuit, Log log);

    // Called on the GUI thread; hops onto the actor.
    void receiveScriptMessage(bridge::BridgeScriptMessage message) override;

    // The built-in snapshot: signed out, on the dashboard, English.
    static boost::json::object defaultSnapshot();

private:
    void handle(const bridge::BridgeScriptMessage& message);
    void push();
    void pushStatusMenu();

    MainActor& actor_;
    desktop::DesktopPort& port_;
    boost::json::object snapshot_;
    std::function<void()> requestQuit_;
    Log log_;
};

}  // namespace tavrin::app
