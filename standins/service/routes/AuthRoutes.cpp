/*
 * Turns the sign-in, password and session requests into calls on the AccountStore and its results
 * into JSON replies. Each route is registered through the add lambda, which asks the store for an
 * injected fault before the handler runs. Handlers read the body leniently, let the
 * GuestAccessStore refuse some requests first, and then hand the fields to the account store. Its
 * results come back as a token pair, a Failure or nothing, and outcomeReply, statusReply and
 * failed give them their shape. The account rules themselves stay in the stores.
 */
#include "TAVRINMacRoutingCore/json/JSONReaders.hpp"
#include "standins/service/ServiceEnvelope.hpp"
#include "standins/service/ServiceRoutes.hpp"
#include "standins/service/accounts/AccountStore.hpp"
#include "standins/service/guest/GuestAccessStore.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <variant>

namespace tavrin::standins::service {

namespace {

using Failure = AccountStore::Failure;

// A disabled account gets 403; an invalid, expired or revoked token gets 401.
unsigned refusalStatus(AccountStore::Refusal refusal) {
    return refusal == AccountStore::Refusal::disabled ? 403 : 401;
}

// The switch has no default, so a compiler can warn when a new refusal is left out. The return
// after it covers a value outside the four.
std::string_view refusalMessage(AccountStore::Refusal refusal) {
    switch (refusal) {
        case AccountStore::Refusal::invalid:
            return "Invalid refresh token";
        case AccountStore::Refusal::expired:
            return "Refresh token expired";
        case AccountStore::Refusal::revoked:
            return "Session revoked";
        case AccountStore::Refusal::disabled:
            return "Account disabled";
    }
    return "Invalid refresh token";
}

// The plain case goes through envelopeFailure, which is given no detail here. With a detail the
// envelope is built by hand, and the message then stands both at the top and inside "error".
StandinResponse failed(const Failure& refusal) {
    if (!refusal.detail) return envelopeFailure(refusal.status, refusal.code, refusal.message);
    boost::json::object error{
        {"code", refusal.code}, {"message", refusal.message}, {"detail", *refusal.detail}};
    boost::json::object envelope{
        {"success", false}, {"message", refusal.message}, {"error", std::move(error)}};
    return StandinResponse::json(refusal.status, boost::json::serialize(envelope));
}

// A broken or non-object body gives an empty object instead of an error, so the request goes on as
// if its fields were missing and the store or guest check decides the reply.
boost::json::object body(const ServiceRequest& request) {
    boost::system::error_code ec;
    auto parsed = boost::json::parse(request.http.body, ec);
    if (ec || !parsed.is_object()) return {};
    return std::move(parsed.get_object());
}

std::string field(const boost::json::object& object, std::string_view key) {
    return json::text(object.if_contains(key));
}

// Reads the nested "device" object, not the top level of the body, where login-revoke has its
// separate "revoke_device_id".
AccountStore::Device device(const boost::json::object& object) {
    const auto block = json::asObject(object.if_contains("device"));
    return AccountStore::Device{field(block, "device_id"), field(block, "device_name")};
}

// The lifetime told to the client is a fixed 3600 and is not taken from the pair, so a change to
// how long the store keeps tokens has to be matched here.
StandinResponse pairReply(const AccountStore::TokenPair& pair) {
    return envelopeSuccess(boost::json::object{{"access_token", pair.accessToken},
                                               {"refresh_token", pair.refreshToken},
                                               {"token_type", "Bearer"},
                                               {"expires_in", 3600}});
}

StandinResponse outcomeReply(const AccountStore::Outcome& outcome) {
    if (const auto* refusal = std::get_if<Failure>(&outcome)) return failed(*refusal);
    return pairReply(std::get<AccountStore::TokenPair>(outcome));
}

// An empty optional means success: the store calls used with this return a Failure only when they
// refuse.
StandinResponse statusReply(const std::optional<Failure>& refusal) {
    if (refusal) return failed(*refusal);
    return envelopeSuccess(boost::json::object{{"ok", true}});
}

// A request without a bearer token yields an empty string, which leaves the refusal to the store.
std::string accessToken(const ServiceRequest& request) {
    return bearerToken(request.http).value_or("");
}

}  // namespace

// Sign-in, registration, codes, passwords, sign-out and the account's sessions. Every route
// first applies the fault a test set for its path (late answer, failure or hold). The sign-in,
// device-limit and registration requests are refused when their device's guest proof is.
void registerAuthRoutes(ServiceRouteTable& routes, ServiceState& state) {
    AccountStore* accounts = &state.accounts;
    GuestAccessStore* guest = &state.guest;
    // Holds the route table by reference, which is fine because it is used during registration
    // only. What outlives this call, the guarded handler, owns its path and handler and copies the
    // store pointer.
    auto add = [&routes, accounts](std::string method, std::string path,
                                   std::function<StandinResponse(const ServiceRequest&)> handler) {
        auto guarded = [accounts, path,
                        handler = std::move(handler)](const ServiceRequest& request) {
            // Runs before the body is read or a guest proof checked, so an injected failure leaves
            // the handler's work undone. The path is the one given at registration, such as
            // "/auth/login".
            if (auto injected = accounts->applyRouteFault(path)) return failed(*injected);
            return handler(request);
        };
        // The path is passed as a copy and not moved; the guarded lambda has its own from the
        // capture above.
        routes.api(std::move(method), path, std::move(guarded));
    };

    // The refresh token travels as the bearer token; the answer is a new pair, and the token
    // sent is spent.
    add("POST", "/auth/refresh", [accounts](const ServiceRequest& request) {
        auto outcome = accounts->refresh(accessToken(request));
        // A refresh is refused with a bare Refusal, not a Failure, so outcomeReply does not fit.
        // The status, code and message are derived from it: revoked gives 401 with "Session
        // revoked", disabled gives 403.
        if (const auto* refusal = std::get_if<AccountStore::Refusal>(&outcome)) {
            return envelopeFailure(refusalStatus(*refusal), AccountStore::code(*refusal),
                                   refusalMessage(*refusal));
        }
        return pairReply(std::get<AccountStore::TokenPair>(outcome));
    });
    add("POST", "/auth/login", [accounts, guest](const ServiceRequest& request) {
        const auto in = body(request);
        // The proof is checked before the store sees the request, so a refused device never gets
        // as far as the password and code. It is given the whole device block, while device()
        // keeps just the ID and name.
        if (auto refused = guest->signInProofRefusal(json::asObject(in.if_contains("device"))))
            return std::move(*refused);
        return outcomeReply(accounts->login(field(in, "email"), field(in, "password"),
                                            field(in, "code"), device(in)));
    });
    add("POST", "/auth/login-revoke", [accounts, guest](const ServiceRequest& request) {
        const auto in = body(request);
        if (auto refused = guest->signInProofRefusal(json::asObject(in.if_contains("device"))))
            return std::move(*refused);
        // Takes two devices: the one to sign out, named by "revoke_device_id", and the one signing
        // in, from the device block.
        return outcomeReply(accounts->loginRevoke(field(in, "email"), field(in, "password"),
                                                  field(in, "code"), field(in, "revoke_device_id"),
                                                  device(in)));
    });
    add("POST", "/auth/preflight-code", [accounts](const ServiceRequest& request) {
        const auto in = body(request);
        return statusReply(accounts->preflight(field(in, "email"), field(in, "password")));
    });
    add("POST", "/auth/send-code", [accounts](const ServiceRequest& request) {
        const auto in = body(request);
        const std::string email = field(in, "email");
        const std::string purpose = field(in, "purpose");
        // Checked before sendCode, so no code goes out for an address that is already registered.
        // Other purposes skip the test and get the same cooldown reply whatever the state of the
        // address.
        if (purpose == "register" &&
            accounts->emailState(email) == AccountStore::EmailState::registered) {
            return envelopeFailure(409, "AUTH_EMAIL_REGISTERED", "Email already registered");
        }
        accounts->sendCode(email, purpose);
        return envelopeSuccess(
            boost::json::object{{"cooldown_seconds", AccountStore::codeCooldownSeconds}});
    });
    add("POST", "/auth/check-email", [accounts](const ServiceRequest& request) {
        const auto found = accounts->emailState(field(body(request), "email"));
        // Three states become two flags: an invalid address is false and false, a registered one
        // valid but not available, an available one true and true.
        return envelopeSuccess(
            boost::json::object{{"valid", found != AccountStore::EmailState::invalid},
                                {"available", found == AccountStore::EmailState::available}});
    });
    add("POST", "/auth/register", [accounts, guest](const ServiceRequest& request) {
        const auto in = body(request);
        if (auto refused = guest->signInProofRefusal(json::asObject(in.if_contains("device"))))
            return std::move(*refused);
        return outcomeReply(accounts->registerUser(field(in, "email"), field(in, "password"),
                                                   field(in, "code"), field(in, "invite"),
                                                   device(in)));
    });
    add("POST", "/auth/reset-password", [accounts](const ServiceRequest& request) {
        const auto in = body(request);
        // Works without an access token, from the email and code alone. Success returns a plain ok
        // and no token pair.
        return statusReply(accounts->resetPassword(field(in, "email"), field(in, "new_password"),
                                                   field(in, "code")));
    });
    // The sign-in configuration; the client keeps it whole for the page.
    add("GET", "/auth/config", [](const ServiceRequest&) {
        return envelopeSuccess(boost::json::object{{"codeRequired", false}});
    });
    add("POST", "/auth/logout", [accounts](const ServiceRequest& request) {
        // The reply does not depend on the token: a request without one is also told ok.
        accounts->logout(accessToken(request));
        return envelopeSuccess(boost::json::object{{"ok", true}});
    });
    add("POST", "/me/security/password", [accounts](const ServiceRequest& request) {
        const auto in = body(request);
        // The account is found by the access token, and the current password goes along for the
        // store to check.
        return statusReply(accounts->changePassword(
            accessToken(request), field(in, "current_password"), field(in, "new_password")));
    });
    add("POST", "/me/account/delete", [accounts](const ServiceRequest& request) {
        const auto in = body(request);
        return statusReply(accounts->deleteAccount(accessToken(request), field(in, "password"),
                                                   field(in, "confirmation")));
    });
    add("GET", "/me/session/current", [accounts](const ServiceRequest& request) {
        // A refusal is passed on with the store's own status and code, so the client can tell why
        // its session ended.
        if (auto refused = accounts->checkAccessToken(accessToken(request))) {
            return failed(*refused);
        }
        return envelopeSuccess(boost::json::object{{"valid", true}});
    });
    add("POST", "/me/sessions", [accounts](const ServiceRequest& request) {
        const auto in = body(request);
        // The ID is read as a JSON number and narrowed to the integer the store takes. This POST
        // revokes a session, while GET and PUT on the same path list and rename devices.
        const auto id = static_cast<std::int64_t>(json::number(in.if_contains("session_id")));
        return statusReply(accounts->revokeSessionByID(accessToken(request), id));
    });
}

}  // namespace tavrin::standins::service
