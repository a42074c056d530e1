#include "integration/guest/GuestAccessFixture.hpp"

#include "TAVRINMacRoutingCore/common/Base64.hpp"
#include "TAVRINMacRoutingCore/guest/GuestJSON.hpp"

#include <boost/json/parse.hpp>

namespace tavrin::testing {
namespace {

using namespace std::chrono_literals;
using Fault = standins::service::GuestAccessStore::Fault;

TEST_F(GuestAccessFixture, AVisitorWithoutAnAccountGetsTheGuestNodesAndOneToastADay) {
    bootstrap();
    const auto& s = model->state();
    ASSERT_TRUE(s.guestAccess) << lastLog();
    EXPECT_TRUE(model->guestActive());
    ASSERT_EQ(s.nodes.size(), 3u);
    // The third node is there to be shown, not used: it has a name, but its server and its auth
    // are blank. The manifest therefore holds two nodes while the list holds three, and the locked
    // one must not become the selected node.
    const auto& locked = s.nodes[2];
    EXPECT_EQ(json::text(locked.raw.if_contains("name")), "Premium-1");
    EXPECT_EQ(json::text(locked.raw.if_contains("server")), "");
    EXPECT_TRUE(json::asObject(locked.raw.if_contains("auth")).empty());
    EXPECT_EQ(s.manifest.at("nodes").as_array().size(), 2u);
    EXPECT_FALSE(s.selectedNodeId.empty());
    EXPECT_NE(s.selectedNodeId, "guest-locked");
    EXPECT_EQ(json::text(
                  json::asObject(s.dashboard.if_contains("subscription")).if_contains("plan_name")),
              "Guest");
    EXPECT_EQ(s.routingSyncState, "local");
    EXPECT_TRUE(cacheItem());
    // The proof the stand-in took names this device's key, which is in the secret store.
    ASSERT_EQ(service().deviceKeys().size(), 1u);
    EXPECT_EQ(*service().deviceKeys().begin(), devicePublicKey());

    // The toast is not shown at once but after 5 s of the test clock.
    EXPECT_TRUE(model->state().toast.empty());
    advance(5s);
    EXPECT_EQ(json::text(s.toast.if_contains("message")),
              "Guest access is active · 10.0 GB traffic · 976.6 KB/s bandwidth");
    EXPECT_EQ(json::text(s.toast.if_contains("actionLabel")), "Sign in");
    EXPECT_EQ(json::text(s.toast.if_contains("actionPage")), "account");

    // The same UTC day: a new authorization applied brings no second toast.
    model->set(&AppState::toast, boost::json::object());
    run(guest().refreshGuestAccess());
    advance(5s);
    EXPECT_TRUE(model->state().toast.empty());
    // Two authorizations show that the refresh did reach the service, so the missing toast is not
    // due to a refresh that never took place.
    EXPECT_EQ(service().authorizeCount(), 2u);
}

TEST_F(GuestAccessFixture, ARestartWithinTheCapabilityUsesTheCacheAndOneAfterItAuthorizesAfresh) {
    bootstrap();
    ASSERT_TRUE(model->state().guestAccess) << lastLog();
    const auto key = keyItem();
    // A new model over the same secret store stands for a restart. The count stays at 1 because
    // the cached answer is used.
    makeModel();
    bootstrap();
    EXPECT_TRUE(model->state().guestAccess);
    EXPECT_EQ(service().authorizeCount(), 1u);

    // Past the capability's end the cached copy fails its check, is deleted, and a new one is
    // asked for in the same start.
    model.reset();
    actor.poll();
    clock->advance(400s);
    makeModel();
    bootstrap();
    EXPECT_TRUE(model->state().guestAccess) << lastLog();
    EXPECT_EQ(service().authorizeCount(), 2u);
    EXPECT_TRUE(cacheItem());
    // The device key outlives the expired cache, so the service still knows one device after two
    // authorizations.
    EXPECT_EQ(keyItem(), key);
    EXPECT_EQ(service().deviceKeys().size(), 1u);
}

TEST_F(GuestAccessFixture, RefreshesOnScheduleAndAFailedOneWhileConnectedStopsGuestAccess) {
    bootstrap();
    ASSERT_TRUE(model->state().guestAccess) << lastLog();
    // A 300 s capability with a 60 s metering interval: the next refresh in 60 s.
    advance(59s);
    // One second early nothing has been sent; the 60th second then brings the second
    // authorization.
    EXPECT_EQ(service().authorizeCount(), 1u);
    const auto firstCache = cacheItem();
    advance(1s);
    // Wait until the client has taken the refreshed answer in (its cache item is the new one):
    // the service counting the request is not enough, and a clock moved past the request's
    // deadline while its answer is on the way would end guest access as timed out.
    ASSERT_TRUE(
        runUntil([&] { return service().authorizeCount() == 2u && cacheItem() != firstCache; }));
    actor.poll();

    // The flag is set by hand, without a real connection, and after the good refresh has settled.
    // The next refresh then fails while the model counts as connected, which is what makes guest
    // access stop the connection.
    model->set(&AppState::connected, true);
    service().setFault(Fault::rejectWithCodeAndMessage);
    advance(60s);
    ASSERT_TRUE(runUntil([&] { return !model->state().guestAccess; }));
    const auto& s = model->state();
    // The connection is stopped exactly once, and the nodes, the selection and the manifest are
    // emptied with it, so nothing of the ended access can be connected to again.
    EXPECT_EQ(connection->stops, 1);
    EXPECT_FALSE(s.connected);
    EXPECT_TRUE(s.nodes.empty());
    EXPECT_EQ(s.selectedNodeId, "");
    EXPECT_TRUE(s.manifest.empty());
    EXPECT_EQ(s.page, TeskPage::account);
    EXPECT_EQ(json::text(s.toast.if_contains("actionLabel")), "Sign in");
    EXPECT_EQ(json::text(s.toast.if_contains("message")),
              "Guest access is unavailable. Sign in to continue.");
    EXPECT_TRUE(
        hasLog("warn", "Guest access stopped: Guest access is off (GUEST_ACCESS_DISABLED)"));
    EXPECT_FALSE(cacheItem());
    // No refresh is left scheduled.
    advance(120s);
    // Three in all: the start, the good refresh and the refused one. The 120 s just passed would
    // have had room for two more at 60 s each.
    EXPECT_EQ(service().authorizeCount(), 3u);
}

TEST_F(GuestAccessFixture, TheDeadlineEndsAHeldAuthorizationAndTheLateAnswerChangesNothing) {
    // The hold is 2.5 s of real time, while the deadline runs on the test clock. Moving that clock
    // by 10 s therefore reaches the deadline long before the answer comes.
    service().setHold(2500ms);
    auto done = spawn(actor.executor(), guest().bootstrapGuestAccess());
    // Lets the flow start and set its deadline before the clock is moved.
    actor.poll();
    advance(10s);
    ASSERT_TRUE(runUntil([&] { return done->done.load(); }));
    EXPECT_FALSE(model->state().guestAccess);
    EXPECT_TRUE(hasLog("warn", "Guest access stopped: Guest authorization timed out"));
    EXPECT_TRUE(model->state().toast.empty());
    // The late answer arrives and is dropped.
    const auto logs = model->state().logs.size();
    // A real sleep, longer than the 2.5 s hold, so that the answer has arrived by the time the
    // actor is polled. The unchanged number of log entries shows that it is dropped without a
    // word.
    std::this_thread::sleep_for(3s);
    actor.poll();
    EXPECT_FALSE(model->state().guestAccess);
    EXPECT_FALSE(cacheItem());
    EXPECT_EQ(model->state().logs.size(), logs);
}

TEST_F(GuestAccessFixture, AResultAfterTheSessionMovedOnIsDropped) {
    const struct {
        const char* name;
        std::function<void()> moveOn;
    } moves[] = {
        {"a sign-in's new session", [&] { model->advanceSessionGeneration(); }},
        {"another API base",
         [&] { model->set(&AppState::apiBase, std::string("https://api.tavrin-b.test/api/v1")); }},
    };
    // One second of hold keeps the answer away while the session is changed under the running
    // request.
    service().setHold(1000ms);
    std::size_t authorizations = 0;
    for (const auto& move : moves) {
        // The second move changes the API base, so each round starts from the usual one.
        model->set(&AppState::apiBase, std::string(base));
        auto done = spawn(actor.executor(), guest().bootstrapGuestAccess());
        // The request has to be under way before the move. If the move came first, the flow would
        // start in the new session and its result would be valid.
        actor.poll();
        move.moveOn();
        ASSERT_TRUE(runUntil([&] { return done->done.load(); })) << move.name;
        EXPECT_FALSE(model->state().guestAccess) << move.name;
        EXPECT_FALSE(cacheItem()) << move.name;
        // The service did authorize the device each time, so the missing guest access comes from
        // dropping the answer.
        EXPECT_EQ(service().authorizeCount(), ++authorizations) << move.name;
    }
    model->set(&AppState::apiBase, std::string(base));

    // A sign-in's clearing cancels both timers and deletes the cache.
    service().setHold(0ms);
    bootstrap();
    ASSERT_TRUE(model->state().guestAccess);
    guest().clearGuestAccessCache();
    EXPECT_FALSE(model->state().guestAccess);
    EXPECT_FALSE(cacheItem());
    // Long enough for both timers, the toast after 5 s and the refresh after 60 s. The count grows
    // by one for the start above and no further, and no toast appears.
    advance(120s);
    EXPECT_EQ(service().authorizeCount(), authorizations + 1);
    EXPECT_TRUE(model->state().toast.empty());
}

// One row per rule the client must enforce, switched on in the stand-in.
TEST_F(GuestAccessFixture, EveryRefusedReplyEndsGuestAccessWithItsReason) {
    // The reason depends on what a refusal carries. With a code and a message the text is "Guest
    // access is off (GUEST_ACCESS_DISABLED)"; with a message alone the HTTP status takes the
    // code's place, as "(HTTP_403)"; with neither, the general "Guest authorization is invalid" is
    // used.
    const struct {
        Fault fault;
        const char* reason;  // nullptr: a transport error's own text
    } rows[] = {
        {Fault::claimChangedAfterSigning, "Guest capability signature is invalid"},
        {Fault::manifestChangedAfterSigning, "Guest manifest integrity check failed"},
        {Fault::foreignSignature, "Guest capability signature is invalid"},
        {Fault::wrongKeyID, "Guest capability signature is invalid"},
        {Fault::wrongIssuer, "Guest capability signature is invalid"},
        {Fault::wrongThumbprint, "Guest capability signature is invalid"},
        {Fault::lifetime301, "Guest authorization has expired"},
        {Fault::issuedAhead61, "Guest authorization has expired"},
        {Fault::metering29, "Guest authorization is invalid"},
        {Fault::metering61, "Guest authorization is invalid"},
        {Fault::quotaMismatch, "Guest authorization is invalid"},
        {Fault::lockedNameAllowed, "Guest node authorization does not match the manifest"},
        {Fault::disabled, "Guest authorization is invalid"},
        {Fault::statusCapitalized, "Guest authorization is invalid"},
        {Fault::rejectWithCodeAndMessage, "Guest access is off (GUEST_ACCESS_DISABLED)"},
        {Fault::rejectWithMessageOnly, "Guest access is off (HTTP_403)"},
        {Fault::rejectWithNeither, "Guest authorization is invalid"},
        {Fault::nonJSON403, "Guest authorization is invalid"},
        {Fault::emptyData, "Guest authorization is invalid"},
        {Fault::dropConnection, nullptr},
    };
    for (const auto& row : rows) {
        service().setFault(row.fault);
        bootstrap();
        EXPECT_FALSE(model->state().guestAccess) << static_cast<int>(row.fault);
        EXPECT_FALSE(cacheItem());
        ASSERT_FALSE(model->state().logs.empty());
        // The newest entry is at the front of the log, so this is the one the row has just
        // written.
        const auto& log = model->state().logs.front();
        EXPECT_EQ(log.level, "warn");
        if (row.reason) {
            EXPECT_EQ(log.message, std::string("Guest access stopped: ") + row.reason)
                << static_cast<int>(row.fault);
        } else {
            EXPECT_TRUE(log.message.starts_with("Guest access stopped: ")) << log.message;
        }
        EXPECT_TRUE(model->state().toast.empty());
    }
    // The same model takes a good answer after all the refusals, so a refused reply does not shut
    // guest access off for later starts.
    service().setFault(Fault::none);
    bootstrap();
    EXPECT_TRUE(model->state().guestAccess) << lastLog();
}

TEST_F(GuestAccessFixture, LifecycleEventsGoOncePerAPIBaseAndARetryKeepsItsKey) {
    // Without guest access a note sends nothing.
    guest().noteGuestLoginEntry("navigation");
    actor.poll();
    bootstrap();
    ASSERT_TRUE(model->state().guestAccess);
    EXPECT_TRUE(service().eventAttempts().empty());

    guest().noteGuestLoginEntry("navigation");
    // Delivered, and its answer taken in: only then is the type marked as sent.
    const auto sent =
        MacGuestAccessService::markerKey(base, GuestLifecycleEventType::loginEntryView, "sent");
    ASSERT_TRUE(runUntil([&] { return settings->isBoolean(sent) && settings->boolean(sent); }));
    EXPECT_EQ(service().deliveredEvents().size(), 1u);
    // The mark belongs to the event type, not to the entry point, so a note from another place
    // adds no attempt. A direct submit of the type also returns true without sending.
    guest().noteGuestLoginEntry("login_tab");
    actor.poll();
    EXPECT_TRUE(submit(GuestLifecycleEventType::loginEntryView, {}));
    EXPECT_EQ(service().eventAttempts().size(), 1u);
    EXPECT_EQ(service().eventAttempts().begin()->second, 1);

    // Undelivered: the next note of the type retries with the same key.
    service().failEvents(1);
    EXPECT_FALSE(submit(GuestLifecycleEventType::registrationStarted,
                        {{"entry_point", "registration_tab"}, {"registration_method", "email"}}));
    guest().noteGuestRegistrationStarted("registration_tab");
    ASSERT_TRUE(runUntil([&] { return service().deliveredEvents().size() == 2; }));
    const auto attempts = service().eventAttempts();
    // Three attempts under two keys: one for the login event and two for the registration. A retry
    // with a key of its own would give three keys with one attempt each, and the service could not
    // tell it from a new event.
    ASSERT_EQ(attempts.size(), 2u);
    int retried = 0;
    for (const auto& [key, count] : attempts) {
        EXPECT_TRUE(key.starts_with("linux:")) << key;
        if (count == 2) ++retried;
    }
    EXPECT_EQ(retried, 1);

    EXPECT_TRUE(submit(GuestLifecycleEventType::authenticatedConnectionSuccess, {}));
    const auto events = service().deliveredEvents();
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[0].type, "login_entry_view");
    // The delivered event carries the first note's entry point; the later "login_tab" left no
    // trace.
    EXPECT_EQ(json::text(events[0].metadata.if_contains("entry_point")), "navigation");
    EXPECT_EQ(events[1].type, "registration_started");
    EXPECT_EQ(json::text(events[1].metadata.if_contains("registration_method")), "email");
    EXPECT_EQ(events[2].type, "authenticated_connection_success");

    // Another API base is another scope; a trailing "/" is the same one.
    EXPECT_EQ(
        MacGuestAccessService::markerKey(base, GuestLifecycleEventType::loginEntryView, "sent"),
        MacGuestAccessService::markerKey(std::string(base) + "//",
                                         GuestLifecycleEventType::loginEntryView, "sent"));
    // A mark set for one API base must not silence the same event on another.
    EXPECT_NE(
        MacGuestAccessService::markerKey(base, GuestLifecycleEventType::loginEntryView, "sent"),
        MacGuestAccessService::markerKey("https://api.tavrin-b.test/api/v1",
                                         GuestLifecycleEventType::loginEntryView, "sent"));
}

TEST_F(GuestAccessFixture, AKeyItemThatIsUnusableIsReplacedAndAGoodOneKept) {
    // The first item fails to decode. The second decodes well but to 31 bytes, one short of the 32
    // a key has, so the length has to be checked as well.
    const std::string items[] = {"not base64 at all!", guestBase64URLEncode(std::string(31, 'x'))};
    for (const auto& stored : items) {
        // Written under the same service and account names the guest service uses, so the new
        // model finds the bad item as its own key.
        KeychainStringStore item(secrets, std::string(MacGuestAccessService::identityService),
                                 std::string(MacGuestAccessService::identityAccount));
        ASSERT_TRUE(item.write(stored));
        makeModel();
        auto identity = guest().service().identity();
        ASSERT_TRUE(identity) << identity.error().localizedDescription;
        // The bad item is overwritten in the store, not just passed over in memory. Otherwise the
        // next start would make another key and appear as another device.
        EXPECT_NE(keyItem(), stored);
        EXPECT_EQ(guestBase64URLDecode(*keyItem())->size(), 32u);
    }
    // This is the key made for the last bad item. A new model has to read it back unchanged.
    const auto kept = keyItem();
    makeModel();
    ASSERT_TRUE(guest().service().identity());
    EXPECT_EQ(keyItem(), kept);

    // The sign-in's proof is one the service takes.
    auto proof = guest().authenticationProof();
    // Two layers are checked: the call can fail, and it can succeed without a proof. The double
    // dereference below needs both to hold.
    ASSERT_TRUE(proof);
    ASSERT_TRUE(proof->has_value());
    // An empty answer means accepted. The service remembers the nonce from this check, so the same
    // proof is refused the second time and the order of the two checks matters.
    EXPECT_EQ(service().checkProof(**proof), std::nullopt);
    // A replayed nonce is not.
    EXPECT_EQ(service().checkProof(**proof), std::optional<std::string>("GUEST_PROOF_REPLAYED"));
}

TEST_F(GuestAccessFixture, AMachineIDThatCannotServeGivesInvalidIdentity) {
    // Nothing at all, 7 characters and 1025 characters: too short and too long are refused with
    // the same message, and no identity is made up in their place.
    for (const std::string& id : {std::string(), std::string("1234567"), std::string(1025, 'a')}) {
        machineID = id;
        makeModel();
        auto identity = guest().service().identity();
        ASSERT_FALSE(identity) << id.size();
        EXPECT_EQ(identity.error().localizedDescription, "Guest device identity is invalid");
    }
    // The same id in upper and in lower case. Both must give one result, or a change in how the id
    // is written would turn the machine into another device.
    machineID = "0123456789ABCDEF0123456789ABCDEF";
    makeModel();
    auto upper = guest().service().machineID();
    machineID = "0123456789abcdef0123456789abcdef";
    makeModel();
    auto lower = guest().service().machineID();
    ASSERT_TRUE(upper && lower);
    EXPECT_EQ(*upper, *lower);
    EXPECT_TRUE(lower->starts_with("linux:"));
    // Never the machine's own id.
    EXPECT_EQ(lower->find(machineID), std::string::npos);
}

}  // namespace
}  // namespace tavrin::testing
