// The device proof that sign-in, registration and the device-limit sign-in carry: made by the
// app's own road, checked by the stand-in as it checks the guest authorization's.
#include "integration/guest/GuestAccessFixture.hpp"

#include "TAVRINMacRoutingCore/crypto/Crypto.hpp"
#include "TAVRINMacRoutingCore/guest/GuestJSON.hpp"

namespace tavrin::testing {
namespace {

using namespace std::chrono_literals;

// Takes device.guest_proof out of a request body. A sign-in sent without a proof is expected to
// read as an object with no nonce.
boost::json::object sentProof(const boost::json::object& body) {
    return json::asObject(json::asObject(body.if_contains("device")).if_contains("guest_proof"));
}

// Returns error.code from an answer. A body that does not parse, or is not an object, gives an
// empty string instead of throwing, so an empty result means only that no code was found.
std::string errorCode(const HTTPResponse& response) {
    boost::system::error_code ec;
    const auto parsed = boost::json::parse(response.body, ec);
    if (ec || !parsed.is_object()) return {};
    return json::text(json::asObject(parsed.as_object().if_contains("error")).if_contains("code"));
}

TEST_F(GuestAccessFixture, RegistrationAndSignInCarryThisDevicesProofAndEndGuestAccess) {
    bootstrap();
    ASSERT_TRUE(model->state().guestAccess) << lastLog();
    // Kept to show later that signing in stopped further guest authorizations.
    const auto authorizations = service().authorizeCount();

    act(R"({"act":"checkRegistrationEmail","email":"new@tavrin.test","requestId":"r1"})");
    act(R"({"act":"sendCode","email":"new@tavrin.test","password":"Correct-Horse-9","purpose":"register"})");
    const auto code = standin->accounts().sentCode("new@tavrin.test", "register");
    ASSERT_TRUE(code) << model->state().errorMessage;
    act(R"({"act":"register","email":"new@tavrin.test","password":"Correct-Horse-9",)"
        R"("registerConfirmPassword":"Correct-Horse-9","code":")" +
        *code + R"("})");
    ASSERT_TRUE(model->signedIn()) << model->state().errorMessage;
    const auto registered = sentProof(bodies("/auth/register").back());
    EXPECT_EQ(json::text(registered.if_contains("device_public_key")), devicePublicKey());
    EXPECT_EQ(registered.at("local_cache_version").as_int64(), 0);
    EXPECT_EQ(service().acceptedProofs().back(), registered);

    // Signed in, guest access is over: no cache, no refresh, no guest toast.
    EXPECT_FALSE(model->state().guestAccess);
    EXPECT_FALSE(cacheItem());
    // Moves time on so that a guest refresh still due in these two minutes would raise the count.
    advance(120s);
    EXPECT_EQ(service().authorizeCount(), authorizations);
    EXPECT_FALSE(json::text(model->state().toast.if_contains("message")).starts_with("Guest"));

    act(R"({"act":"logout"})");
    ASSERT_FALSE(model->signedIn());
    act(R"({"act":"login","email":"new@tavrin.test","password":"Correct-Horse-9"})");
    ASSERT_TRUE(model->signedIn()) << model->state().errorMessage;
    const auto signedIn = sentProof(bodies("/auth/login").back());
    EXPECT_EQ(json::text(signedIn.if_contains("device_public_key")), devicePublicKey());
    // The device key is the same as at registration but the nonce must differ, because a proof is
    // accepted once only.
    EXPECT_NE(json::text(signedIn.if_contains("nonce")),
              json::text(registered.if_contains("nonce")));
    EXPECT_EQ(service().acceptedProofs().back(), signedIn);
}

TEST_F(GuestAccessFixture, ASignInWithoutAProofIsRefused) {
    standin->accounts().addUser("ada@tavrin.test", "Correct-Horse-9");
    // No usable machine id: no identity, so the sign-in goes without a proof.
    machineID = "";
    // Built again after the change, so the model under test starts out with the empty id.
    makeModel();
    act(R"({"act":"login","email":"ada@tavrin.test","password":"Correct-Horse-9"})");
    EXPECT_FALSE(model->signedIn());
    // The request did go out; the refusal comes from the service, not from the app holding the
    // sign-in back.
    EXPECT_FALSE(sentProof(bodies("/auth/login").back()).contains("nonce"));
    EXPECT_EQ(model->state().errorMessage, "Login failed.: A device proof is required");
}

// Each refusal the service makes of a sign-in's proof, on each road that carries one; a proof
// that passes leaves the request to the account's own checks.
TEST_F(GuestAccessFixture, TheServiceRefusesABadStaleOrReplayedSignInProof) {
    standin->accounts().addUser("ada@tavrin.test", "Correct-Horse-9");
    // Signs a new proof at the test clock's present time. The result holds an optional, hence the
    // two checks and the double dereference; on failure the test is marked failed and an empty
    // object lets the rows go on.
    const auto fresh = [&] {
        auto proof = guest().authenticationProof();
        EXPECT_TRUE(proof && proof->has_value());
        return proof && proof->has_value() ? **proof : boost::json::object();
    };
    // A well-formed key that did not sign the proof, so only the signature check can tell it
    // apart.
    const auto otherKey = guestBase64URLEncode(crypto::Ed25519Signer::generate()->publicKey());
    using Change = std::function<void(boost::json::object & device)>;
    const struct {
        const char* name;
        // Called inside the loops below, not when the table is built, so each path and row gets
        // its own proof; one shared between paths would be refused as replayed.
        Change change;
        const char* code;  // nullptr: the proof passes
    } rows[] = {
        {"fresh", [&](boost::json::object& d) { d["guest_proof"] = fresh(); }, nullptr},
        {"a browser's device sends none", [](boost::json::object& d) { d["platform"] = "web"; },
         nullptr},
        {"missing", [](boost::json::object&) {}, "GUEST_PROOF_REQUIRED"},
        {"not an object", [](boost::json::object& d) { d["guest_proof"] = "proof"; },
         "GUEST_PROOF_INVALID"},
        {"a signed line changed",
         [&](boost::json::object& d) {
             auto proof = fresh();
             // Altered after signing, so the signature no longer matches the line that carries
             // this value.
             proof["local_cache_version"] = 1;
             d["guest_proof"] = proof;
         },
         "GUEST_PROOF_INVALID"},
        {"another device's key",
         [&](boost::json::object& d) {
             auto proof = fresh();
             proof["device_public_key"] = otherKey;
             d["guest_proof"] = proof;
         },
         "GUEST_PROOF_INVALID"},
        {"no signature",
         [&](boost::json::object& d) {
             auto proof = fresh();
             proof.erase("proof_signature");
             d["guest_proof"] = proof;
         },
         "GUEST_PROOF_INVALID"},
        {"made 300 s before it arrives",
         [&](boost::json::object& d) {
             d["guest_proof"] = fresh();
             // The clock moves between signing and sending. An age of exactly 300 s still passes,
             // and the next row's 301 s is stale, which pins the limit to the second.
             clock->advance(300s);
         },
         nullptr},
        {"made 301 s before it arrives",
         [&](boost::json::object& d) {
             d["guest_proof"] = fresh();
             clock->advance(301s);
         },
         "GUEST_PROOF_STALE"},
        {"made 301 s after it arrives",
         [&](boost::json::object& d) {
             const auto arrives = clock->now();
             // Signs with the clock 301 s ahead and then puts it back, so on arrival the proof
             // lies in the future; the time window is bounded on both sides.
             clock->setNow(arrives + 301s);
             d["guest_proof"] = fresh();
             clock->setNow(arrives);
         },
         "GUEST_PROOF_STALE"},
    };
    for (const std::string_view path : {"/auth/login", "/auth/login-revoke", "/auth/register"}) {
        for (const auto& row : rows) {
            // Built afresh for each row, so one row's change cannot leak into the next. The device
            // id is the one the model was built with.
            boost::json::object device{{"device_id", "DEV-GUEST"},
                                       {"device_name", "Linux (6.1.0)"},
                                       {"platform", "linux"}};
            row.change(device);
            const boost::json::object body{
                {"email", "ada@tavrin.test"}, {"password", "Correct-Horse-9"}, {"device", device}};
            const auto answer = post(path, body);
            const auto code = errorCode(answer);
            if (row.code) {
                EXPECT_EQ(code, row.code) << path << ": " << row.name;
                EXPECT_GE(answer.status, 400) << path << ": " << row.name;
            } else {
                // Only proof errors are ruled out here: this body has no registration code, for
                // instance, so another road may refuse it for reasons of its own. Plain login has
                // all it needs and must answer 200.
                EXPECT_FALSE(code.starts_with("GUEST_PROOF")) << path << ": " << row.name;
            }
            if (path == "/auth/login" && !row.code) {
                EXPECT_EQ(answer.status, 200) << row.name;
            }
            // Sent once more, a proof is spent.
            if (!row.code && device.contains("guest_proof")) {
                EXPECT_EQ(errorCode(post(path, body)), "GUEST_PROOF_REPLAYED")
                    << path << ": " << row.name;
            }
        }
    }
}

}  // namespace
}  // namespace tavrin::testing
