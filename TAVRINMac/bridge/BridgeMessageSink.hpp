#pragma once
#include <boost/json/value.hpp>

namespace tavrin::bridge {

// One script message posted by the page to the handler "tavrin", as the web view hands it over.
// The GUI judges trust (main frame, our web view, the bundled page) before the model sees it.
struct BridgeScriptMessage {
    // Who sent it. Only the native side makes menu messages; nothing in a body can claim it.
    enum class Origin { page, statusMenu };

    boost::json::value body;  // the posted value; every act is a flat object with "act"
    bool trusted = false;     // the web view's verdict on where the message came from
    Origin origin = Origin::page;
};

// The model's entry for page messages. Called on the GUI thread; implementations hop onto the
// model's executor themselves and never block the caller.
class BridgeMessageSink {
public:
    virtual ~BridgeMessageSink() = default;
    virtual void receiveScriptMessage(BridgeScriptMessage message) = 0;
};

}  // namespace tavrin::bridge
