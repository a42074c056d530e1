#include "TAVRINMac/model/areas/ConnectionArea.hpp"

#include <utility>
#include "TAVRINMac/model/AppModel.hpp"

namespace tavrin {

Task ConnectionArea::startStop() {
    notAvailable();
    co_return;
}

Task ConnectionArea::switchMode(ProxyMode) {
    notAvailable();
    co_return;
}

Task ConnectionArea::switchScene(ProtocolScene) {
    notAvailable();
    co_return;
}

Task ConnectionArea::setLiveTrafficEnabled(bool) {
    notAvailable();
    co_return;
}

boost::asio::awaitable<Status> ConnectionArea::stopProxy() {
    // Nothing runs, so there is nothing to stop.
    if (!model_.state().connected) co_return Status{};
    notAvailable();
    co_return Error("Connection", 1, "The connection could not be stopped.");
}

void ConnectionArea::markStopped() {
    model_.set(&AppState::connected, false);
    model_.set(&AppState::connectionStartedAt, std::nullopt);
}

Task ConnectionArea::startProxy() {
    notAvailable();
    co_return;
}

std::string ConnectionArea::localizedModeLabel(ProxyMode mode) const {
    return tavrin::localizedModeLabel(mode, model_.state().language);
}

std::string ConnectionArea::appVersion() const {
#ifdef TAVRIN_APP_VERSION
    return TAVRIN_APP_VERSION;
#else
    return "1.3.1";
#endif
}

std::string ConnectionArea::appBuild() const {
#ifdef TAVRIN_APP_BUILD
    return TAVRIN_APP_BUILD;
#else
    return "0";
#endif
}

// Nothing connects yet, so there is nothing to watch; silent, since they run every second.
Task ConnectionArea::monitorRuntimeConnection() {
    co_return;
}

Task ConnectionArea::sampleLocalTrafficRates() {
    co_return;
}

Task ConnectionArea::monitorAutomaticProtocolSelection() {
    co_return;
}

}  // namespace tavrin
