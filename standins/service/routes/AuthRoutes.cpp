#include "standins/service/ServiceEnvelope.hpp"
#include "standins/service/ServiceRoutes.hpp"
#include "standins/service/accounts/AccountStore.hpp"

#include <boost/json/object.hpp>

#include <variant>

namespace tavrin::standins::service {

namespace {

unsigned refusalStatus(AccountStore::Refusal refusal) {
    return refusal == AccountStore::Refusal::disabled ? 403 : 401;
}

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

}  // namespace

// Sign-in sessions. The refresh token travels as the bearer token of POST "/auth/refresh"; the
// answer is a new pair, and the token sent is spent.
void registerAuthRoutes(ServiceRouteTable& routes, ServiceState& state) {
    AccountStore* accounts = &state.accounts;
    auto refresh = [accounts](const ServiceRequest& request) {
        const auto token = bearerToken(request.http);
        auto outcome = accounts->refresh(token.value_or(""));
        if (const auto* refusal = std::get_if<AccountStore::Refusal>(&outcome)) {
            return envelopeFailure(refusalStatus(*refusal), AccountStore::code(*refusal),
                                   refusalMessage(*refusal));
        }
        const auto& pair = std::get<AccountStore::TokenPair>(outcome);
        return envelopeSuccess(boost::json::object{{"access_token", pair.accessToken},
                                                   {"refresh_token", pair.refreshToken},
                                                   {"token_type", "Bearer"},
                                                   {"expires_in", 3600}});
    };
    routes.api("POST", "/auth/refresh", refresh);
}

}  // namespace tavrin::standins::service
