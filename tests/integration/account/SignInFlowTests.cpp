// Sign-in with password, with code and through the device limit, end to end through the page's
// bridge and the stand-in service.
#include "integration/account/AccountServiceFixture.hpp"

#include "TAVRINMac/account/AccountSession.hpp"
#include "TAVRINMacRoutingCore/auth/AuthCredentialVault.hpp"

namespace tavrin::testing {
namespace {

using SignInFlow = AccountServiceFixture;

TEST_F(SignInFlow, APasswordSignInLandsTheSessionAndStoresIt) {
    addUser("ada@tavrin.test", "Correct-Horse-9");
    // In the raw string \n stays two characters, which the JSON parser turns into a line break, so
    // the email arrives with blanks on both sides. The password differs from the right one only by
    // its leading space; if it were trimmed, this attempt would succeed.
    act(R"({"act":"login","email":"  Ada@tavrin.test \n","password":" Correct-Horse-9"})");
    EXPECT_FALSE(model->signedIn()) << "the password is sent as typed, spaces included";
    // The message is the label "Login failed.", a colon and the service's own text, which explains
    // the odd ".:" in the middle.
    EXPECT_EQ(snapshotText("errorMessage"), "Login failed.: Email or password is incorrect");

    act(R"({"act":"login","email":"  Ada@tavrin.test \n","password":"Correct-Horse-9"})");
    ASSERT_TRUE(model->signedIn()) << model->state().errorMessage;
    // The refused attempt also posted a body, so the last one belongs to the successful sign-in.
    const auto sent = bodies("/auth/login").back();
    EXPECT_EQ(json::text(sent.if_contains("email")), "Ada@tavrin.test");
    EXPECT_FALSE(sent.contains("code"));
    // Comparing the whole object catches an added field as well as a missing or changed one; the
    // order of the keys does not matter.
    EXPECT_EQ(boost::json::value(sent.at("device")), boost::json::parse(R"j({
        "device_id":"DEV-1","device_name":"Linux (6.1.0)","platform":"linux",
        "os_version":"6.1.0","app_version":"1.3.1","guest_proof":{"proof":"guest-proof-1"}})j"));

    EXPECT_TRUE(hasLog("ok", "Account login successful · Ada@tavrin.test"));
    EXPECT_EQ(model->state().email, "Ada@tavrin.test");
    EXPECT_EQ(settings->optionalString("email"), "Ada@tavrin.test");
    // The counter covers both attempts, so a refresh after the refused one as well would make it
    // 2.
    EXPECT_EQ(subscription->refreshAlls, 1);
    const auto auth = authSnapshot();
    EXPECT_FALSE(json::boolValue(auth.if_contains("isLoggingIn")));
    EXPECT_FALSE(json::boolValue(snapshot().if_contains("loading")));
    EXPECT_TRUE(snapshotText("errorMessage").empty());
    // Asks the service whose token the model holds, which proves that the session is one it issued
    // to this user and not merely that some token was set.
    EXPECT_EQ(accounts().userForAccessToken(model->state().token),
              accounts().userByEmail("ada@tavrin.test")->id);

    auto stored = model->credentialVault().restore();
    // Restoring can succeed and still find nothing, so the result and the optional inside it are
    // checked separately before being dereferenced.
    ASSERT_TRUE(stored.ok());
    ASSERT_TRUE(stored->has_value());
    EXPECT_EQ((*stored)->accessToken, model->state().token);
    EXPECT_EQ((*stored)->refreshToken, model->state().refreshToken);
}

TEST_F(SignInFlow, LocalChecksSendNothing) {
    struct Case {
        const char* email;
        const char* password;
        const char* message;
    };
    // The first three cases carry a password, so only the email can be at fault: empty, a domain
    // without a dot, and a space in the middle that trimming the ends cannot remove. The last has
    // a good email and lacks only the password.
    const std::vector<Case> cases{
        {"", "x", "Please enter your email."},
        {"ada@tavrin", "x", "Please enter a valid email."},
        {"ada @tavrin.test", "x", "Please enter a valid email."},
        {"ada@tavrin.test", "", "Please enter your password."},
    };
    for (const auto& c : cases) {
        act(std::string(R"({"act":"login","email":")") + c.email + R"(","password":")" +
            c.password + R"("})");
        EXPECT_EQ(snapshotText("errorMessage"), c.message) << c.email;
        EXPECT_TRUE(hasLog("warn", c.message));
    }
    // Checked after the loop, so a request from any of the four cases would show.
    EXPECT_EQ(requests("/auth/login"), 0u);
}

TEST_F(SignInFlow, ACodeDemandArmsTheCodeFieldAndTheSentCodeSignsIn) {
    const auto id = addUser("bo@tavrin.test", "Correct-Horse-9");
    // The password is right, so the refusal below can come only from the demand for a code.
    accounts().setRequiresCode(id, true);
    act(R"({"act":"login","email":"bo@tavrin.test","password":"Correct-Horse-9"})");
    EXPECT_FALSE(model->signedIn());
    EXPECT_TRUE(json::boolValue(authSnapshot().if_contains("loginRequiresCode")));
    EXPECT_EQ(snapshotText("errorMessage"), "Login failed.: Email verification required");

    // Without a code the form refuses on its own; the address compares without case.
    act(R"({"act":"login","email":"BO@tavrin.test","password":"Correct-Horse-9","code":"  "})");
    // The code was two spaces, which counts as no code at all.
    EXPECT_EQ(snapshotText("errorMessage"), "Please enter the verification code.");
    // Still the one request from the first attempt; the form's refusal added none.
    EXPECT_EQ(requests("/auth/login"), 1u);

    act(R"({"act":"sendCode","email":"bo@tavrin.test","password":"Correct-Horse-9","purpose":"login"})");
    EXPECT_EQ(requests("/auth/preflight-code"), 0u) << "the service already asked for a code";
    const auto auth = authSnapshot();
    EXPECT_EQ(json::number(auth.if_contains("codeCooldown")), 60);
    EXPECT_EQ(json::text(auth.if_contains("message")), "Verification code sent.");
    EXPECT_TRUE(hasLog("ok", "Verification code sent. · bo@tavrin.test"));
    const auto code = accounts().sentCode("bo@tavrin.test", "login");
    // The code is dereferenced below to build the next act, so the test cannot go on without it.
    ASSERT_TRUE(code);

    // The cooldown keeps a second request back.
    act(R"({"act":"sendCode","email":"bo@tavrin.test","password":"Correct-Horse-9","purpose":"login"})");
    // Counted by the service: two identical acts, one code sent.
    EXPECT_EQ(accounts().codesSent(), 1u);

    // The pieces join so that the code has a space on either side, as pasted text might. The body
    // checked below must carry it without them.
    act(R"({"act":"login","email":"bo@tavrin.test","password":"Correct-Horse-9","code":" )" +
        *code + R"( "})");
    ASSERT_TRUE(model->signedIn()) << model->state().errorMessage;
    EXPECT_EQ(json::text(bodies("/auth/login").back().if_contains("code")), *code);
    // Signing in also disarms the demand; left set, it would make the form ask for a code at the
    // next sign-in.
    EXPECT_FALSE(json::boolValue(authSnapshot().if_contains("loginRequiresCode")));
}

TEST_F(SignInFlow, ASignInCodeChecksThePasswordFirst) {
    addUser("cy@tavrin.test", "Correct-Horse-9");
    // The purpose is empty, and the act is still handled as a sign-in code, with the password
    // check that this brings.
    act(R"({"act":"sendCode","email":"cy@tavrin.test","password":"wrong","purpose":""})");
    EXPECT_EQ(requests("/auth/preflight-code"), 1u);
    // The preflight failed, so the flow stopped before asking for a code and no mail goes out for
    // a wrong password.
    EXPECT_EQ(requests("/auth/send-code"), 0u);
    EXPECT_EQ(snapshotText("errorMessage"), "Email or password is incorrect.");
    // Both busy flags must fall on the failure path too, or the form would look as if it were
    // still working.
    EXPECT_FALSE(json::boolValue(authSnapshot().if_contains("isSendingCode")));
    EXPECT_FALSE(json::boolValue(authSnapshot().if_contains("isCheckingPassword")));
}

TEST_F(SignInFlow, TheDeviceLimitOpensAChallengeThatSigningOutAnOldDeviceResolves) {
    const auto id = addUser("di@tavrin.test", "Correct-Horse-9");
    // One place, already taken by OLD-1 on the next line, so signing in from DEV-1 would make two
    // sessions against a limit of one.
    accounts().setDeviceLimit(id, 1);
    accounts().issue(id, {"OLD-1", "Old laptop"});
    act(R"({"act":"login","email":"di@tavrin.test","password":"Correct-Horse-9"})");
    EXPECT_FALSE(model->signedIn());
    const auto challenge = json::asObject(snapshot().if_contains("deviceChallenge"));
    EXPECT_EQ(json::number(challenge.if_contains("deviceLimit")), 1);
    // The device id that makeModel gave the model, which lets the page tell this device from the
    // ones it may sign out.
    EXPECT_EQ(json::text(challenge.if_contains("currentDeviceId")), "DEV-1");
    const auto devices = json::asArray(challenge.if_contains("activeDevices"));
    ASSERT_EQ(devices.size(), 1u);
    EXPECT_EQ(json::text(devices[0].as_object().if_contains("device_id")), "OLD-1");
    // Unlike other refusals this text has no "Login failed." label, and the entry is logged as a
    // warning: the flow is waiting for a choice, not over.
    EXPECT_EQ(snapshotText("errorMessage"),
              "Device limit reached. Select an old device to sign out before continuing.");
    EXPECT_TRUE(hasLog("warn", "Device limit reached · 1 online devices"));
    EXPECT_TRUE(json::asObject(snapshot().if_contains("toast")).empty()) << "no toast";

    // An empty choice is refused locally and leaves the challenge open, which is why the next act
    // can still resolve it.
    act(R"({"act":"resolveDeviceLimit","deviceId":""})");
    EXPECT_TRUE(hasLog("warn", "Select a device to sign out"));
    EXPECT_EQ(requests("/auth/login-revoke"), 0u);

    // The act names only a device. The email and password come from the sign-in that opened the
    // challenge, so the user need not type them again.
    act(R"({"act":"resolveDeviceLimit","deviceId":"OLD-1"})");
    ASSERT_TRUE(model->signedIn()) << model->state().errorMessage;
    EXPECT_TRUE(json::asObject(snapshot().if_contains("deviceChallenge")).empty());
    EXPECT_TRUE(hasLog("ok", "Old device signed out and login completed"));
    const auto standing = accounts().activeSessions(id);
    // Exactly one session, and it is DEV-1: the old device is really gone on the service's side
    // and the limit of one holds.
    ASSERT_EQ(standing.size(), 1u);
    EXPECT_EQ(standing[0].deviceID, "DEV-1");
    EXPECT_EQ(subscription->refreshAlls, 1);
}

TEST_F(SignInFlow, DismissingTheChallengeForgetsItsCredentials) {
    const auto id = addUser("ed@tavrin.test", "Correct-Horse-9");
    accounts().setDeviceLimit(id, 1);
    accounts().issue(id, {"OLD-1", "Old laptop"});
    act(R"({"act":"login","email":"ed@tavrin.test","password":"Correct-Horse-9"})");
    act(R"({"act":"dismissDeviceChallenge"})");
    EXPECT_TRUE(json::asObject(snapshot().if_contains("deviceChallenge")).empty());
    EXPECT_TRUE(hasLog("info", "Device switch login cancelled"));
    // The same act completes the sign-in in the test above. After the dismissal there is nothing
    // left to complete it with, so no request may leave.
    act(R"({"act":"resolveDeviceLimit","deviceId":"OLD-1"})");
    EXPECT_EQ(requests("/auth/login-revoke"), 0u);
}

// A second click while the first sign-in is under way sends nothing, and neither does a second
// pick of a device while one revocation runs.
TEST_F(SignInFlow, ASecondClickNeverSendsASecondRequest) {
    const auto id = addUser("fa@tavrin.test", "Correct-Horse-9");
    // The final true makes the service hold the request until releaseHeld, which keeps the first
    // sign-in open for as long as the test needs.
    accounts().setRouteFault("/auth/login", {std::chrono::milliseconds(0), std::nullopt, true});
    const std::string login =
        R"({"act":"login","email":"fa@tavrin.test","password":"Correct-Horse-9"})";
    post(login);
    // Waiting until the service has the request makes sure that the second click falls within the
    // first sign-in and not before it.
    ASSERT_TRUE(runUntil([&] { return accounts().heldRequests("/auth/login") == 1; }));
    post(login);
    // Gives the second click its turn while the first is still held. If the hold were released
    // earlier, the click might be handled after the sign-in had ended, and the test would prove
    // nothing.
    actor.poll();
    accounts().releaseHeld();
    // Both conditions are needed, as the session may be in place before the busy flag falls.
    ASSERT_TRUE(runUntil([&] { return model->signedIn() && !model->state().isLoggingIn; }));
    actor.poll();
    EXPECT_EQ(requests("/auth/login"), 1u);
    // The extra click is dropped silently; it must not leave an error on a sign-in that worked.
    EXPECT_TRUE(model->state().errorMessage.empty());

    act(R"({"act":"logout"})");
    accounts().setDeviceLimit(id, 1);
    accounts().issue(id, {"OLD-1", "Old laptop"});
    accounts().issue(id, {"OLD-2", "Old phone"});
    // Two old sessions now fill a limit of two, so the next sign-in is challenged with two devices
    // to choose from.
    accounts().setDeviceLimit(id, 2);
    act(login);
    ASSERT_FALSE(json::asObject(snapshot().if_contains("deviceChallenge")).empty());
    accounts().setRouteFault("/auth/login-revoke",
                             {std::chrono::milliseconds(0), std::nullopt, true});
    post(R"({"act":"resolveDeviceLimit","deviceId":"OLD-1"})");
    ASSERT_TRUE(runUntil([&] { return accounts().heldRequests("/auth/login-revoke") == 1; }));
    // Names the other device on purpose: if this pick got through, it would sign out a second
    // session and not just repeat the first revocation.
    post(R"({"act":"resolveDeviceLimit","deviceId":"OLD-2"})");
    actor.poll();
    accounts().releaseHeld();
    ASSERT_TRUE(runUntil([&] { return model->signedIn() && !model->state().isLoggingIn; }));
    EXPECT_EQ(requests("/auth/login-revoke"), 1u);
    // OLD-2 and DEV-1 remain. Had both picks been carried out, only DEV-1 would be left and the
    // count would be 1.
    EXPECT_EQ(accounts().activeSessions(id).size(), 2u) << "only one old device was signed out";
}

TEST_F(SignInFlow, AReplyForAnAPIBaseTheUserLeftIsDropped) {
    addUser("ga@tavrin.test", "Correct-Horse-9");
    accounts().setRouteFault("/auth/login", {std::chrono::milliseconds(0), std::nullopt, true});
    post(R"({"act":"login","email":"ga@tavrin.test","password":"Correct-Horse-9"})");
    ASSERT_TRUE(runUntil([&] { return accounts().heldRequests("/auth/login") == 1; }));
    // The base changes only once the service holds the request, so the reply is sure to belong to
    // the base that was left.
    model->set(&AppState::apiBase, std::string("https://api.tavrin-b.test/api/v1"));
    accounts().releaseHeld();
    // Waits for the busy flag alone, since the session must never appear. The flag has to fall
    // even though the reply is ignored, or the form would stay blocked.
    ASSERT_TRUE(runUntil([&] { return !model->state().isLoggingIn; }));
    actor.poll();
    EXPECT_FALSE(model->signedIn());
    // The request was not refused, it just no longer matters, so the user sees neither an error
    // nor a toast.
    EXPECT_TRUE(model->state().errorMessage.empty());
    EXPECT_TRUE(model->state().toast.empty());
}

TEST_F(SignInFlow, AServiceFailureIsReportedUnderTheSignInLabel) {
    addUser("ha@tavrin.test", "Correct-Horse-9");
    // The service answers with this failure although the credentials are right. The hold is off,
    // so act can run to its end.
    accounts().setRouteFault("/auth/login", {std::chrono::milliseconds(0),
                                             standins::service::AccountStore::Failure{
                                                 503, "MAINTENANCE", "Down for maintenance", {}},
                                             false});
    act(R"({"act":"login","email":"ha@tavrin.test","password":"Correct-Horse-9"})");
    // The user sees the label and the service's message; the status 503 and the code MAINTENANCE
    // stay out of the text.
    EXPECT_EQ(snapshotText("errorMessage"), "Login failed.: Down for maintenance");
    const auto toast = json::asObject(snapshot().if_contains("toast"));
    EXPECT_EQ(json::text(toast.if_contains("level")), "err");
    // A real failure raises a full toast, with the level and two more fields, whereas the device
    // limit leaves the toast empty.
    EXPECT_EQ(toast.size(), 3u);
    EXPECT_TRUE(hasLog("err", "Login failed.: Down for maintenance"));
    EXPECT_FALSE(json::boolValue(authSnapshot().if_contains("isLoggingIn")));
}

}  // namespace
}  // namespace tavrin::testing
