/*
 * Keeps users, sessions, tokens, emailed codes and route faults in memory, with one mutex guarding
 * them. A token leads to a session id and the session to its user, so revoking a session or
 * disabling a user takes effect without touching the tokens. Sign-in runs through the credential,
 * code and device checks before issueLocked creates a session; refresh then replaces that
 * session's tokens in place. Methods whose names end in Locked expect the caller to hold the
 * mutex, and the pointers they return are good only while it is held. Revoked sessions and spent
 * refresh tokens stay stored, so later requests can still be matched to them.
 */
#include "standins/service/accounts/AccountStore.hpp"

#include "TAVRINMacRoutingCore/common/UUID.hpp"
#include "TAVRINMacRoutingCore/text/Text.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <algorithm>
#include <iomanip>
#include <set>
#include <sstream>
#include <thread>

namespace tavrin::standins::service {

namespace {

// How long a held request waits for its release at most, so a forgotten hold cannot keep the
// server from stopping.
constexpr auto longestHold = std::chrono::seconds(20);

// Both sides of an email comparison go through this, so case and outer blanks do not matter. Only
// ASCII letters are folded.
std::string normalizedEmail(std::string_view email) {
    return text::asciiLowercased(text::trimWhitespace(email));
}

// What the service takes for an address: at most 254 bytes, no ASCII blank, one "@" after a
// name, and a domain with a "." inside it. Checked in one pass, however long the text.
bool looksLikeAddress(std::string_view address) {
    if (address.size() > 254) return false;
    const auto at = address.find('@');
    if (at == 0 || at == std::string_view::npos) return false;
    for (const char c : address) {
        if (c == ' ' || (c >= '\t' && c <= '\r')) return false;
    }
    const std::string_view domain = address.substr(at + 1);
    if (domain.find('@') != std::string_view::npos) return false;
    const auto dot = domain.find('.', 1);
    return dot != std::string_view::npos && dot + 1 < domain.size();
}

std::string codeKey(std::string_view email, std::string_view purpose) {
    return normalizedEmail(email) + "|" + std::string(purpose);
}

// The detail starts out empty; login fills it in when the device limit is reached.
AccountStore::Failure failure(unsigned status, std::string code, std::string message) {
    return AccountStore::Failure{status, std::move(code), std::move(message), std::nullopt};
}

}  // namespace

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
    // Reached only by a value outside the enumeration, which is answered like an invalid token.
    return "AUTH_REFRESH_INVALID";
}

AccountStore::~AccountStore() {
    std::lock_guard lock(mutex_);
    // A waiter in applyRouteFault rechecks its condition when woken; without this flag it would
    // take the notification for a spurious one and go on waiting.
    stopping_ = true;
    released_.notify_all();
}

std::string AccountStore::newToken(std::string_view prefix) {
    return std::string(prefix) + makeUUIDString();
}

// Takes the email as given, without checking its form or looking for a duplicate; registerUser
// does both. The counter is shared with registerUser and not lowered by a deletion, so ids are not
// reused: with lastUser_ at 6 the next is "u7".
std::string AccountStore::addUser(std::string email, std::string password) {
    std::lock_guard lock(mutex_);
    std::string id = "u" + std::to_string(++lastUser_);
    User user;
    user.id = id;
    user.email = std::move(email);
    user.password = std::move(password);
    users_[id] = std::move(user);
    return id;
}

std::optional<AccountStore::User> AccountStore::user(std::string_view id) const {
    std::lock_guard lock(mutex_);
    const auto found = users_.find(id);
    if (found == users_.end()) return std::nullopt;
    // Returns a copy, which stays usable after the lock is gone.
    return found->second;
}

// Walks all users, since they are keyed by id, and takes the first match. Null means that nobody
// has this address.
const AccountStore::User* AccountStore::userByEmailLocked(std::string_view email) const {
    const std::string wanted = normalizedEmail(email);
    for (const auto& [id, user] : users_) {
        if (normalizedEmail(user.email) == wanted) return &user;
    }
    return nullptr;
}

std::optional<AccountStore::User> AccountStore::userByEmail(std::string_view email) const {
    std::lock_guard lock(mutex_);
    if (const User* found = userByEmailLocked(email)) return *found;
    return std::nullopt;
}

// Leaves the sessions alone: refresh and accessFailureLocked look at the flag on each call, so
// enabling the user again brings the same sessions back. An unknown id is ignored.
void AccountStore::setDisabled(std::string_view userID, bool disabled) {
    std::lock_guard lock(mutex_);
    if (const auto found = users_.find(userID); found != users_.end())
        found->second.disabled = disabled;
}

void AccountStore::setRequiresCode(std::string_view userID, bool requiresCode) {
    std::lock_guard lock(mutex_);
    if (const auto found = users_.find(userID); found != users_.end())
        found->second.requiresCode = requiresCode;
}

// Zero means no limit. Only login applies it; issue and registerUser create sessions without
// looking.
void AccountStore::setDeviceLimit(std::string_view userID, std::size_t limit) {
    std::lock_guard lock(mutex_);
    if (const auto found = users_.find(userID); found != users_.end())
        found->second.deviceLimit = limit;
}

// Creates the session and both token entries together, so either token leads to it at once. It
// does not check that the user exists; that is left to the caller.
AccountStore::TokenPair AccountStore::issueLocked(std::string_view userID, const Device& device) {
    const std::string sessionID = "s" + std::to_string(++lastSession_);
    Session session;
    session.userID = std::string(userID);
    session.accessToken = newToken("at-");
    session.refreshToken = newToken("rt-");
    session.number = static_cast<std::int64_t>(lastSession_);
    session.device = device;
    accessTokens_[session.accessToken] = sessionID;
    refreshTokens_[session.refreshToken] = RefreshRecord{sessionID, TokenState::current};
    // Copied before the session is moved into the map on the next line, which would leave its
    // strings unusable.
    TokenPair pair{session.accessToken, session.refreshToken};
    sessions_[sessionID] = std::move(session);
    return pair;
}

AccountStore::TokenPair AccountStore::issue(std::string_view userID) {
    return issue(userID, Device{});
}

AccountStore::TokenPair AccountStore::issue(std::string_view userID, const Device& device) {
    std::lock_guard lock(mutex_);
    return issueLocked(userID, device);
}

// Trades a refresh token for a new pair within the same session. The order of the checks decides
// the answer: a spent token of a revoked session is reported as revoked, not as invalid, and a
// disabled owner comes before an expired token.
std::variant<AccountStore::TokenPair, AccountStore::Refusal> AccountStore::refresh(
    std::string_view refreshToken) {
    std::lock_guard lock(mutex_);
    const auto record = refreshTokens_.find(refreshToken);
    if (refreshToken.empty() || record == refreshTokens_.end()) return Refusal::invalid;
    // No method here erases a session, so the record's id finds an existing entry and this lookup
    // does not create a blank one.
    auto& session = sessions_[record->second.sessionID];
    if (session.revoked) return Refusal::revoked;
    if (const auto owner = users_.find(session.userID);
        owner == users_.end() || owner->second.disabled) {
        // A deleted owner is reported as a revoked session, just as accessFailureLocked does.
        return owner == users_.end() ? Refusal::revoked : Refusal::disabled;
    }
    if (record->second.state == TokenState::expired) return Refusal::expired;
    if (record->second.state == TokenState::spent) return Refusal::invalid;

    // The old record stays, marked spent, so using the token again is refused while the new pair
    // goes on working.
    record->second.state = TokenState::spent;
    // Must come before the session's token is overwritten, since the old value is the key to
    // remove. If expireAccessToken has already removed it, this does nothing.
    accessTokens_.erase(session.accessToken);
    session.accessToken = newToken("at-");
    session.refreshToken = newToken("rt-");
    accessTokens_[session.accessToken] = record->second.sessionID;
    refreshTokens_[session.refreshToken] =
        RefreshRecord{record->second.sessionID, TokenState::current};
    ++refreshesGranted_;
    return TokenPair{session.accessToken, session.refreshToken};
}

// Finds revoked sessions as well; callers test the flag themselves or pass the result to
// accessFailureLocked.
const AccountStore::Session* AccountStore::sessionForAccessLocked(
    std::string_view accessToken) const {
    const auto found = accessTokens_.find(accessToken);
    if (found == accessTokens_.end()) return nullptr;
    const auto session = sessions_.find(found->second);
    if (session == sessions_.end()) return nullptr;
    return &session->second;
}

void AccountStore::expireAccessToken(std::string_view accessToken) {
    std::lock_guard lock(mutex_);
    if (const auto found = accessTokens_.find(accessToken); found != accessTokens_.end()) {
        // Only the lookup entry goes. The session lives on, so the token is now answered as
        // invalid while the refresh token can still fetch a new pair.
        accessTokens_.erase(found);
    }
}

// Gives the id for a live session whose user exists. A disabled user still gets one here;
// checkAccessToken is the call that reports that state.
std::optional<std::string> AccountStore::userForAccessToken(std::string_view accessToken) const {
    std::lock_guard lock(mutex_);
    const Session* session = sessionForAccessLocked(accessToken);
    if (session == nullptr || session->revoked) return std::nullopt;
    if (!users_.contains(session->userID)) return std::nullopt;
    return session->userID;
}

std::optional<AccountStore::Failure> AccountStore::checkAccessToken(
    std::string_view accessToken) const {
    std::lock_guard lock(mutex_);
    return accessFailureLocked(sessionForAccessLocked(accessToken));
}

// Turns a lookup result, null included, into the error to send. When it returns nothing, the
// session is not null and its user exists, which callers rely on when they use the session and
// users_.at without another check. A disabled account gets 403, the other cases 401.
std::optional<AccountStore::Failure> AccountStore::accessFailureLocked(
    const Session* session) const {
    if (session == nullptr) return failure(401, "AUTH_TOKEN_INVALID", "Invalid access token");
    if (session->revoked) return failure(401, "AUTH_SESSION_REVOKED", "Session revoked");
    const auto owner = users_.find(session->userID);
    if (owner == users_.end()) return failure(401, "AUTH_SESSION_REVOKED", "Session revoked");
    if (owner->second.disabled) return failure(403, "AUTH_ACCOUNT_DISABLED", "Account disabled");
    return std::nullopt;
}

void AccountStore::expireRefreshToken(std::string_view refreshToken) {
    std::lock_guard lock(mutex_);
    // Changes only the refresh token's state; the session's access token goes on working.
    if (const auto found = refreshTokens_.find(refreshToken); found != refreshTokens_.end())
        found->second.state = TokenState::expired;
}

void AccountStore::revokeSession(std::string_view refreshToken) {
    std::lock_guard lock(mutex_);
    // An older, spent refresh token works here too, because its record still names the session.
    if (const auto found = refreshTokens_.find(refreshToken); found != refreshTokens_.end())
        sessions_[found->second.sessionID].revoked = true;
}

std::size_t AccountStore::refreshesGranted() const {
    std::lock_guard lock(mutex_);
    return refreshesGranted_;
}

std::optional<AccountStore::Failure> AccountStore::credentialFailureLocked(
    const User* user, std::string_view password) const {
    // An unknown email and a wrong password give the same answer, and a disabled account is
    // reported only once the password is right.
    if (user == nullptr || user->password != password) {
        return failure(401, "AUTH_LOGIN", "Email or password is incorrect");
    }
    if (user->disabled) return failure(403, "AUTH_ACCOUNT_DISABLED", "Account disabled");
    return std::nullopt;
}

// Compares without using the code up; callers erase it once their operation is certain to succeed.
// The typed code is trimmed first, so blanks around it do no harm.
std::optional<AccountStore::Failure> AccountStore::codeFailureLocked(std::string_view email,
                                                                     std::string_view purpose,
                                                                     std::string_view code) const {
    const auto found = codes_.find(codeKey(email, purpose));
    if (found == codes_.end() || found->second != text::trimWhitespace(code)) {
        return failure(400, "AUTH_CODE_INVALID", "Verification code is invalid");
    }
    return std::nullopt;
}

std::vector<AccountStore::SessionInfo> AccountStore::activeSessionsLocked(
    std::string_view userID) const {
    std::vector<SessionInfo> out;
    for (const auto& [id, session] : sessions_) {
        if (session.userID != userID || session.revoked) continue;
        // The current flag stays false here because this method does not know the caller; sessions
        // sets it.
        out.push_back(SessionInfo{session.number, session.device.id, session.device.name, false});
    }
    return out;
}

std::vector<AccountStore::SessionInfo> AccountStore::activeSessions(std::string_view userID) const {
    std::lock_guard lock(mutex_);
    return activeSessionsLocked(userID);
}

// An empty device id would match all of the user's sessions that have none, which is why login
// skips the call in that case.
void AccountStore::revokeDeviceLocked(std::string_view userID, std::string_view deviceID) {
    for (auto& [id, session] : sessions_) {
        if (session.userID == userID && session.device.id == deviceID) session.revoked = true;
    }
}

// Every refusal returns before anything is changed, so a failed attempt neither uses up the code
// nor ends a session. Only after the last check are the device's old sessions revoked, the code
// erased and the new session issued.
AccountStore::Outcome AccountStore::login(std::string_view email, std::string_view password,
                                          std::string_view code, const Device& device) {
    std::lock_guard lock(mutex_);
    const User* user = userByEmailLocked(email);
    if (auto refused = credentialFailureLocked(user, password)) return *refused;
    if (user->requiresCode) {
        // A blank code asks the client for one with 403, while a wrong code gets 400 from the
        // check below.
        if (text::trimWhitespace(code).empty()) {
            return failure(403, "AUTH_LOGIN_CAPTCHA_REQUIRED", "Email verification required");
        }
        if (auto refused = codeFailureLocked(email, "login", code)) return *refused;
    }
    // Counts distinct other devices, not sessions. With a limit of 2 and sessions on A, A and B, a
    // sign-in from C finds two others and is refused; one from A finds only B and passes.
    if (user->deviceLimit > 0) {
        std::set<std::string> others;
        boost::json::array devices;
        for (const auto& info : activeSessionsLocked(user->id)) {
            // insert reports false for a device already seen, so a device with several sessions is
            // listed once, under the first one met.
            if (info.deviceID == device.id || !others.insert(info.deviceID).second) continue;
            devices.push_back(boost::json::object{{"device_id", info.deviceID},
                                                  {"device_name", info.deviceName},
                                                  {"session_id", info.id}});
        }
        if (others.size() >= user->deviceLimit) {
            Failure refused = failure(403, "AUTH_DEVICE_LIMIT", "Device limit reached");
            refused.detail = boost::json::object{{"active_devices", std::move(devices)},
                                                 {"device_limit", user->deviceLimit},
                                                 {"current_device_name", device.name},
                                                 {"current_device_id", device.id}};
            return refused;
        }
    }
    // Signing in again on a device replaces its earlier sessions, so they do not pile up in the
    // session list.
    if (!device.id.empty()) revokeDeviceLocked(user->id, device.id);
    codes_.erase(codeKey(email, "login"));
    return issueLocked(user->id, device);
}

AccountStore::Outcome AccountStore::loginRevoke(std::string_view email, std::string_view password,
                                                std::string_view code,
                                                std::string_view revokeDeviceID,
                                                const Device& device) {
    {
        // The block ends the lock before login takes it again. The credentials must be checked in
        // here first, since nothing may be revoked for a wrong password and user may be null until
        // then.
        std::lock_guard lock(mutex_);
        const User* user = userByEmailLocked(email);
        if (auto refused = credentialFailureLocked(user, password)) return *refused;
        revokeDeviceLocked(user->id, revokeDeviceID);
    }
    return login(email, password, code, device);
}

std::optional<AccountStore::Failure> AccountStore::preflight(std::string_view email,
                                                             std::string_view password) const {
    std::lock_guard lock(mutex_);
    if (auto refused = credentialFailureLocked(userByEmailLocked(email), password)) {
        // Only the code is replaced; the status still tells a wrong password (401) from a disabled
        // account (403). Nothing is changed, and neither the code requirement nor the device limit
        // is looked at.
        refused->code = "AUTH_PRECHECK";
        return refused;
    }
    return std::nullopt;
}

// Codes follow from a counter shared by all addresses, so a run can be repeated exactly. A new
// code replaces the earlier one for the same email and purpose, and the address need not belong to
// a user.
std::string AccountStore::sendCode(std::string_view email, std::string_view purpose) {
    std::lock_guard lock(mutex_);
    ++codesSent_;
    std::ostringstream code;
    // With codesSent_ at 1 this gives 279747. At 92 the sum is 1000376, the remainder 376, and the
    // padding makes it "000376", so a code keeps six digits.
    code << std::setw(6) << std::setfill('0') << (271828 + 7919 * codesSent_) % 1000000;
    codes_[codeKey(email, purpose)] = code.str();
    return code.str();
}

std::optional<std::string> AccountStore::sentCode(std::string_view email,
                                                  std::string_view purpose) const {
    std::lock_guard lock(mutex_);
    const auto found = codes_.find(codeKey(email, purpose));
    if (found == codes_.end()) return std::nullopt;
    return found->second;
}

std::size_t AccountStore::codesSent() const {
    std::lock_guard lock(mutex_);
    return codesSent_;
}

AccountStore::EmailState AccountStore::emailState(std::string_view email) const {
    // Normalizing first keeps blanks around the address from failing the form check, which refuses
    // them inside it. Neither step needs the lock, as they touch no shared data.
    const std::string normalized = normalizedEmail(email);
    if (!looksLikeAddress(normalized)) return EmailState::invalid;
    std::lock_guard lock(mutex_);
    return userByEmailLocked(normalized) ? EmailState::registered : EmailState::available;
}

AccountStore::Outcome AccountStore::registerUser(std::string_view email, std::string_view password,
                                                 std::string_view code, std::string_view,
                                                 const Device& device) {
    // emailState takes the lock itself, so it has to be called before the lock below. The unnamed
    // parameter is ignored.
    const EmailState state = emailState(email);
    if (state == EmailState::invalid) return failure(400, "AUTH_EMAIL_INVALID", "Invalid email");
    if (state == EmailState::registered) {
        return failure(409, "AUTH_EMAIL_REGISTERED", "Email already registered");
    }
    std::lock_guard lock(mutex_);
    if (auto refused = codeFailureLocked(email, "register", code)) return *refused;
    codes_.erase(codeKey(email, "register"));
    std::string id = "u" + std::to_string(++lastUser_);
    User user;
    user.id = id;
    user.email = std::string(text::trimWhitespace(email));
    user.password = std::string(password);
    users_[id] = std::move(user);
    return issueLocked(id, device);
}

std::optional<AccountStore::Failure> AccountStore::resetPassword(std::string_view email,
                                                                 std::string_view newPassword,
                                                                 std::string_view code) {
    std::lock_guard lock(mutex_);
    auto found = users_.end();
    for (auto it = users_.begin(); it != users_.end(); ++it) {
        if (normalizedEmail(it->second.email) == normalizedEmail(email)) found = it;
    }
    if (found == users_.end()) return failure(404, "AUTH_USER_NOT_FOUND", "Account not found");
    // A reset code is asked for under either purpose the page uses.
    if (codeFailureLocked(email, "reset_password", code) &&
        codeFailureLocked(email, "login", code)) {
        return failure(400, "AUTH_CODE_INVALID", "Verification code is invalid");
    }
    // Both codes go, whichever one matched, so the other cannot reset the password again. Sessions
    // are left as they are.
    codes_.erase(codeKey(email, "reset_password"));
    codes_.erase(codeKey(email, "login"));
    found->second.password = std::string(newPassword);
    return std::nullopt;
}

std::optional<AccountStore::Failure> AccountStore::changePassword(std::string_view accessToken,
                                                                  std::string_view currentPassword,
                                                                  std::string_view newPassword) {
    std::lock_guard lock(mutex_);
    const Session* session = sessionForAccessLocked(accessToken);
    if (auto refused = accessFailureLocked(session)) return refused;
    // The check above has shown that the user exists, so at does not throw. The user's sessions
    // stay valid after the change.
    User& user = users_.at(session->userID);
    if (user.password != currentPassword) {
        return failure(400, "ME_CURRENT_PASSWORD_INVALID", "Current password is incorrect");
    }
    user.password = std::string(newPassword);
    return std::nullopt;
}

std::optional<AccountStore::Failure> AccountStore::deleteAccount(std::string_view accessToken,
                                                                 std::string_view password,
                                                                 std::string_view confirmation) {
    std::lock_guard lock(mutex_);
    const Session* session = sessionForAccessLocked(accessToken);
    if (auto refused = accessFailureLocked(session)) return refused;
    const std::string userID = session->userID;
    // Checked before the password, and exactly: "delete" in small letters is refused.
    if (confirmation != "DELETE") {
        return failure(400, "ME_DELETE_CONFIRMATION_REQUIRED", "Type DELETE to confirm");
    }
    if (users_.at(userID).password != password) {
        return failure(400, "ME_CURRENT_PASSWORD_INVALID", "Current password is incorrect");
    }
    // The sessions are marked, not erased, so their tokens are afterwards answered as revoked
    // instead of unknown. Once the user is erased the email is free to be registered again, under
    // a new id.
    for (auto& [id, each] : sessions_) {
        if (each.userID == userID) each.revoked = true;
    }
    users_.erase(userID);
    return std::nullopt;
}

void AccountStore::logout(std::string_view accessToken) {
    std::lock_guard lock(mutex_);
    // Recorded even when the token is unknown or repeated, so the list shows the logout calls as
    // they came in.
    logoutTokens_.emplace_back(accessToken);
    if (const auto found = accessTokens_.find(accessToken); found != accessTokens_.end()) {
        // This ends the whole session: its refresh token is refused as revoked from now on.
        sessions_[found->second].revoked = true;
    }
}

std::vector<std::string> AccountStore::logoutTokens() const {
    std::lock_guard lock(mutex_);
    return logoutTokens_;
}

std::variant<std::vector<AccountStore::SessionInfo>, AccountStore::Failure> AccountStore::sessions(
    std::string_view accessToken) const {
    std::lock_guard lock(mutex_);
    const Session* own = sessionForAccessLocked(accessToken);
    if (auto refused = accessFailureLocked(own)) return *refused;
    auto list = activeSessionsLocked(own->userID);
    // The caller's session is told apart by its number, which is also the id that
    // revokeSessionByID takes.
    for (auto& info : list) info.current = info.id == own->number;
    return list;
}

std::optional<AccountStore::Failure> AccountStore::revokeSessionByID(std::string_view accessToken,
                                                                     std::int64_t id) {
    std::lock_guard lock(mutex_);
    const Session* caller = sessionForAccessLocked(accessToken);
    if (auto refused = accessFailureLocked(caller)) return refused;
    const std::string userID = caller->userID;
    for (auto& [key, session] : sessions_) {
        // The user must match as well, so another account's session id gets the same 404 as an
        // unknown or already revoked one. The caller may name its own session.
        if (session.userID == userID && session.number == id && !session.revoked) {
            session.revoked = true;
            return std::nullopt;
        }
    }
    return failure(404, "ME_SESSION_NOT_FOUND", "Session not found");
}

std::optional<AccountStore::Failure> AccountStore::renameDevice(std::string_view accessToken,
                                                                std::string_view deviceID,
                                                                std::string name) {
    std::lock_guard lock(mutex_);
    const Session* caller = sessionForAccessLocked(accessToken);
    if (auto refused = accessFailureLocked(caller)) return refused;
    Session* own = nullptr;
    for (auto& [key, session] : sessions_) {
        // The lookup returned a pointer to const, so the loop picks up a writable one to the same
        // session.
        if (&session == caller) own = &session;
        if (session.userID == caller->userID && !session.revoked && session.device.id == deviceID) {
            session.device.name = std::move(name);
            return std::nullopt;
        }
    }
    // Reached when no live session of the user has this device id. The name then goes to the
    // caller's own session, and the call still succeeds.
    if (own != nullptr) own->device.name = std::move(name);
    return std::nullopt;
}

void AccountStore::setRouteFault(std::string path, RouteFault fault) {
    std::lock_guard lock(mutex_);
    // A path has one fault at a time; setting another replaces it whole.
    routeFaults_[std::move(path)] = std::move(fault);
}

void AccountStore::clearRouteFault(std::string_view path) {
    std::lock_guard lock(mutex_);
    // Requests already held are not woken, since they work on their own copy of the fault;
    // releaseHeld does that.
    if (const auto found = routeFaults_.find(path); found != routeFaults_.end())
        routeFaults_.erase(found);
}

// Runs a path's fault on the request's own thread: first the hold, then the delay, then the
// failure. With no failure set it returns nothing, just as for a path without a fault.
std::optional<AccountStore::Failure> AccountStore::applyRouteFault(std::string_view path) {
    std::unique_lock lock(mutex_);
    const auto found = routeFaults_.find(path);
    if (found == routeFaults_.end()) return std::nullopt;
    // Copied because the lock is given up during the wait and the sleep, when another thread may
    // replace or erase the entry.
    const RouteFault fault = found->second;
    if (fault.hold) {
        // Remembers which release this request came before. If it arrives at generation 4, the
        // step to 5 lets it go, and a spurious wake-up at 4 does not.
        const std::uint64_t generation = releaseGeneration_;
        auto& waiting = held_[std::string(path)];
        ++waiting;
        // Running out of time is treated like a release: the result is not looked at, and the
        // delay and failure still follow.
        released_.wait_for(lock, longestHold,
                           [&] { return stopping_ || releaseGeneration_ != generation; });
        --held_[std::string(path)];
    }
    if (fault.delay.count() > 0) {
        // Sleeping with the lock held would stall every other request to the store.
        lock.unlock();
        std::this_thread::sleep_for(fault.delay);
    }
    return fault.failure;
}

void AccountStore::releaseHeld() {
    std::lock_guard lock(mutex_);
    // Clearing the hold flags affects only requests still to come; those already waiting hold a
    // copy and watch the generation. The delay and failure of each fault stay in force.
    ++releaseGeneration_;
    for (auto& [path, fault] : routeFaults_) fault.hold = false;
    released_.notify_all();
}

// Counts the requests waiting right now, so a test can see that one has arrived before it calls
// releaseHeld. A path that was never held gives 0.
std::size_t AccountStore::heldRequests(std::string_view path) const {
    std::lock_guard lock(mutex_);
    const auto found = held_.find(path);
    return found == held_.end() ? 0 : found->second;
}

}  // namespace tavrin::standins::service
