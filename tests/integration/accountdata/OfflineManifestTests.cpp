/*
 * Checks when the model falls back to the node manifest it saved at an earlier refresh, and when
 * that copy must be refused, kept or deleted. Most tests begin with a good refresh that stores the
 * copy, then break the service, the keyring or the clock and refresh again. An outage or a 502
 * brings the copy into use, a 404 is reported as an ordinary failure, and a 403 that revokes the
 * subscription deletes the copy and ends the session. The state shows what the user gets, while a
 * direct load from the store shows what was really kept.
 */
#include "integration/accountdata/AccountDataFixture.hpp"

#include "TAVRINMac/account/OfflineManifestCacheStore.hpp"
#include "TAVRINMacRoutingCore/json/JSONReaders.hpp"
#include "TAVRINMacRoutingCore/settings/SettingsStore.hpp"

namespace tavrin::testing {
namespace {

using Fixture = AccountDataFixture;
using FeedSwitch = standins::service::AccountDataStore::FeedSwitch;

class OfflineManifest : public AccountDataFixture {
protected:
    // A signed-in account whose first refresh saved the verified copy.
    void signInWithSavedCopy() {
        signIn("ivy@example.com");
        runFlow(model->subscription().refreshAll(true, true));
        ASSERT_TRUE(model->state().offlineManifestCache.has_value());
        ASSERT_FALSE(model->state().usingOfflineManifest);
        // The live refresh has just filled both fields. Emptying them means that nodes seen after
        // a later refresh must come from the copy and not from what was left over.
        model->set(&AppState::nodes, std::vector<ProxyNode>{});
        model->set(&AppState::manifest, boost::json::object{});
    }
    // Goes to the store directly, past the model's state. The load is judged at the fixture
    // clock's present time, so moving the clock changes what counts as expired.
    std::optional<OfflineManifestCacheRecord> stored() {
        return model->subscription().offlineManifestStore().load(
            model->subscription().offlineScope(), clock->now());
    }
};

TEST_F(OfflineManifest, TheCopyServesWhileTheServiceIsDown) {
    signInWithSavedCopy();
    // The fault comes after the copy was saved; with the service down from the start there would
    // be nothing to fall back to.
    standin->setFaultEverywhere(standins::ServerFault::refuse);
    runFlow(model->subscription().refreshAll(false, true));

    const auto& state = model->state();
    EXPECT_TRUE(state.usingOfflineManifest);
    EXPECT_EQ(state.nodes.size(), 3u);
    EXPECT_EQ(json::text(state.manifest.if_contains("manifestVersion")), "manifest-1");
    EXPECT_EQ(state.errorMessage, "");
    EXPECT_FALSE(state.loading);
    EXPECT_TRUE(logged("warn",
                       "The control service is temporarily unavailable. Using the verified offline "
                       "configuration until " +
                           state.offlineManifestCache->offlineExpiresAt + "."));

    // Back online, a live refresh leaves the copy.
    standin->setFaultEverywhere(standins::ServerFault::none);
    // The same call as during the outage; the service's answer alone makes the difference.
    runFlow(model->subscription().refreshAll(false, true));
    EXPECT_FALSE(model->state().usingOfflineManifest);
}

TEST_F(OfflineManifest, AServerErrorFallsBackButAnOrdinaryRefusalIsReported) {
    signInWithSavedCopy();
    FeedSwitch notFound;
    // A 404 is an answer from a working service, so the copy must stay out of use even though it
    // is there.
    notFound.failStatus = 404;
    data().setFeedSwitch("/client/dashboard", notFound);
    runFlow(model->subscription().refreshAll(true, true));
    EXPECT_FALSE(model->state().usingOfflineManifest);
    EXPECT_TRUE(model->state().errorMessage.starts_with("Refresh failed: "));

    FeedSwitch busy;
    // A 502 counts as an outage: the same feed and the same refresh now end on the copy, and the
    // error from the 404 is cleared.
    busy.failStatus = 502;
    data().setFeedSwitch("/client/dashboard", busy);
    runFlow(model->subscription().refreshAll(true, true));
    EXPECT_TRUE(model->state().usingOfflineManifest);
    EXPECT_EQ(model->state().errorMessage, "");
}

TEST_F(OfflineManifest, RejectedAccessClearsTheCopyAndEndsTheSession) {
    signInWithSavedCopy();
    FeedSwitch forbidden;
    // The status comes with a code that says the access was revoked, so this is treated as a
    // decision about the account and not as an outage.
    forbidden.failStatus = 403;
    forbidden.failCode = "SUBSCRIPTION_REVOKED";
    forbidden.failMessage = "Access denied";
    data().setFeedSwitch("/client/dashboard", forbidden);
    runFlow(model->subscription().refreshAll(true, true));

    EXPECT_FALSE(model->state().offlineManifestCache.has_value());
    EXPECT_FALSE(model->state().usingOfflineManifest);
    // Exactly one termination, so the user is not told twice about the same refusal.
    ASSERT_EQ(terminations.size(), 1u);
    EXPECT_EQ(terminations[0],
              "Account authorization is no longer valid. Offline access was cleared; please sign "
              "in again.");
    EXPECT_TRUE(logged("err", "Offline access was rejected by the control service: "));
    // The next outage has nothing to fall back to.
    EXPECT_FALSE(stored().has_value());
}

// A keyring that cannot be read for a moment says nothing about the record: it stays, and
// serves once the keyring answers again.
TEST_F(OfflineManifest, ATransientSecretStoreReadErrorNeverDeletesTheCopy) {
    signInWithSavedCopy();
    standin->setFaultEverywhere(standins::ServerFault::refuse);
    secrets->failReads = true;
    // Counted as a difference because the sign-in and the first save may already have removed
    // items.
    const int removalsBefore = secrets->removals.load();
    runFlow(model->subscription().refreshAll(true, true));
    EXPECT_FALSE(model->state().usingOfflineManifest);
    EXPECT_TRUE(model->state().errorMessage.starts_with("Refresh failed: "));
    EXPECT_EQ(secrets->removals.load(), removalsBefore);

    // The service is still refusing connections, so the keyring's recovery is the one thing that
    // changed between the two refreshes.
    secrets->failReads = false;
    runFlow(model->subscription().refreshAll(true, true));
    EXPECT_TRUE(model->state().usingOfflineManifest);
    EXPECT_EQ(model->state().nodes.size(), 3u);
}

TEST_F(OfflineManifest, AnExpiredCopyIsGoneAndTheOutageIsReported) {
    signInWithSavedCopy();
    standin->setFaultEverywhere(standins::ServerFault::refuse);
    const auto saved = clock->now();
    // 25 hours after the save is past the end of the copy's offline life.
    clock->setNow(saved + std::chrono::hours(25));
    runFlow(model->subscription().refreshAll(true, true));
    EXPECT_FALSE(model->state().usingOfflineManifest);
    EXPECT_TRUE(model->state().errorMessage.starts_with("Refresh failed: "));
    // With the clock back at the time of the save the record would be valid again, so finding
    // nothing proves that it was deleted and not just skipped as expired.
    clock->setNow(saved);
    EXPECT_FALSE(stored().has_value());
}

// What the save keeps, and what it refuses to keep.
TEST_F(OfflineManifest, SaveKeepsTheScopeAndRefusesAManifestWithoutNodes) {
    signIn("jo@example.com");
    // The profile's ID is a number, while the record and the setting hold it as the text "42".
    model->set(&AppState::profile, boost::json::object{{"id", 42}});
    // The slash at the end is there to be trimmed: the record's address is part of its scope and
    // must come out the same with or without it.
    model->set(&AppState::apiBase, std::string("https://") + host + "/api/v1/");
    auto& area = model->subscription();
    // Untidy values on purpose: "  Pro " is stored as "Pro", and the text "2.9" becomes level 2,
    // cut down and not rounded to 3.
    const boost::json::object subscription{
        {"planName", "  Pro "}, {"planLevel", "2.9"}, {"status", "active"}};
    ASSERT_TRUE(area.saveOfflineManifestCache(
        {{"version", "v7"}, {"nodes", boost::json::array{boost::json::object{{"id", "a"}}}}},
        subscription));
    const auto& record = *model->state().offlineManifestCache;
    EXPECT_EQ(record.userID, "42");
    EXPECT_EQ(record.apiBase, std::string("https://") + host + "/api/v1");
    EXPECT_EQ(record.planName, "Pro");
    EXPECT_EQ(record.planLevel, 2);
    EXPECT_EQ(record.configVersion, "v7");
    EXPECT_EQ(model->settings().string("tavrin.offline.user_id"), "42");

    // An empty list would leave nothing to connect to offline, so the save returns false and logs
    // why.
    EXPECT_FALSE(area.saveOfflineManifestCache({{"nodes", boost::json::array{}}}, subscription));
    EXPECT_TRUE(logged("warn",
                       "Unable to save node configuration to secure offline storage: Invalid "
                       "offline node manifest: node manifest does not contain any nodes"));
    // The earlier copy is untouched.
    EXPECT_EQ(stored()->configVersion, "v7");
}

}  // namespace
}  // namespace tavrin::testing
