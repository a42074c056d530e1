#pragma once
#include <boost/json/object.hpp>

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tavrin::standins::service {

// The usage reports the stand-in received, as the service keeps them: a report is counted once
// by its idempotency key (its "nonce", else its "X-Usage-Retry-Token"), and a repeat is given
// the first answer again without being counted. Thread-safe: the servers' threads and the
// test's.
class UsageReportBook {
public:
    struct Received {
        std::string userID;
        std::string body;
        // "X-Usage-Retry-Token", when sent.
        std::optional<std::string> retryToken;
        // The header "Authorization" as sent.
        std::string authorization;
        // The idempotency key; empty for a report that has none (refused).
        std::string key;
        // First time this key was seen.
        bool counted = false;
    };
    struct Totals {
        std::int64_t uploadBytes = 0;
        std::int64_t downloadBytes = 0;
        std::int64_t reports = 0;
    };

    // Records one report and returns the answer's data; none: the body is no report (400).
    std::optional<boost::json::object> record(std::string userID, std::string body,
                                              std::optional<std::string> retryToken,
                                              std::string authorization,
                                              std::optional<boost::json::object> subscription);

    std::vector<Received> received() const;
    // Told of every report as it is recorded (the demo's stand-in prints them); from the
    // servers' threads.
    void setObserver(std::function<void(const Received&, const Totals&)> observer);
    // Counted reports of one account.
    Totals totals(std::string_view userID) const;
    // How often each key arrived (all accounts).
    std::map<std::string, int> arrivals() const;

    // Ratings posted to "/client/feedback": the account and the body as sent.
    void recordFeedback(std::string userID, std::string body);
    std::vector<std::pair<std::string, std::string>> feedback() const;

    // Activation milestones posted to "/downloads/activation", as sent.
    struct Activation {
        std::string body;
        std::optional<std::string> authorization;
    };
    void recordActivation(Activation activation);
    std::vector<Activation> activations() const;
    // Told of every rating ("feedback") and activation ("activation") with its body as it is
    // recorded (the demo's stand-in prints them); from the servers' threads.
    void setEventObserver(
        std::function<void(std::string_view kind, const std::string& body)> observer);
    // How the activation route answers: a status (201 by default; 204, 400, 500, ...), or
    // with `hang` an answer held past the client's 3 s.
    void setActivationAnswer(unsigned status, bool hang = false);
    std::pair<unsigned, bool> activationAnswer() const;

    // The answer carries the account's subscription under "subscription".
    void setAnswerWithSubscription(bool on);
    bool answerWithSubscription() const;
    // The report is counted, then the connection closed without an answer (a lost answer).
    void setCountThenDrop(bool on);
    bool countThenDrop() const;

private:
    mutable std::mutex mutex_;
    std::vector<Received> received_;
    std::map<std::string, boost::json::object, std::less<>> answers_;
    std::map<std::string, Totals, std::less<>> totals_;
    std::vector<std::pair<std::string, std::string>> feedback_;
    std::vector<Activation> activations_;
    unsigned activationStatus_ = 201;
    bool activationHang_ = false;
    bool answerWithSubscription_ = false;
    bool countThenDrop_ = false;
    std::function<void(const Received&, const Totals&)> observer_;
    std::function<void(std::string_view, const std::string&)> eventObserver_;
};

}  // namespace tavrin::standins::service
