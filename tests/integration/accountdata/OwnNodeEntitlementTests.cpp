// Own nodes against the stand-in service: the plan's flag decides, refresh by refresh, and every
// account sees only its own nodes.
#include "integration/accountdata/AccountDataFixture.hpp"

#include "TAVRINMac/model/areas/OwnNodesArea.hpp"
#include "TAVRINMac/model/areas/SubscriptionArea.hpp"
#include "TAVRINMacRoutingCore/json/JSONReaders.hpp"

#include <boost/json/serialize.hpp>

namespace tavrin::testing {
namespace {

using Fixture = AccountDataFixture;

// One link on each line, with the node's name after the #; three links make the three nodes
// counted below.
constexpr const char* kLinks =
    "trojan://pw@a.example:443#A\ntrojan://pw@b.example:443#B\ntrojan://pw@c.example:443#C\n";

// Counts the user's own nodes among those of the service. They share one list and are told apart
// by the "own:" at the start of the ID.
std::size_t ownCount(const AppModel& model) {
    std::size_t count = 0;
    for (const auto& node : model.state().nodes) {
        if (node.id.rfind("own:", 0) == 0) ++count;
    }
    return count;
}

TEST_F(Fixture, OwnNodesFollowThePlanAcrossRefreshesAndAccounts) {
    // Reads the stored subscription, changes the one flag and writes the whole back, so the plan's
    // other fields survive. The model learns of it at its next refresh, which is why a refreshAll
    // follows each call.
    const auto allow = [&](const std::string& user, bool allowed) {
        auto subscription = data().subscription(user);
        subscription["allowImportOwnNodes"] = allowed;
        data().setSubscription(user, subscription);
    };
    const auto first = signIn("own@example.com");
    allow(first, true);
    runFlow(model->subscription().refreshAll(true, true));
    ASSERT_TRUE(model->canImportOwnNodes());
    // The service's own node count before the import, the base for the sum checked after it.
    const auto official = model->state().nodes.size();
    ASSERT_GT(official, 0u);

    // As the page sends it.
    act(std::string(
            R"({"act":"ownNodeImport","ownNodeSourceType":"configuration","ownNodeSource":)") +
        boost::json::serialize(boost::json::value(kLinks)) + R"(,"ownNodeName":""})");
    EXPECT_EQ(json::text(model->state().toast.if_contains("message")), "Imported 3 nodes");
    EXPECT_EQ(ownCount(*model), 3u);
    EXPECT_EQ(model->state().nodes.size(), official + 3);
    EXPECT_EQ(model->state().nodes.back().id.rfind("own:", 0), 0u);  // listed last
    EXPECT_EQ(
        json::number(json::asObject(snapshot().if_contains("ownNodeImport")).if_contains("count")),
        3);

    // The service's list replaces the nodes at each refresh, so the own nodes have to be added
    // again each time.
    runFlow(model->subscription().refreshAll(true, true));
    EXPECT_EQ(ownCount(*model), 3u);

    // Losing the permission takes the nodes out of the list and empties the record in the state,
    // but the stored record stays, as the next step shows.
    allow(first, false);
    runFlow(model->subscription().refreshAll(true, true));
    EXPECT_FALSE(model->canImportOwnNodes());
    EXPECT_EQ(ownCount(*model), 0u);
    EXPECT_TRUE(model->state().ownNodeImportRecord.nodes.empty());

    allow(first, true);
    runFlow(model->subscription().refreshAll(true, true));
    EXPECT_EQ(ownCount(*model), 3u);  // the stored record again

    signOut();
    // The second account is allowed to import as well, so an empty list here comes from the
    // separation of accounts and not from a missing permission.
    const auto second = signIn("other@example.com");
    allow(second, true);
    runFlow(model->subscription().refreshAll(true, true));
    ASSERT_TRUE(model->canImportOwnNodes());
    // Own nodes are stored by this ID, so it must be known before the count of 0 says anything
    // about this account.
    EXPECT_NE(model->subscription().offlineUserID(), "");
    EXPECT_EQ(ownCount(*model), 0u);
    act(R"({"act":"ownNodeClear"})");  // nothing stored for this account: still removed
    EXPECT_EQ(json::text(model->state().toast.if_contains("message")), "Imported nodes removed");
}

}  // namespace
}  // namespace tavrin::testing
