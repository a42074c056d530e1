#include "standins/service/accounts/AccountStore.hpp"

#include "TAVRINMacRoutingCore/common/UUID.hpp"

namespace tavrin::standins::service {

std::string_view AccountStore::code(Refusal refusal) {
    switch (refusal) {
        case Refusal::invalid:
            return "AUTH_REFRESH_INVALID";
        case Refusal::expired:
            return "AUTH_REFRESH_EXPIRED";
        case Refusal::revoked:
            return "AUTH_SESSION_REVOKED";
        case Refusal::disabled:
            return "AUTH_ACCOUNT_DISABLED";
    }
    return "AUTH_REFRESH_INVALID";
}

std::string AccountStore::newToken(std::string_view prefix) {
    return std::string(prefix) + makeUUIDString();
}

std::string AccountStore::addUser(std::string email, std::string password) {
    std::lock_guard lock(mutex_);
    std::string id = "u" + std::to_string(++lastUser_);
    users_[id] = User{id, std::move(email), std::move(password), false};
    return id;
}

std::optional<AccountStore::User> AccountStore::user(std::string_view id) const {
    std::lock_guard lock(mutex_);
    const auto found = users_.find(id);
    if (found == users_.end()) return std::nullopt;
    return found->second;
}

std::optional<AccountStore::User> AccountStore::userByEmail(std::string_view email) const {
    std::lock_guard lock(mutex_);
    for (const auto& [id, user] : users_) {
        if (user.email == email) return user;
    }
    return std::nullopt;
}

void AccountStore::setDisabled(std::string_view userID, bool disabled) {
    std::lock_guard lock(mutex_);
    if (const auto found = users_.find(userID); found != users_.end())
        found->second.disabled = disabled;
}

AccountStore::TokenPair AccountStore::issue(std::string_view userID) {
    std::lock_guard lock(mutex_);
    const std::string sessionID = "s" + std::to_string(++lastSession_);
    Session session{std::string(userID), newToken("at-"), newToken("rt-"), false};
    accessTokens_[session.accessToken] = sessionID;
    refreshTokens_[session.refreshToken] = RefreshRecord{sessionID, TokenState::current};
    TokenPair pair{session.accessToken, session.refreshToken};
    sessions_[sessionID] = std::move(session);
    return pair;
}

std::variant<AccountStore::TokenPair, AccountStore::Refusal> AccountStore::refresh(
    std::string_view refreshToken) {
    std::lock_guard lock(mutex_);
    const auto record = refreshTokens_.find(refreshToken);
    if (refreshToken.empty() || record == refreshTokens_.end()) return Refusal::invalid;
    auto& session = sessions_[record->second.sessionID];
    if (session.revoked) return Refusal::revoked;
    if (const auto owner = users_.find(session.userID);
        owner != users_.end() && owner->second.disabled) {
        return Refusal::disabled;
    }
    if (record->second.state == TokenState::expired) return Refusal::expired;
    if (record->second.state == TokenState::spent) return Refusal::invalid;

    record->second.state = TokenState::spent;
    accessTokens_.erase(session.accessToken);
    session.accessToken = newToken("at-");
    session.refreshToken = newToken("rt-");
    accessTokens_[session.accessToken] = record->second.sessionID;
    refreshTokens_[session.refreshToken] =
        RefreshRecord{record->second.sessionID, TokenState::current};
    ++refreshesGranted_;
    return TokenPair{session.accessToken, session.refreshToken};
}

std::optional<std::string> AccountStore::userForAccessToken(std::string_view accessToken) const {
    std::lock_guard lock(mutex_);
    const auto found = accessTokens_.find(accessToken);
    if (found == accessTokens_.end()) return std::nullopt;
    const auto session = sessions_.find(found->second);
    if (session == sessions_.end() || session->second.revoked) return std::nullopt;
    return session->second.userID;
}

void AccountStore::expireRefreshToken(std::string_view refreshToken) {
    std::lock_guard lock(mutex_);
    if (const auto found = refreshTokens_.find(refreshToken); found != refreshTokens_.end())
        found->second.state = TokenState::expired;
}

void AccountStore::revokeSession(std::string_view refreshToken) {
    std::lock_guard lock(mutex_);
    if (const auto found = refreshTokens_.find(refreshToken); found != refreshTokens_.end())
        sessions_[found->second.sessionID].revoked = true;
}

std::size_t AccountStore::refreshesGranted() const {
    std::lock_guard lock(mutex_);
    return refreshesGranted_;
}

}  // namespace tavrin::standins::service
