// Registration, password reset and change, deletion, sign-out, devices and the restore of a
// session at the next launch, through the page's bridge and the stand-in service.
#include "integration/account/AccountServiceFixture.hpp"

#include "TAVRINMac/account/AccountSession.hpp"
#include "TAVRINMacRoutingCore/auth/AuthCredentialVault.hpp"

#include <functional>

namespace tavrin::testing {
namespace {

using AccountFlow = AccountServiceFixture;
using Failure = standins::service::AccountStore::Failure;
using RouteFault = standins::service::AccountStore::RouteFault;

// Makes the answer a faulted route gives in place of its normal one. A test that also wants the
// request kept waiting sets `hold` on the result.
RouteFault failing(unsigned status, std::string code, std::string message) {
    return RouteFault{std::chrono::milliseconds(0),
                      Failure{status, std::move(code), std::move(message), std::nullopt}, false};
}

TEST_F(AccountFlow, RegistrationChecksTheAddressSendsACodeAndSignsIn) {
    addUser("taken@tavrin.test", "Correct-Horse-9");
    // The address goes in with spaces and capitals and is expected back trimmed and in lower case,
    // while the request id comes back as it was sent.
    act(R"({"act":"checkRegistrationEmail","email":" Taken@Tavrin.test ","requestId":"r1"})");
    auto registration = json::asObject(authSnapshot().if_contains("registrationEmail"));
    EXPECT_EQ(json::text(registration.if_contains("status")), "registered");
    EXPECT_EQ(json::text(registration.if_contains("email")), "taken@tavrin.test");
    EXPECT_EQ(json::text(registration.if_contains("requestId")), "r1");

    // A code is refused until the very address was found free.
    act(R"({"act":"sendCode","email":"new@tavrin.test","password":"Correct-Horse-9","purpose":"register"})");
    EXPECT_EQ(snapshotText("errorMessage"), "Confirm that this email can be registered first.");
    act(R"({"act":"checkRegistrationEmail","email":"new@tavrin.test","requestId":"r2"})");
    // The address is now known to be free, so the short password is the only thing left to refuse.
    // The zero below covers the earlier refused attempt too.
    act(R"({"act":"sendCode","email":" NEW@tavrin.test","password":"short","purpose":"register"})");
    EXPECT_EQ(requests("/auth/send-code"), 0u) << "a weak password sends nothing";
    // Differs from the checked address in case and a leading space, so the two must be compared in
    // their cleaned form.
    act(R"({"act":"sendCode","email":" NEW@tavrin.test","password":"Correct-Horse-9","purpose":"register"})");
    const auto code = accounts().sentCode("new@tavrin.test", "register");
    ASSERT_TRUE(code);

    // The two passwords differ in the last character only. The refusal comes before any request,
    // so the code is not used up and serves the next attempt.
    act(R"({"act":"register","email":"new@tavrin.test","password":"Correct-Horse-9",)"
        R"("registerConfirmPassword":"Correct-Horse-8","code":")" +
        *code + R"("})");
    EXPECT_EQ(snapshotText("errorMessage"), "Passwords do not match.");
    EXPECT_EQ(requests("/auth/register"), 0u);

    // Address, code and invite all carry stray spaces here; the body that reaches the service must
    // have none. The invite keeps its capitals, unlike the address.
    act(R"({"act":"register","email":" new@tavrin.test ","password":"Correct-Horse-9",)"
        R"("registerConfirmPassword":"Correct-Horse-9","code":" )" +
        *code + R"( ","invite":" FRIEND "})");
    ASSERT_TRUE(model->signedIn()) << model->state().errorMessage;
    // The sign-in asserted above means a registration was sent, so there is a last body to take.
    const auto sent = bodies("/auth/register").back();
    EXPECT_EQ(json::text(sent.if_contains("email")), "new@tavrin.test");
    EXPECT_EQ(json::text(sent.if_contains("code")), *code);
    EXPECT_EQ(json::text(sent.if_contains("invite")), "FRIEND");
    EXPECT_TRUE(hasLog("ok", "Account registered successfully · new@tavrin.test"));
    EXPECT_EQ(subscription->refreshAlls, 1);
    EXPECT_TRUE(accounts().userByEmail("new@tavrin.test"));
}

// The service's own address check answers any text in one pass, as the real one does.
TEST_F(AccountFlow, TheServiceJudgesAnyAddressWithoutFailing) {
    using State = standins::service::AccountStore::EmailState;
    // Asks the store directly, with no bridge or HTTP between. Case and outer spaces are ignored,
    // while a domain without a dot or a space inside the address makes it invalid. The parts of
    // 30,000 characters, one before the @ and one after it, must get a plain answer as well.
    addUser("on@tavrin.test", "Correct-Horse-9");
    const struct {
        std::string email;
        State state;
    } cases[] = {
        {" ON@tavrin.test ", State::registered},
        {"new@tavrin.test", State::available},
        {"new@tavrin", State::invalid},
        {"new @tavrin.test", State::invalid},
        {std::string(30000, 'a') + "@tavrin.test", State::invalid},
        {"a@tavrin." + std::string(30000, 't'), State::invalid},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(accounts().emailState(c.email), c.state) << c.email.substr(0, 40);
    }
}

// The account exists on the service but the pair could not be kept: the user must hear of it.
TEST_F(AccountFlow, RegistrationReportsAPairThatCouldNotBeStored) {
    act(R"({"act":"checkRegistrationEmail","email":"kim@tavrin.test","requestId":"r1"})");
    act(R"({"act":"sendCode","email":"kim@tavrin.test","password":"Correct-Horse-9","purpose":"register"})");
    const auto code = accounts().sentCode("kim@tavrin.test", "register");
    ASSERT_TRUE(code);
    // Set only now, right before the registration, so that the write that fails is the one that
    // stores the new tokens.
    secrets->failNextWrite(-25308);
    act(R"({"act":"register","email":"kim@tavrin.test","password":"Correct-Horse-9",)"
        R"("registerConfirmPassword":"Correct-Horse-9","code":")" +
        *code + R"("})");
    EXPECT_FALSE(model->signedIn());
    EXPECT_EQ(snapshotText("errorMessage"),
              "Registration failed: Unable to securely save sign-in credentials. Please sign in "
              "again.");
    EXPECT_EQ(json::text(json::asObject(snapshot().if_contains("toast")).if_contains("level")),
              "err");
    // Without a signed-in session there is nothing to load, so the refresh that follows a good
    // registration must not start.
    EXPECT_EQ(subscription->refreshAlls, 0);
}

TEST_F(AccountFlow, APasswordResetLetsTheUserSignInWithTheNewPassword) {
    addUser("lu@tavrin.test", "Correct-Horse-9");
    // A weak password is stopped on this side with a warning, so the made-up code is never put to
    // the service.
    act(R"({"act":"resetPassword","email":"lu@tavrin.test","password":"weak","code":"1"})");
    EXPECT_EQ(json::text(json::asObject(snapshot().if_contains("toast")).if_contains("level")),
              "warn");
    EXPECT_EQ(requests("/auth/reset-password"), 0u);

    // The code is created in the store itself and not through the page. Codes are looked up by
    // address and purpose, so the purpose has to match the reset.
    accounts().sendCode("lu@tavrin.test", "reset_password");
    const auto code = *accounts().sentCode("lu@tavrin.test", "reset_password");
    act(R"({"act":"resetPassword","email":" lu@tavrin.test ","password":"Brand-New-Pass-1","code":" )" +
        code + R"( "})");
    EXPECT_TRUE(hasLog("ok", "Password reset. Sign in with your new password."));
    EXPECT_FALSE(model->signedIn());
    // The whole body is compared, so an extra field would fail too. The page's "password" goes out
    // as "new_password", and the spaces around address and code are gone.
    const auto sent = bodies("/auth/reset-password").back();
    EXPECT_EQ(boost::json::value(sent),
              boost::json::parse(
                  R"({"email":"lu@tavrin.test","new_password":"Brand-New-Pass-1","code":")" + code +
                  R"("})"));
    // The reset left the user signed out; this sign-in proves that the service took the new
    // password.
    signIn("lu@tavrin.test", "Brand-New-Pass-1");
}

TEST_F(AccountFlow, APasswordChangeIsSentOnceAndNeverAgainAfterA401) {
    addUser("mo@tavrin.test", "Correct-Horse-9");
    signIn("mo@tavrin.test", "Correct-Horse-9");
    const std::string token = model->state().token;

    // The service itself turns this attempt down, so it counts as the first of the two requests
    // checked below.
    act(R"({"act":"changePassword","currentPassword":"wrong","newPassword":"Brand-New-Pass-1",)"
        R"("confirmPassword":"Brand-New-Pass-1"})");
    EXPECT_EQ(snapshotText("errorMessage"),
              "Failed to change password.: Current password is incorrect");

    // An expired token is the kind of answer that could invite a refresh and a second try. For a
    // password change it must do neither: the error is shown and the session stays.
    accounts().setRouteFault("/me/security/password",
                             failing(401, "AUTH_TOKEN_EXPIRED", "Token expired"));
    act(R"({"act":"changePassword","currentPassword":"Correct-Horse-9","newPassword":"Brand-New-Pass-1",)"
        R"("confirmPassword":"Brand-New-Pass-1"})");
    EXPECT_EQ(requests("/me/security/password"), 2u) << "one request per attempt";
    EXPECT_EQ(requests("/auth/refresh"), 0u);
    EXPECT_EQ(snapshotText("errorMessage"), "Failed to change password.: Token expired");
    EXPECT_TRUE(model->signedIn());

    accounts().clearRouteFault("/me/security/password");
    // Puts a password into the form state first, so that the check for an empty one after the
    // change means something.
    model->set(&AppState::password, std::string("Correct-Horse-9"));
    act(R"({"act":"changePassword","currentPassword":"Correct-Horse-9","newPassword":"Brand-New-Pass-1",)"
        R"("confirmPassword":"Brand-New-Pass-1"})");
    const auto toast = json::asObject(snapshot().if_contains("toast"));
    EXPECT_EQ(json::text(toast.if_contains("level")), "ok");
    EXPECT_EQ(json::text(toast.if_contains("message")), "Password changed.");
    EXPECT_TRUE(model->state().password.empty());
    EXPECT_EQ(model->state().token, token) << "the session goes on";
    // Reads the password from the service's own record: the address gives the id, and the id gives
    // the user.
    EXPECT_EQ(accounts().user(accounts().userByEmail("mo@tavrin.test")->id)->password,
              "Brand-New-Pass-1");
}

TEST_F(AccountFlow, DeletionSignsOutAndTellsTheUser) {
    addUser("ni@tavrin.test", "Correct-Horse-9");
    signIn("ni@tavrin.test", "Correct-Horse-9");
    // The word is compared with its case, so "delete" is refused before anything is sent.
    act(R"({"act":"deleteAccount","accountDeletePassword":"Correct-Horse-9","accountDeleteConfirmation":"delete"})");
    EXPECT_EQ(snapshotText("errorMessage"), "Type DELETE exactly to confirm deletion.");
    EXPECT_EQ(requests("/me/account/delete"), 0u);

    act(R"({"act":"deleteAccount","accountDeletePassword":"wrong","accountDeleteConfirmation":"DELETE"})");
    EXPECT_EQ(snapshotText("errorMessage"), "The current password is incorrect.");
    EXPECT_FALSE(json::asObject(snapshot().if_contains("accountDeletionError")).empty());

    // Saved before the deletion, since the model has no token afterwards and the logout sent to
    // the service is checked against it.
    const std::string token = model->state().token;
    // Spaces around the word are forgiven, capitals are not: " DELETE " passes and is sent as
    // "DELETE".
    act(R"({"act":"deleteAccount","accountDeletePassword":"Correct-Horse-9","accountDeleteConfirmation":" DELETE "})");
    EXPECT_FALSE(model->signedIn());
    EXPECT_EQ(json::text(bodies("/me/account/delete").back().if_contains("confirmation")),
              "DELETE");
    EXPECT_FALSE(accounts().userByEmail("ni@tavrin.test"));
    EXPECT_TRUE(hasLog("ok", "Account deleted"));
    const auto toast = json::asObject(snapshot().if_contains("toast"));
    EXPECT_EQ(json::text(toast.if_contains("message")), "Your account has been deleted.");
    EXPECT_EQ(accounts().logoutTokens(), std::vector<std::string>{token});
    EXPECT_FALSE(json::boolValue(snapshot().if_contains("loading")));
}

TEST_F(AccountFlow, ADeletionRefusedWithAnAccountCodeIsNotRetriedAfterARefresh) {
    addUser("ol@tavrin.test", "Correct-Horse-9");
    signIn("ol@tavrin.test", "Correct-Horse-9");
    // A 401 that names the password as the cause is final: a new token would not make the password
    // right, so there is one request and no refresh.
    accounts().setRouteFault("/me/account/delete",
                             failing(401, "ME_CURRENT_PASSWORD_INVALID", "Wrong password"));
    act(R"({"act":"deleteAccount","accountDeletePassword":"x","accountDeleteConfirmation":"DELETE"})");
    EXPECT_EQ(requests("/me/account/delete"), 1u);
    EXPECT_EQ(requests("/auth/refresh"), 0u);
    EXPECT_EQ(snapshotText("errorMessage"), "The current password is incorrect.");

    // A 401 without that account code is taken as a matter of the token: refresh once, then try
    // once more. With the single request from before, that makes 1 + 2 = 3. The retry fails as
    // well, but the refresh worked, so the user stays signed in.
    accounts().setRouteFault("/me/account/delete", failing(401, "", "Unauthorized"));
    act(R"({"act":"deleteAccount","accountDeletePassword":"x","accountDeleteConfirmation":"DELETE"})");
    EXPECT_EQ(requests("/me/account/delete"), 3u) << "one refresh, one retry";
    EXPECT_EQ(requests("/auth/refresh"), 1u);
    EXPECT_TRUE(model->signedIn());
}

TEST_F(AccountFlow, LogoutClearsEverythingAndTellsTheServiceOnce) {
    addUser("pa@tavrin.test", "Correct-Horse-9");
    signIn("pa@tavrin.test", "Correct-Horse-9");
    const std::string token = model->state().token;
    // Gives the logout something to clear in the model and in the settings.
    model->set(&AppState::profile, boost::json::object{{"id", 7}});
    model->set(&AppState::wallet, boost::json::object{{"balance", 100}});
    settings->set("tavrin.offline.user_id", boost::json::value("7"));
    act(R"({"act":"logout"})");
    EXPECT_FALSE(model->signedIn());
    EXPECT_TRUE(model->state().profile.empty());
    EXPECT_TRUE(model->state().wallet.empty());
    EXPECT_FALSE(settings->contains("tavrin.offline.user_id"));
    EXPECT_EQ(model->state().email, "pa@tavrin.test") << "the form keeps the address";
    EXPECT_TRUE(hasLog("info", "Signed out"));
    EXPECT_EQ(accounts().logoutTokens(), std::vector<std::string>{token});
    EXPECT_FALSE(accounts().userForAccessToken(token));
    // Two separate checks: the read of the secret store has to succeed, and it has to find
    // nothing. A failed read would not prove that the pair is gone.
    auto stored = model->credentialVault().restore();
    ASSERT_TRUE(stored.ok());
    EXPECT_FALSE(stored->has_value());

    act(R"({"act":"logout"})");
    EXPECT_EQ(accounts().logoutTokens().size(), 1u) << "nobody was signed in the second time";
}

TEST_F(AccountFlow, ARestartKeepsTheSession) {
    addUser("qi@tavrin.test", "Correct-Horse-9");
    signIn("qi@tavrin.test", "Correct-Horse-9");
    // Copied out before makeModel puts a new model in place of this one.
    const std::string token = model->state().token;
    const std::string refresh = model->state().refreshToken;

    // The new model starts signed out, although the pair is in the store; only the restore brings
    // the session back.
    makeModel();
    EXPECT_FALSE(model->signedIn());
    model->account().restoreCredentialsInBackground();
    // The restore runs in the background, so the test waits for the refresh that follows it before
    // it looks at tokens and counters.
    ASSERT_TRUE(runUntil([&] { return subscription->refreshAlls == 1; }));
    EXPECT_EQ(model->state().token, token);
    EXPECT_EQ(model->state().refreshToken, refresh);
    EXPECT_EQ(requests("/me/session/current"), 1u) << "the restored session is validated";
    EXPECT_EQ(subscription->announcements, 1);
    EXPECT_EQ(subscription->tickerStarts, 1);
    EXPECT_EQ(nodes->latencyRefreshes, 1);
}

TEST_F(AccountFlow, ARestoredSessionTheServiceEndedIsTerminated) {
    addUser("ru@tavrin.test", "Correct-Horse-9");
    signIn("ru@tavrin.test", "Correct-Horse-9");
    // The service ends the session while the stored pair stays as it was, so the restore finds
    // tokens that look good until they are validated.
    accounts().revokeSession(model->state().refreshToken);
    makeModel();
    model->account().restoreCredentialsInBackground();
    // Neither half is enough alone: the refresh is also "not running" before it starts, and the
    // request is counted before its answer has been handled.
    ASSERT_TRUE(runUntil([&] {
        return !model->account().startupSessionRefreshRunning() &&
               requests("/me/session/current") == 1;
    }));
    actor.poll();
    EXPECT_FALSE(model->signedIn());
    EXPECT_EQ(model->state().errorMessage,
              "Your account security state changed. Please sign in again.");
    EXPECT_EQ(subscription->refreshAlls, 0);
}

// The restore's first read fails and retries a second later; the user signs in meanwhile. The
// restore's result is dropped, but the launch still starts what does not depend on the session.
TEST_F(AccountFlow, StartUpStepsRunWhenTheRestoreLandsAfterASignIn) {
    addUser("sa@tavrin.test", "Correct-Horse-9");
    // Must be set before the restore starts, as it has to hit the restore's first read.
    secrets->failNextRead(-25308);
    model->account().restoreCredentialsInBackground();
    // Lets that first read fail before the sign-in, so the retry is waiting on the test clock
    // while the user signs in.
    actor.poll();
    signIn("sa@tavrin.test", "Correct-Horse-9");
    const std::string token = model->state().token;
    // Brings the retry due. It now finds a newer session, and its own result must not replace that
    // session's token.
    clock->advance(std::chrono::seconds(1));
    actor.poll();
    clock->advance(std::chrono::seconds(8));
    actor.poll();
    EXPECT_EQ(model->state().token, token);
    // Exactly one each: the late restore still starts these steps, and the sign-in must not have
    // them run twice.
    EXPECT_EQ(subscription->announcements, 1);
    EXPECT_EQ(subscription->tickerStarts, 1);
    EXPECT_EQ(nodes->latencyRefreshes, 1);
}

TEST_F(AccountFlow, RevokingAnotherDeviceReloadsTheListAndRevokingThisOneSignsOut) {
    const auto id = addUser("tu@tavrin.test", "Correct-Horse-9");
    // Gives the account a second session on another device before this one signs in, so there are
    // two to choose from.
    accounts().issue(id, {"OLD-1", "Old laptop"});
    signIn("tu@tavrin.test", "Correct-Horse-9");
    const auto sessions = accounts().activeSessions(id);
    ASSERT_EQ(sessions.size(), 2u);
    // The order of the sessions is not relied on: whichever carries OLD-1 is the other device, and
    // the remaining one is this device.
    const auto old = sessions[0].deviceID == "OLD-1" ? sessions[0] : sessions[1];
    const auto own = sessions[0].deviceID == "OLD-1" ? sessions[1] : sessions[0];

    act(R"({"act":"revokeSession","sessionId":)" + std::to_string(old.id) +
        R"(,"deviceId":"OLD-1"})");
    const auto items =
        json::asArray(json::asObject(snapshot().if_contains("sessions")).if_contains("items"));
    // One of the two is left, which shows that the list was loaded again after the revocation.
    EXPECT_EQ(items.size(), 1u);
    EXPECT_EQ(json::text(json::asObject(snapshot().if_contains("toast")).if_contains("message")),
              "Device revoked");

    // The spaces around the device id must not hide that this is the device in use; otherwise the
    // session would be revoked on the service and the model would still look signed in.
    act(R"({"act":"revokeSession","sessionId":)" + std::to_string(own.id) +
        R"(,"deviceId":" DEV-1 "})");
    EXPECT_EQ(subscription->authorizationFailures.size(), 1u);
    EXPECT_FALSE(model->signedIn());
}

// Switching accounts never shows the previous account's data, after a forced end and after a
// direct switch alike.
TEST_F(AccountFlow, SwitchingAccountsNeverShowsThePreviousAccountsData) {
    addUser("ua@tavrin.test", "Correct-Horse-9");
    addUser("ub@tavrin.test", "Correct-Horse-9");
    const auto fill = [this] {
        model->set(&AppState::profile, boost::json::object{{"id", 1}, {"email", "ua@tavrin.test"}});
        // These fields share one type, so a single loop can fill them through member pointers. A
        // field added here needs its check in `cleared` as well, or a leftover would go unseen.
        for (auto field : {&AppState::dashboard, &AppState::subscriptionDetail, &AppState::wallet,
                           &AppState::invite, &AppState::orders, &AppState::sessions}) {
            model->set(field, boost::json::object{{"owner", "ua"}});
        }
    };
    const auto cleared = [this] {
        const AppState& s = model->state();
        return s.profile.empty() && s.dashboard.empty() && s.subscriptionDetail.empty() &&
               s.wallet.empty() && s.invite.empty() && s.orders.empty() && s.sessions.empty();
    };

    signIn("ua@tavrin.test", "Correct-Horse-9");
    fill();
    // No logout in between: the second sign-in alone has to drop what the first account left.
    signIn("ub@tavrin.test", "Correct-Horse-9");
    EXPECT_TRUE(cleared()) << "a direct switch";
    EXPECT_TRUE(json::asObject(snapshot().if_contains("wallet")).empty());

    signIn("ua@tavrin.test", "Correct-Horse-9");
    // The switch has emptied the fields, so they are filled again; without this the check after
    // the forced end would pass with nothing to clear.
    fill();
    model->account().terminateSession("ended");
    EXPECT_TRUE(cleared()) << "a forced end";
}

// A failed write while switching ends the previous account completely; an older failed write
// never wipes the tokens of a newer session.
TEST_F(AccountFlow, AFailedWriteDuringASwitchEndsSignedOutAndStopsTheRuntime) {
    addUser("va@tavrin.test", "Correct-Horse-9");
    addUser("vb@tavrin.test", "Correct-Horse-9");
    signIn("va@tavrin.test", "Correct-Horse-9");
    // Marks a connection as running, so that ending the session has something to stop; `stops`
    // below counts it.
    model->set(&AppState::connected, true);
    model->set(&AppState::wallet, boost::json::object{{"owner", "va"}});
    // Set after the first sign-in has stored its pair, so it is the write of the second account
    // that fails.
    secrets->failNextWrite(-25308);
    act(R"({"act":"login","email":"vb@tavrin.test","password":"Correct-Horse-9"})");
    EXPECT_FALSE(model->signedIn());
    EXPECT_TRUE(model->state().wallet.empty());
    EXPECT_FALSE(model->state().connected);
    EXPECT_EQ(connection->stops, 1);
    EXPECT_EQ(snapshotText("errorMessage"),
              "Login failed.: Unable to securely save sign-in credentials. Please sign in again.");
}

// The write fails after the session moved on (a newer pair landed meanwhile): the sign-in
// ends as stale, and the newer tokens and the signed-in state stay.
TEST_F(AccountFlow, AFailedWriteAfterTheSessionMovedOnLeavesTheNewerTokens) {
    addUser("xa@tavrin.test", "Correct-Horse-9");
    addUser("xb@tavrin.test", "Correct-Horse-9");
    signIn("xa@tavrin.test", "Correct-Horse-9");
    // The two settings work together: the write first waits, which leaves time to change the
    // session, and fails once it is released.
    secrets->holdNextWrite();
    secrets->failNextWrite(-25308);
    // Not `act`, which runs the flow to its end: the login cannot end while its write is held, so
    // `act` would wait until its time limit.
    post(R"({"act":"login","email":"xb@tavrin.test","password":"Correct-Horse-9"})");
    ASSERT_TRUE(runUntil([&] { return secrets->writeHeld(); }));
    // This is what makes the waiting sign-in stale. The generation moves first and the newer pair
    // follows, as if another session had landed.
    model->advanceSessionGeneration();
    model->set(&AppState::token, std::string("newer-access"));
    model->set(&AppState::refreshToken, std::string("newer-refresh"));
    secrets->releaseHeldWrite();
    // The login flag falls when the flow ends, so from here the failed write has had its chance to
    // do harm.
    ASSERT_TRUE(runUntil([&] { return !model->state().isLoggingIn; }));
    actor.poll();
    EXPECT_TRUE(model->signedIn());
    EXPECT_EQ(model->state().token, "newer-access");
    EXPECT_EQ(model->state().refreshToken, "newer-refresh");
    EXPECT_TRUE(model->state().errorMessage.empty()) << model->state().errorMessage;
}

// Without a code of its own, the referral code is the link's first "invite" query item, read as
// a URL's query items are: percent-escapes decoded, a plus kept.
TEST_F(AccountFlow, TheInviteCodeIsReadFromTheLinksQuery) {
    // In the second link %20Z%2B9%26x decodes to " Z+9&x" and is copied without its leading space.
    // The escaped & does not end the item, so the query is split before it is decoded. Names are
    // decoded too, since invit%65 counts as invite. An item without a value gives nothing, and
    // neither does one that stands in the fragment.
    const struct {
        const char* link;
        const char* copied;  // nothing copied when null
    } cases[] = {
        {"https://tavrin.test/r?invite=AB+C1", "AB+C1"},
        {"https://tavrin.test/r?from=app&invite=%20Z%2B9%26x&invite=second#invite=frag", "Z+9&x"},
        {"https://tavrin.test/r?invit%65=E5", "E5"},
        {"https://tavrin.test/r?invite", nullptr},
        {"https://tavrin.test/r?other=1", nullptr},
        {"https://tavrin.test/r#invite=frag", nullptr},
        {"https://[::1/r?invite=X1", nullptr},  // not a URL
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.link);
        // The port keeps its calls across cases, so without this the count of one would fail from
        // the second copy on.
        port.clearCalls();
        model->set(&AppState::invite, boost::json::object{{"inviteUrl", c.link}});
        act(R"({"act":"copyInviteCode"})");
        const auto copies = port.calls(desktop::DesktopCall::Kind::setClipboardText);
        const auto toast = json::asObject(snapshot().if_contains("toast"));
        if (c.copied) {
            ASSERT_EQ(copies.size(), 1u);
            EXPECT_EQ(copies[0].text, c.copied);
            EXPECT_EQ(json::text(toast.if_contains("message")), "Invite code copied");
        } else {
            EXPECT_TRUE(copies.empty());
            EXPECT_EQ(json::text(toast.if_contains("message")),
                      "No invite code is available to copy");
        }
    }
}

// Every road to a new session generation stops the work of the old one: node tests (silently)
// and an own-node import.
TEST_F(AccountFlow, ANewSessionGenerationStopsTheWorkOfTheOldOne) {
    addUser("gx@tavrin.test", "Correct-Horse-9");
    addUser("gy@tavrin.test", "Correct-Horse-9");
    // The first road signs in another user over the current one, so it is a direct switch and not
    // a sign-in from a signed-out state.
    const struct {
        const char* name;
        std::function<void()> advance;
    } roads[] = {
        {"sign-in", [&] { signIn("gy@tavrin.test", "Correct-Horse-9"); }},
        {"sign-out", [&] { act(R"({"act":"logout"})"); }},
        {"forced end", [&] { model->account().terminateSession("ended"); }},
    };
    for (const auto& road : roads) {
        SCOPED_TRACE(road.name);
        signIn("gx@tavrin.test", "Correct-Horse-9");
        // Cleared after the sign-in of this round, because that sign-in may start a new generation
        // and cancel work by itself. What is counted below then comes from the road alone.
        nodes->cancelledTests.clear();
        ownNodes->cancelledImports = 0;
        // The flags stand for a node test and an import under way, so that the road finds work to
        // stop.
        model->set(&AppState::testingNodes, true);
        model->set(&AppState::ownNodeImportBusy, true);
        const auto before = model->sessionGeneration();
        road.advance();
        actor.poll();
        ASSERT_NE(model->sessionGeneration(), before);
        // One cancellation and no more, with the flag that asks for silence set.
        EXPECT_EQ(nodes->cancelledTests, std::vector<bool>{true});
        EXPECT_EQ(ownNodes->cancelledImports, 1);
    }
}

TEST_F(AccountFlow, AFailureAfterASignOutIsDropped) {
    addUser("wa@tavrin.test", "Correct-Horse-9");
    // The request first waits in the service and answers with the 500 once released, which puts
    // the sign-out between the request and its failure.
    RouteFault heldThenBroken = failing(500, "BROKEN", "Broken");
    heldThenBroken.hold = true;
    accounts().setRouteFault("/auth/reset-password", heldThenBroken);
    // Started without waiting for its end, which cannot come while the service holds the request.
    auto reset = start(
        R"({"act":"resetPassword","email":"wa@tavrin.test","password":"Brand-New-Pass-1","code":"1"})");
    // The sign-out must come after the request has reached the service; otherwise it would not
    // overtake anything.
    ASSERT_TRUE(runUntil([&] { return accounts().heldRequests("/auth/reset-password") == 1; }));
    // Nobody is signed in here. The logout still has to make the pending reset's outcome count as
    // old.
    act(R"({"act":"logout"})");
    accounts().releaseHeld();
    // The reset ends only once its failure has reached the model.
    ASSERT_TRUE(runUntil([&] { return reset->done.load(); }));
    ASSERT_FALSE(reset->error);
    actor.poll();
    EXPECT_EQ(requests("/auth/reset-password"), 1u);
    // Dropping the failure must not leave the page busy: the loading flag is down although no
    // error was shown or logged.
    EXPECT_FALSE(model->state().loading);
    EXPECT_TRUE(model->state().errorMessage.empty());
    EXPECT_FALSE(hasLog("err", "Password reset failed: Broken"));
}

}  // namespace
}  // namespace tavrin::testing
