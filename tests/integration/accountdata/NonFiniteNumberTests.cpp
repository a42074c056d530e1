#include "integration/accountdata/AccountDataFixture.hpp"

#include "TAVRINMacRoutingCore/json/JSONReaders.hpp"
#include "support/TempDir.hpp"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

namespace tavrin::testing {
namespace {

using Fixture = AccountDataFixture;

// Boost.JSON reads 1e400 as infinity and strtod reads "nan" and "inf" as numbers; JSON has no
// text for either, and the page takes every snapshot in with JSON.parse.
constexpr const char* plansReply = R"({"success":true,"data":{"plans":[
    {"id":1,"name":"Odd","price_cents":"nan","currency":"USD","traffic_bytes":1e400,
     "duration_days":"inf","device_limit":-1e400,"level":"-inf"}],
  "purchaseOptions":[{"months":1e400}],"paymentMethods":[{"code":"card","fee":1e400}]}})";
// resendSeconds and limits reach the page without being read into a typed field, so they test the
// cleaning of values that are merely passed on, including one inside an array.
constexpr const char* authConfigReply =
    R"({"success":true,"data":{"codeRequired":false,"resendSeconds":1e400,"limits":[-1e400,"nan"]}})";
constexpr const char* subscriptionReply = R"({"success":true,"data":{
    "status":"active","planName":"Odd","used_bytes":1e400,"total_bytes":"inf",
    "remaining_bytes":"nan","end_at":"2099-01-01T00:00:00Z","level":1e400}})";

// Takes over the path for every method. The handler keeps the bare pointer, so the body must
// outlive the server, as the constants above do.
void answerWith(standins::LoopbackHTTPServer& server, const char* path, const char* body) {
    server.route("*", std::string("/api/v1") + path, [body](const standins::StandinRequest&) {
        return standins::StandinResponse::json(200, body);
    });
}

#ifdef TAVRIN_NODE_EXECUTABLE
// The page's own intake of the text under Node: JSON.parse, then the page's normaliser.
void expectThePageTakesItIn(const std::string& text) {
    TempDir temp;
    const auto file = temp.path() / "snapshot.json";
    // The temporary stream closes at the end of this statement, so the file is fully written
    // before Node opens it.
    std::ofstream(file) << text;
    // With -e there is no script file, so process.argv[1] is the first argument after the script
    // text, which is the snapshot's path.
    const std::string script =
        "const M=require('" TAVRIN_TEST_SOURCE_DIR
        "/resources/web/model.js');"
        "M.normalizeSnapshot(JSON.parse(require('fs').readFileSync(process.argv[1],'utf8')));";
    const std::string path = file.string();
    char* argv[] = {const_cast<char*>(TAVRIN_NODE_EXECUTABLE), const_cast<char*>("-e"),
                    const_cast<char*>(script.c_str()), const_cast<char*>(path.c_str()), nullptr};
    pid_t pid = 0;
    ASSERT_EQ(posix_spawn(&pid, TAVRIN_NODE_EXECUTABLE, nullptr, nullptr, argv, environ), 0);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    // An exception thrown in the script gives a non-zero exit code. WIFEXITED comes first because
    // the exit code has meaning only for a process that ended by itself.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << text.substr(0, 400);
}
#else
// Without Node the call does nothing, and the test still keeps its text and parse checks.
void expectThePageTakesItIn(const std::string&) {}
#endif

TEST_F(Fixture, NonFiniteNumbersFromTheServiceReachThePageAsFiniteJSON) {
    auto* server = standin->server(host);
    answerWith(*server, "/shop/plans", plansReply);
    answerWith(*server, "/auth/config", authConfigReply);
    answerWith(*server, "/me/subscription", subscriptionReply);
    signIn("ana@example.com");
    runFlow(model->subscription().refreshAuthConfig(true));
    runFlow(model->subscription().refreshAll(true, true));
    actor.poll();

    const auto text = desktop.lastSnapshot();
    ASSERT_TRUE(text);
    // A bare word could only start after a colon, a minus or an opening bracket. Searching with
    // those characters leaves quoted text alone, since a quote would stand in between.
    for (const char* word : {"Infinity", "NaN", "inf", "nan"}) {
        EXPECT_EQ(text->find(std::string(":") + word), std::string::npos) << word;
        EXPECT_EQ(text->find(std::string(":-") + word), std::string::npos) << word;
        EXPECT_EQ(text->find(std::string("[") + word), std::string::npos) << word;
    }
    boost::system::error_code error;
    const auto page = boost::json::parse(*text, error);
    ASSERT_FALSE(error) << error.message();
    expectThePageTakesItIn(*text);

    // Each number the model read comes out 0 (or null where the field may be absent).
    const auto& plans = json::asArray(page.as_object().if_contains("plans"));
    ASSERT_EQ(plans.size(), 1u);
    const auto& plan = plans[0].as_object();
    EXPECT_EQ(json::number(plan.if_contains("priceCents")), 0);
    EXPECT_EQ(json::number(plan.if_contains("durationDays")), 0);
    EXPECT_EQ(json::number(plan.if_contains("deviceLimit")), 0);
    // An unusable traffic limit becomes null and not 0, which keeps an absent limit apart from a
    // limit of nothing.
    EXPECT_TRUE(plan.at("trafficLimitBytes").is_null());
    const auto& config = json::asObject(page.as_object().if_contains("authConfig"));
    EXPECT_EQ(config.at("resendSeconds"), 0.0) << "a value passed on as received";
    EXPECT_EQ(config.at("limits").as_array()[0], 0.0);
}

}  // namespace
}  // namespace tavrin::testing
