// The launch's activation milestone over the real stand-in service, on the test clock.
#include "TAVRINMac/model/areas/TelemetryArea.hpp"
#include "TAVRINMac/telemetry/ClientActivationReporter.hpp"
#include "TAVRINMacRoutingCore/json/JSONReaders.hpp"
#include "integration/accountdata/AccountDataFixture.hpp"

#include <boost/json/parse.hpp>

namespace tavrin::testing {
namespace {

using namespace std::chrono_literals;

constexpr const char* session = "0f8fad5b-d9cb-469f-a165-70867728950e";

class ActivationLaunch : public AccountDataFixture {
public:
    std::vector<standins::service::UsageReportBook::Activation> activations() const {
        return standin->usage().activations();
    }
    // Uses back(), so at least one activation must have arrived; the tests assert that before they
    // call it.
    boost::json::object lastBody() const {
        return boost::json::parse(activations().back().body).as_object();
    }
};

TEST_F(ActivationLaunch, AFirstLaunchWithoutAttributionWaitsThreeQuartersOfASecond) {
    auto launch = spawn(actor.executor(), model->telemetry().reportLaunchActivation({"TAVRINMac"}));
    actor.poll();
    // 749 ms stops just short of the 750 ms wait, and the 2 ms added later bring it to 751. The
    // poll before this line lets the coroutine reach its wait, so the time counts from there.
    clock->advance(749ms);
    actor.poll();
    EXPECT_TRUE(activations().empty());
    // An attribution URL handed over meanwhile is stored before the report.
    auto opened = spawn(actor.executor(),
                        model->telemetry().rememberDownloadAttribution(
                            "tavrin://download-attribution?session_id=" + std::string(session)));
    clock->advance(2ms);
    finish(launch);
    finish(opened);
    ASSERT_FALSE(activations().empty());
    EXPECT_FALSE(activations().front().authorization) << "no Authorization for the first launch";
    EXPECT_EQ(json::text(lastBody().if_contains("download_session_id")), session);
    EXPECT_EQ(json::text(lastBody().if_contains("milestone")), "client_first_launch");
    EXPECT_TRUE(settingsStore->boolean(
        ClientActivationReporter::key(ClientActivationMilestone::firstLaunch, "sent")));
}

TEST_F(ActivationLaunch, AnAttributionArgumentReportsAtOnceAndTheFirstIdentifierStays) {
    runFlow(model->telemetry().reportLaunchActivation(
        {"TAVRINMac",
         "--download-session-id= " + std::string("0F8FAD5B-D9CB-469F-A165-70867728950E")}));
    ASSERT_EQ(activations().size(), 1u);
    // The argument had a leading blank and capital letters; the body carries the identifier
    // trimmed and in lower case.
    EXPECT_EQ(json::text(lastBody().if_contains("download_session_id")), session);
    // Answers that are not 2xx, and one held past 3 s, leave it pending.
    standin->usage().setActivationAnswer(500);
    runFlow(model->telemetry().rememberDownloadAttribution(
        "tavrin://download-attribution?session_id=3b241101-e2bb-4255-8caf-4136c566a962"));
    EXPECT_EQ(activations().size(), 1u) << "a different identifier is refused, nothing sent";
    runFlow(model->telemetry().rememberDownloadAttribution(
        "tavrin://download-attribution?session_id=" + std::string(session)));
    EXPECT_EQ(activations().size(), 2u) << "the same one again re-sends the first launch";
    const auto key = ClientActivationReporter::key(ClientActivationMilestone::firstLaunch, "sent");
    EXPECT_FALSE(settingsStore->boolean(key));
    // 201 alone would be a success. The second argument holds the answer back, so the flag must
    // stay down because of the time limit and not the status.
    standin->usage().setActivationAnswer(201, true);
    runFlow(model->telemetry().recordActivation(ClientActivationMilestone::firstLaunch));
    EXPECT_FALSE(settingsStore->boolean(key)) << "a hang past 3 s";
    // A 204 has no body, so acceptance rests on the status alone.
    standin->usage().setActivationAnswer(204);
    runFlow(model->telemetry().recordActivation(ClientActivationMilestone::firstLaunch));
    EXPECT_TRUE(settingsStore->boolean(key));
}

TEST_F(ActivationLaunch, ASignInSendsItsMilestoneWithTheToken) {
    standin->accounts().addUser("new@example.com", "Correct-Horse-9");
    act(R"({"act":"login","email":"new@example.com","password":"Correct-Horse-9"})");
    ASSERT_FALSE(model->state().token.empty());
    // The activation may reach the service after act() has returned, so the actor runs on until it
    // is recorded, for ten seconds at most.
    ASSERT_TRUE(actor.runUntil([&] { return !activations().empty(); }, std::chrono::seconds(10)));
    ASSERT_EQ(activations().size(), 1u);
    EXPECT_EQ(activations()[0].authorization, "Bearer " + model->state().token);
    EXPECT_EQ(json::text(lastBody().if_contains("milestone")), "client_login_success");
}

}  // namespace
}  // namespace tavrin::testing
