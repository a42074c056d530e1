#pragma once
#include "TAVRINMac/bridge/BridgeMessageSink.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace tavrin {
class AppModel;
}

namespace tavrin::bridge {

// Turns each page message into one operation of the view model and then pushes a fresh
// snapshot, so the page always redraws from the state the action left.
//
// Messages arrive on the GUI thread already judged; each accepted one runs in its own task on
// the model's executor, so acts interleave at every awaited operation. The dispatcher adds no
// ordering of its own and keeps no state between messages.
class BridgeDispatcher final : public BridgeMessageSink {
public:
    struct Hooks {
        // One line for the persistent log (rejected messages and handshakes).
        std::function<void(std::string)> persistentLog;
        // Asks the application to quit; the quit negotiation follows.
        std::function<void()> quitApplication;
    };

    // What an act leaves for the page.
    enum class Outcome { push, noPush };

    BridgeDispatcher(std::weak_ptr<AppModel> model, boost::asio::any_io_executor executor,
                     Hooks hooks);

    void receiveScriptMessage(BridgeScriptMessage message) override;

    // Runs one accepted body on the model's executor: the act's operation, then the push.
    static boost::asio::awaitable<void> dispatch(
        std::weak_ptr<AppModel> model, std::shared_ptr<const Hooks> hooks, boost::json::object body,
        BridgeScriptMessage::Origin origin = BridgeScriptMessage::Origin::page);
    // The names of the acts the page may send.
    static std::vector<std::string_view> actNames();
    // The acts of the native menus, which arrive trusted from the status menu's origin and run the
    // model's operations directly: "refresh", "toggle", "mode", "toggleStartOnBoot".
    static std::vector<std::string_view> statusMenuActNames();

private:
    std::weak_ptr<AppModel> model_;
    boost::asio::any_io_executor executor_;
    std::shared_ptr<const Hooks> hooks_;
};

}  // namespace tavrin::bridge
