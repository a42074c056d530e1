/*
 * Checks that the failover object is created once for the process and carries the hosts and list
 * URLs of the production policy.
 */
#include "TAVRINMac/api/APIEndpointFailoverShared.hpp"

#include "TAVRINMacRoutingCore/api/ProductionEndpointPolicy.hpp"

#include <gtest/gtest.h>

namespace tavrin {
namespace {

TEST(APIEndpointFailoverShared, OneProcessWideInstanceWithTheProductionConfiguration) {
    const auto shared = sharedAPIEndpointFailover();
    ASSERT_NE(shared, nullptr);
    // Comparing the pointers shows that both calls share one object, and so one state.
    EXPECT_EQ(shared, sharedAPIEndpointFailover());
    const auto& configuration = shared->configuration();
    EXPECT_TRUE(configuration.enabled);
    EXPECT_EQ(configuration.canonicalHost, ProductionEndpointPolicy::canonicalAPIHost());
    EXPECT_EQ(configuration.builtInHosts, ProductionEndpointPolicy::builtInAPIHosts());
    EXPECT_EQ(configuration.remoteListURLs, ProductionEndpointPolicy::remoteEndpointListURLs());
    EXPECT_EQ(configuration.probeTimeout.count(), 8.0);
    EXPECT_EQ(configuration.refreshInterval.count(), 21600.0);
    // The pointer cast gives null for a store of another type, which fails the check without
    // throwing.
    EXPECT_NE(dynamic_cast<UserDefaultsAPIEndpointStateStore*>(shared->store().get()), nullptr);
}

}  // namespace
}  // namespace tavrin
