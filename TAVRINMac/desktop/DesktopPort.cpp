/*
 * Keeps a mutex-guarded copy of the desktop's state and reports real changes to a single
 * replaceable observer.
 */
#include "TAVRINMac/desktop/DesktopPort.hpp"

#include <memory>
#include <utility>

namespace tavrin::desktop {

DesktopState DesktopPort::desktopState() const {
    std::lock_guard lock(stateMutex_);
    return state_;
}

void DesktopPort::updateDesktopState(const DesktopState& state) {
    std::shared_ptr<const std::function<void(const DesktopState&)>> observer;
    {
        std::lock_guard lock(stateMutex_);
        // An equal state ends here, so repeated updates do not notify.
        if (state_ == state) return;
        state_ = state;
        // Shared ownership keeps this observer alive through the call below, even if another
        // replaces it meanwhile.
        observer = observer_;
    }
    if (observer && *observer) (*observer)(state);
}

void DesktopPort::setDesktopStateObserver(std::function<void(const DesktopState&)> observer) {
    auto shared =
        std::make_shared<const std::function<void(const DesktopState&)>>(std::move(observer));
    std::lock_guard lock(stateMutex_);
    observer_ = std::move(shared);
}

}  // namespace tavrin::desktop
