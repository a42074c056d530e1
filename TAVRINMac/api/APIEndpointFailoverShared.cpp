/*
 * Wires up the process's one API fail-over and offers it as a transport. There are two layers: API
 * clients call the outer transport, which goes through the fail-over, and the fail-over sends
 * through the inner one, which calls the HTTP client directly. The instance is looked up when a
 * send or refresh runs, so the first of them builds it.
 */
#include "TAVRINMac/api/APIEndpointFailoverShared.hpp"

#include "TAVRINMacRoutingCore/concurrency/SerialExecutor.hpp"
#include "TAVRINMacRoutingCore/concurrency/SystemClock.hpp"
#include "TAVRINMacRoutingCore/settings/SettingsStore.hpp"
#include "platform/http/HTTPClient.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <memory>
#include <utility>

namespace tavrin {

namespace {

// Never destroyed: probes and refreshes may still be under way while the process exits.
platform::HTTPClient& defaultSession() {
    static auto* client = new platform::HTTPClient();
    return *client;
}

// Also never destroyed, since the fail-over keeps this queue's executor until the process ends.
SerialExecutor& endpointQueue() {
    static auto* queue = new SerialExecutor("com.tavrin.api-endpoints");
    return *queue;
}

}  // namespace

HTTPTransport defaultAPIEndpointTransport() {
    // The lambda keeps a bare pointer, which stays valid because the client is never deleted.
    platform::HTTPClient* client = &defaultSession();
    return [client](HTTPRequest request) { return client->send(std::move(request)); };
}

std::shared_ptr<APIEndpointFailover> sharedAPIEndpointFailover() {
    // A local static is initialised once even when threads race to it. The shared_ptr itself is on
    // the heap and never deleted, so the fail-over's destructor does not run at exit.
    static auto* instance = [] {
        auto store =
            std::make_shared<UserDefaultsAPIEndpointStateStore>(SettingsStore::standardShared());
        return new std::shared_ptr<APIEndpointFailover>(APIEndpointFailover::create(
            APIEndpointFailover::Configuration::production(), std::move(store),
            defaultAPIEndpointTransport(), std::make_shared<SystemClock>(),
            endpointQueue().executor()));
    }();
    return *instance;
}

void refreshSharedEndpointListInBackground() {
    // Captures nothing, so the coroutine does not depend on the closure's lifetime; its own local
    // holds the fail-over across the wait.
    auto refresh = []() -> boost::asio::awaitable<void> {
        const auto failover = sharedAPIEndpointFailover();
        (void)co_await failover->refreshIfDue();
    };
    boost::asio::co_spawn(endpointQueue().executor(), refresh, boost::asio::detached);
}

HTTPTransport failoverAPITransport() {
    return [](HTTPRequest request) -> boost::asio::awaitable<Result<HTTPResponse>> {
        const auto failover = sharedAPIEndpointFailover();
        co_return co_await failover->send(std::move(request), std::nullopt);
    };
}

}  // namespace tavrin
