#pragma once
#include "standins/common/LoopbackHTTPServer.hpp"

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

namespace tavrin::standins::service {

class AccountDataStore;
class AccountStore;
class EndpointListPublisher;
class GuestAccessStore;
class RoutingRulesStore;
class ShopBook;
class ReleaseFeed;
class UsageReportBook;

// Which kind of name a server of the stand-in answers as.
enum class HostRole {
    api,      // an API host: "/health", "/api/v1/..."
    mirror,   // a static mirror of the endpoint list
    release,  // the release host: update packages
};

struct ServiceRequest {
    const StandinRequest& http;
    // The name this server stands for (not the Host header, which the client sets).
    const std::string& host;
    HostRole role;
};

using ServiceHandler = std::function<StandinResponse(const ServiceRequest&)>;

// What the areas' routes share. Owned by the stand-in and outlives its servers.
struct ServiceState {
    AccountStore& accounts;
    EndpointListPublisher& endpoints;
    AccountDataStore& accountData;
    RoutingRulesStore& routingRules;
    GuestAccessStore& guest;
    // The paths the mirrors serve the list at.
    std::vector<std::string> mirrorPaths;
    ShopBook* shop = nullptr;
    ReleaseFeed* releases = nullptr;
    UsageReportBook* usage = nullptr;
};

// The stand-in's routes, gathered from every area before the servers start; each route is
// installed on every server of its role.
class ServiceRouteTable {
public:
    struct Entry {
        HostRole role;
        std::string method;
        // As LoopbackHTTPServer::route: exact, or a prefix ending in "*".
        std::string path;
        ServiceHandler handler;
    };

    // Each route belongs to one area: a second registration would silently replace the first.
    void add(HostRole role, std::string method, std::string path, ServiceHandler handler) {
        for (const auto& entry : entries_) {
            if (entry.role == role && entry.method == method && entry.path == path) {
                throw std::logic_error("stand-in route registered twice: " + method + " " + path);
            }
        }
        entries_.push_back({role, std::move(method), std::move(path), std::move(handler)});
    }
    // An API route under the API base "/api/v1".
    void api(std::string method, std::string path, ServiceHandler handler) {
        add(HostRole::api, std::move(method), "/api/v1" + path, std::move(handler));
    }
    const std::vector<Entry>& entries() const { return entries_; }

private:
    std::vector<Entry> entries_;
};

// One function per area, each in its own file under routes/; registerServiceAreas calls them
// all. A new area adds its file and one line there.
void registerHealthRoutes(ServiceRouteTable& routes, ServiceState& state);
void registerEndpointRoutes(ServiceRouteTable& routes, ServiceState& state);
void registerAuthRoutes(ServiceRouteTable& routes, ServiceState& state);
// The account data feeds, the subscription, share links and the portal (accountdata/).
void registerAccountFeedRoutes(ServiceRouteTable& routes, ServiceState& state);
// The account's domain routing rules (routing/).
void registerRoutingRoutes(ServiceRouteTable& routes, ServiceState& state);
// The shop's order book: quotes, orders, payment, status, cancel, the order list, redeem (shop/).
void registerShopRoutes(ServiceRouteTable& routes, ServiceState& state);
// Guest access: authorize and lifecycle events (guest/).
void registerGuestRoutes(ServiceRouteTable& routes, ServiceState& state);
// The release check on the API hosts and the packages of the release host (releases/).
void registerReleaseRoutes(ServiceRouteTable& routes, ServiceState& state);
void registerEchoRoutes(ServiceRouteTable& routes, ServiceState& state);
// Usage reports and the live traffic (usage/).
void registerUsageRoutes(ServiceRouteTable& routes, ServiceState& state);
void registerServiceAreas(ServiceRouteTable& routes, ServiceState& state);

}  // namespace tavrin::standins::service
