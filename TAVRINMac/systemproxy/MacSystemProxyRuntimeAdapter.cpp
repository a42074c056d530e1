#include "TAVRINMac/systemproxy/MacSystemProxyRuntimeAdapter.hpp"

#include "platform/systemproxy/GSettingsSystemProxyStore.hpp"

namespace tavrin::systemproxy {

std::shared_ptr<runtime::RuntimeSystemProxy> MacSystemProxyRuntimeAdapter::forApplication() {
    MacSystemProxy::Options options;
    options.store = std::make_shared<platform::GSettingsSystemProxyStore>();
    return std::make_shared<MacSystemProxyRuntimeAdapter>(
        std::make_shared<MacSystemProxy>(std::move(options)));
}

runtime::RuntimeSystemProxy::State MacSystemProxyRuntimeAdapter::tavrinState(std::int64_t port) {
    switch (proxy_->tavrinState(port)) {
        case RuntimeSystemProxyState::enabled:
            return State::enabled;
        case RuntimeSystemProxyState::confirmedDisabled:
            return State::confirmedDisabled;
        case RuntimeSystemProxyState::unavailable:
            return State::unavailable;
    }
    return State::unavailable;
}

}  // namespace tavrin::systemproxy
