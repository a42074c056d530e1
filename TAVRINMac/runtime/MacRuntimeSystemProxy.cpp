/*
 * Adapts the system-proxy area's MacSystemProxy to the runtime's interface: calls are passed on to
 * the shared object, and its state is translated into the interface's own enum. The pointer is
 * used without a test, so it must not be null.
 */
#include "TAVRINMac/runtime/MacRuntimeSystemProxy.hpp"

#include "TAVRINMac/systemproxy/MacSystemProxy.hpp"

namespace tavrin::runtime {

Status MacRuntimeSystemProxy::enable(const std::filesystem::path& runtimeDirectory,
                                     std::int64_t port) {
    return proxy_->enable(runtimeDirectory, port);
}

Status MacRuntimeSystemProxy::disable(const std::filesystem::path& runtimeDirectory,
                                      std::int64_t port) {
    return proxy_->disable(runtimeDirectory, port);
}

RuntimeSystemProxy::State MacRuntimeSystemProxy::tavrinState(std::int64_t port) {
    switch (proxy_->tavrinState(port)) {
        case RuntimeSystemProxyState::enabled:
            return State::enabled;
        case RuntimeSystemProxyState::confirmedDisabled:
            return State::confirmedDisabled;
        // Leaving the switch here instead of returning lets a value outside the three cases also
        // end as unavailable, so an unknown state is never reported as confirmedDisabled.
        case RuntimeSystemProxyState::unavailable:
            break;
    }
    return State::unavailable;
}

void MacRuntimeSystemProxy::cleanupTAVRINState(const std::filesystem::path&, std::int64_t port) {
    proxy_->cleanupTAVRINState(port);
}

}  // namespace tavrin::runtime
