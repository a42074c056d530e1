/*
 * Files incoming usage reports, ratings and activation milestones in memory, and decides whether a
 * report adds to its account's totals. A report is parsed and given its key before the lock is
 * taken; under the lock it is refused, answered again from the stored answer, or counted, and in
 * each case it joins the list of received entries. One mutex guards the shared state, and getters
 * return copies that stay valid after it is released. Observers run with that mutex held, so an
 * observer must not call back into the book.
 */
#include "standins/service/usage/UsageReportBook.hpp"

#include "TAVRINMacRoutingCore/json/JSONParse.hpp"
#include "TAVRINMacRoutingCore/json/JSONReaders.hpp"

#include <cmath>

namespace tavrin::standins::service {

namespace {

// A byte count as the service takes it: a whole, non-negative JSON number.
std::optional<std::int64_t> byteCount(const boost::json::object& body, std::string_view name) {
    const auto* value = body.if_contains(name);
    if (!value) return std::nullopt;
    // A whole number may be held as signed or unsigned, so both kinds are tried. -1 fails here and
    // is not unsigned either, so it gives none, as does a number held as a double.
    if (value->is_int64() && value->as_int64() >= 0) return value->as_int64();
    // Above INT64_MAX the cast below would not keep the value, so such a count is refused.
    if (value->is_uint64() && value->as_uint64() <= INT64_MAX)
        return static_cast<std::int64_t>(value->as_uint64());
    return std::nullopt;
}

}  // namespace

std::optional<boost::json::object> UsageReportBook::record(
    std::string userID, std::string body, std::optional<std::string> retryToken,
    std::string authorization, std::optional<boost::json::object> subscription) {
    // The account, body and token are copied because they are needed again below; the
    // authorization is not, so it is moved.
    Received entry{userID, body, retryToken, std::move(authorization), {}, false};
    auto parsed = json::parseJSON(body, 8);
    // Points into `parsed`, which must stay alive while it is used. Null for a body that is no
    // JSON object, which leaves both counts unset.
    const boost::json::object* report =
        parsed && parsed->is_object() ? &parsed->as_object() : nullptr;
    const auto up = report ? byteCount(*report, "upload_bytes") : std::nullopt;
    const auto down = report ? byteCount(*report, "download_bytes") : std::nullopt;
    std::string nonce = report ? json::text(report->if_contains("nonce")) : std::string();
    if (!nonce.empty()) {
        // The prefix keeps the two sources apart: nonce "7" and token "7" become "nonce:7" and
        // "token:7", two different reports.
        entry.key = "nonce:" + nonce;
    } else if (retryToken && !retryToken->empty()) {
        entry.key = "token:" + *retryToken;
    }
    std::lock_guard lock(mutex_);
    // A refused report is listed but stores no answer and does not reach the observer. If only its
    // counts were bad, a corrected report with the same nonce is still counted later.
    if (!up || !down || entry.key.empty()) {
        received_.push_back(std::move(entry));
        return std::nullopt;
    }
    // Keys belong to an account: another account's nonce is another report.
    const std::string key = userID + "|" + entry.key;
    // The repeat's own byte counts are ignored: after a first report of 100 bytes up, a repeat
    // claiming 900 still gets the first answer and the totals stay put.
    if (auto found = answers_.find(key); found != answers_.end()) {
        if (observer_) observer_(entry, totals_[userID]);
        received_.push_back(std::move(entry));
        return found->second;
    }
    entry.counted = true;
    Totals& totals = totals_[userID];
    totals.uploadBytes += *up;
    totals.downloadBytes += *down;
    ++totals.reports;
    // Carries the account's running totals, not this report's share: uploads of 100 and then 50
    // are answered with 100 and 150.
    boost::json::object answer{{"accepted", true},
                               {"uploadBytes", totals.uploadBytes},
                               {"downloadBytes", totals.downloadBytes}};
    if (subscription) answer["subscription"] = std::move(*subscription);
    answers_.emplace(key, answer);
    // Must come before the move on the next line, which empties the entry.
    if (observer_) observer_(entry, totals);
    received_.push_back(std::move(entry));
    return answer;
}

void UsageReportBook::setObserver(std::function<void(const Received&, const Totals&)> observer) {
    std::lock_guard lock(mutex_);
    observer_ = std::move(observer);
}

std::vector<UsageReportBook::Received> UsageReportBook::received() const {
    std::lock_guard lock(mutex_);
    return received_;
}

UsageReportBook::Totals UsageReportBook::totals(std::string_view userID) const {
    std::lock_guard lock(mutex_);
    // Looked up without inserting, so an unknown account reads as zeros and gains no entry.
    const auto found = totals_.find(userID);
    return found == totals_.end() ? Totals{} : found->second;
}

std::map<std::string, int> UsageReportBook::arrivals() const {
    std::lock_guard lock(mutex_);
    std::map<std::string, int> out;
    for (const auto& entry : received_) {
        // These keys carry no account, so the same nonce from two accounts shows as 2 here
        // although both reports were counted.
        if (!entry.key.empty()) ++out[entry.key];
    }
    return out;
}

void UsageReportBook::recordFeedback(std::string userID, std::string body) {
    std::lock_guard lock(mutex_);
    if (eventObserver_) eventObserver_("feedback", body);
    feedback_.emplace_back(std::move(userID), std::move(body));
}

std::vector<std::pair<std::string, std::string>> UsageReportBook::feedback() const {
    std::lock_guard lock(mutex_);
    return feedback_;
}

void UsageReportBook::recordActivation(Activation activation) {
    std::lock_guard lock(mutex_);
    if (eventObserver_) eventObserver_("activation", activation.body);
    activations_.push_back(std::move(activation));
}

void UsageReportBook::setEventObserver(
    std::function<void(std::string_view kind, const std::string& body)> observer) {
    std::lock_guard lock(mutex_);
    eventObserver_ = std::move(observer);
}

std::vector<UsageReportBook::Activation> UsageReportBook::activations() const {
    std::lock_guard lock(mutex_);
    return activations_;
}

void UsageReportBook::setActivationAnswer(unsigned status, bool hang) {
    // Status and hang change under one lock, so a reader cannot get the new status with the old
    // hang.
    std::lock_guard lock(mutex_);
    activationStatus_ = status;
    activationHang_ = hang;
}

std::pair<unsigned, bool> UsageReportBook::activationAnswer() const {
    std::lock_guard lock(mutex_);
    return {activationStatus_, activationHang_};
}

// Only stores the choice: record() does not read it and adds whatever subscription it is handed.
void UsageReportBook::setAnswerWithSubscription(bool on) {
    std::lock_guard lock(mutex_);
    answerWithSubscription_ = on;
}

bool UsageReportBook::answerWithSubscription() const {
    std::lock_guard lock(mutex_);
    return answerWithSubscription_;
}

void UsageReportBook::setCountThenDrop(bool on) {
    std::lock_guard lock(mutex_);
    countThenDrop_ = on;
}

bool UsageReportBook::countThenDrop() const {
    std::lock_guard lock(mutex_);
    return countThenDrop_;
}

}  // namespace tavrin::standins::service
