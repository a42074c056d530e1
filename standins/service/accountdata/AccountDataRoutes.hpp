#pragma once
#include "standins/service/ServiceRoutes.hpp"
#include "standins/service/accountdata/AccountDataStore.hpp"

#include <functional>
#include <string>
#include <string_view>

namespace tavrin::standins::service {

struct AccountCaller {
    std::string userID;
    std::string email;
};

// What the account routes reach; the ServiceState itself lives only while routes register.
struct AccountRouteContext {
    AccountStore* accounts;
    AccountDataStore* data;
};

// Answers an account route: 401 without a valid bearer access token, else the feed's switch
// (delay, failure, dropped connection) around `answer`.
StandinResponse serveAccountRoute(
    const AccountRouteContext& context, const ServiceRequest& request,
    const std::function<StandinResponse(const AccountCaller&)>& answer);

// The request path without the API base.
std::string_view apiPath(const StandinRequest& request);
// `answer` as a feed's switch makes it: the switch's failure instead, late, or no answer at all.
StandinResponse withSwitch(const AccountDataStore::FeedSwitch& feedSwitch, StandinResponse answer);

void registerSubscriptionRoutes(ServiceRouteTable& routes, ServiceState& state);
void registerShareLinkRoutes(ServiceRouteTable& routes, ServiceState& state);
void registerPortalRoutes(ServiceRouteTable& routes, ServiceState& state);
void registerMessagesRoutes(ServiceRouteTable& routes, ServiceState& state);

}  // namespace tavrin::standins::service
