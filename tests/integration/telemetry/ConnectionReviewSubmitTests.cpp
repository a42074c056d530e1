// Sending a connection rating to the real stand-in service.
#include "TAVRINMac/model/areas/TelemetryArea.hpp"
#include "TAVRINMacRoutingCore/json/JSONReaders.hpp"
#include "integration/accountdata/AccountDataFixture.hpp"

#include <boost/json/parse.hpp>

namespace tavrin::testing {
namespace {

using namespace std::chrono_literals;

class ConnectionReviewSubmit : public AccountDataFixture {
public:
    // The language is fixed so that the toast can be compared word for word, and the user id is
    // kept to check whom the service credits with the feedback.
    void SetUp() override {
        AccountDataFixture::SetUp();
        userID = signIn("rater@example.com");
        model->set(&AppState::language, std::string("en"));
        openPrompt();
    }
    // The request takes its facts about the connection from here: durationSeconds 900, for
    // example, goes out as session_duration_seconds 900.
    void openPrompt() {
        model->set(&AppState::connectionReview, boost::json::object{{"id", "P1"},
                                                                    {"nodeName", "Tokyo 1"},
                                                                    {"durationSeconds", 900},
                                                                    {"proxyMode", "rule"},
                                                                    {"protocolScene", "game"},
                                                                    {"submitting", false},
                                                                    {"error", ""}});
    }
    // Runs the submission to its end, so checks that follow see its final state. A test that needs
    // one still under way starts it with post() instead.
    void submit(std::int64_t rating, std::vector<std::string> reasons = {"stability"},
                std::string comment = "good") {
        runFlow(model->telemetry().submitConnectionReview(rating, std::move(reasons),
                                                          std::move(comment)));
    }
    // Each pair holds the user id first, then the raw JSON body.
    std::vector<std::pair<std::string, std::string>> feedback() const {
        return standin->usage().feedback();
    }
    std::string toastMessage() const {
        return json::text(model->state().toast.if_contains("message"));
    }
    std::string userID;
};

TEST_F(ConnectionReviewSubmit, ARatingIsSentOnceAndThanked) {
    // The repeated "stability" is dropped, which leaves two reasons, and the comment loses its
    // surrounding blanks.
    submit(5, {"stability", "other", "stability"}, "  fast  ");
    const auto sent = feedback();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].first, userID);
    const auto body = boost::json::parse(sent[0].second).as_object();
    EXPECT_EQ(body.at("rating").as_int64(), 5);
    EXPECT_EQ(body.at("platform").as_string(), "linux");
    EXPECT_EQ(body.at("node_name").as_string(), "Tokyo 1");
    EXPECT_EQ(body.at("session_duration_seconds").as_int64(), 900);
    EXPECT_EQ(body.at("protocol_scene").as_string(), "game");
    EXPECT_EQ(body.at("comment").as_string(), "fast");
    EXPECT_EQ(body.at("reasons").as_array().size(), 2u);
    EXPECT_TRUE(model->state().connectionReview.empty());
    EXPECT_EQ(toastMessage(), "Feedback sent. Thank you for helping us improve.");
    EXPECT_EQ(json::text(model->state().toast.if_contains("level")), "ok");
}

TEST_F(ConnectionReviewSubmit, RejectedTapsSendNothing) {
    // 0 and 6 are refused, while the other tests send 3, 4 and 5.
    for (std::int64_t rating : {0, 6}) submit(rating);
    // One blank is not an empty string, yet it counts as no token. The rating 4 is valid, so only
    // the token can stop this submission.
    model->set(&AppState::token, std::string(" "));
    submit(4);
    EXPECT_TRUE(feedback().empty());
    // A refusal must not leave the flag up, since a prompt marked as submitting turns further taps
    // away.
    EXPECT_EQ(model->state().connectionReview.at("submitting").as_bool(), false);
}

TEST_F(ConnectionReviewSubmit, ADoubleTapPostsOnce) {
    standins::service::AccountDataStore::FeedSwitch slow;
    // The delay keeps the first post open long enough for the second tap to fall inside it.
    slow.delay = 300ms;
    data().setFeedSwitch("/client/feedback", slow);
    auto first = post(R"({"act":"submitConnectionReview","reviewRating":4})");
    // Waiting for the flag makes sure the first submission has begun; an earlier second tap would
    // not meet one in flight.
    ASSERT_TRUE(actor.runUntil(
        [&] { return json::boolValue(model->state().connectionReview.if_contains("submitting")); },
        10s));
    submit(4);
    finish(first);
    EXPECT_EQ(feedback().size(), 1u);
    EXPECT_TRUE(model->state().connectionReview.empty());
}

TEST_F(ConnectionReviewSubmit, A401RefreshesOnceAndSendsOnceMore) {
    standins::service::AccountDataStore::FeedSwitch expired;
    expired.failStatus = 401;
    expired.failCode = "AUTH_TOKEN_INVALID";
    data().setFeedSwitch("/client/feedback", expired);
    const auto refreshesBefore = requestsTo("/auth/refresh");
    submit(3);
    EXPECT_EQ(requestsTo("/auth/refresh"), refreshesBefore + 1);
    // The switch still answers 401 after the refresh, so the count is the first post plus one
    // repeat, and no third.
    EXPECT_EQ(requestsTo("/client/feedback"), 2u);
    // Still refused: the prompt stays open with the failure, for another try.
    const auto& review = model->state().connectionReview;
    ASSERT_FALSE(review.empty());
    EXPECT_FALSE(review.at("submitting").as_bool());
    EXPECT_NE(json::text(review.if_contains("error")).find("Feedback submission failed"),
              std::string::npos);

    data().clearFeedSwitches();
    // Goes through the prompt that stayed open; openPrompt() is not called again. The refused
    // posts are not in feedback(), so one entry is expected below.
    submit(3);
    EXPECT_EQ(feedback().size(), 1u);
    EXPECT_TRUE(model->state().connectionReview.empty());
}

TEST_F(ConnectionReviewSubmit, TheThanksFollowTheLanguageWithARegion) {
    model->set(&AppState::language, std::string("pt-BR"));
    submit(4);
    EXPECT_EQ(toastMessage(), "Feedback enviado. Obrigado por nos ajudar a melhorar.");
}

}  // namespace
}  // namespace tavrin::testing
