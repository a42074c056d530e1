// The stand-in core's rule list, its per-program rules and its break-after-reload switch.
#include "integration/standins/CoreProcess.hpp"

#include "TAVRINMacRoutingCore/json/JSONParse.hpp"
#include "platform/process/Process.hpp"
#include "standins/common/LoopbackHTTPServer.hpp"

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <random>

namespace tavrin::testing::core {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using standins::LoopbackHTTPServer;
using standins::StandinRequest;
using standins::StandinResponse;

// A name no other program on the machine has.
std::string uniqueProgramName() {
    // Twelve fixed letters plus one to six digits, such as RoutingProbe4711. Each call draws a new
    // number, so a test calls this once and keeps the result for both the rule and the request.
    std::random_device seed;
    return "RoutingProbe" + std::to_string(seed() % 1000000);
}

// Each test calls start itself instead of using SetUp, because the refused program and the
// environment must be known before the core runs. requestAs then sends traffic through the mixed
// port, while call and reload talk to the controller.
class CoreRouting : public ::testing::Test {
protected:
    // Returns void because the ASSERT macros leave the function with a plain return.
    void start(const std::string& program, std::map<std::string, std::string> environment = {}) {
        auto started = LoopbackHTTPServer::start({});
        ASSERT_TRUE(started.ok());
        target_ = std::move(*started);
        target_->route("GET", "/hello",
                       [](const StandinRequest&) { return StandinResponse::text(200, "hi"); });
        // Both ports must be set before config() renders options_ into the text. reload() renders
        // from the same options_, so the ports stay the same across reloads.
        options_.mixedPort = freeLoopbackPort();
        options_.controllerPort = freeLoopbackPort();
        core_.start(config(program), std::move(environment));
        ASSERT_TRUE(core_.waitUntilReady(options_.controllerPort, options_.secret))
            << core_.output();
    }
    // The client's shape with one program refused before the rest.
    std::string config(const std::string& program) const {
        // rfind takes the last MATCH line, and the new rule goes in front of it, since a rule
        // after the catch-all would not be reached. For RoutingProbe42 the list ends in
        // PROCESS-NAME,RoutingProbe42,REJECT and then MATCH,PROXY. If the rendered text had no
        // such line, replace would throw std::out_of_range.
        std::string text = renderedStyleConfig(options_);
        const std::string last = "  - MATCH,PROXY";
        text.replace(text.rfind(last), last.size(),
                     "  - PROCESS-NAME," + program + ",REJECT\n" + last);
        return text;
    }
    // Runs the request fixture as `name`; whether it got a 2xx answer.
    bool requestAs(const std::string& name) {
        // The fixture is looked up beside the running test binary, so the working directory does
        // not matter.
        const fs::path fixture =
            fs::read_symlink("/proc/self/exe").parent_path() / "TAVRINProxyClientFixture";
        // The rule looks at the executable's file name, so the fixture is copied under the wanted
        // name and run from there.
        const fs::path copy = core_.directory() / name;
        std::error_code ec;
        fs::copy_file(fixture, copy, fs::copy_options::overwrite_existing, ec);
        EXPECT_FALSE(ec) << ec.message();
        platform::ProcessOptions options;
        options.executable = copy.string();
        options.arguments = {std::to_string(options_.mixedPort),
                             "127.0.0.1:" + std::to_string(target_->port()), "/hello"};
        auto child = platform::Process::spawn(options);
        EXPECT_TRUE(child.ok());
        if (!child.ok()) return false;
        auto status = child->waitFor(kPatience);
        // A child that hangs is recorded as a failure here, so a test that expects false cannot
        // pass on a timeout.
        EXPECT_TRUE(status.ok() && status->has_value());
        return status.ok() && status->has_value() && (*status)->exited() &&
               (*status)->exitCode() == 0;
    }
    HTTPReply call(const std::string& method, const std::string& target,
                   const std::string& body = {}) {
        std::map<std::string, std::string> headers{{"Authorization", "Bearer " + options_.secret}};
        if (!body.empty()) headers["Content-Type"] = "application/json";
        return httpRequest(options_.controllerPort, method, target, headers, body);
    }
    unsigned reload() {
        const auto file = core_.directory() / "candidate.yaml";
        // The temporary stream is closed at the end of this statement, so the file is complete
        // before the core is told to read it.
        std::ofstream(file) << config("SomethingElse");
        return call("PUT", "/configs?force=true",
                    json::serialize(json::object{{"path", file.string()}}))
            .status;
    }

    // Members are destroyed in reverse order, so core_ goes before the server it connects to.
    std::unique_ptr<LoopbackHTTPServer> target_;
    ConfigOptions options_;
    CoreProcess core_;
};

TEST_F(CoreRouting, MatchesTheProgramByItsExecutableName) {
    const std::string program = uniqueProgramName();
    start(program);
    EXPECT_FALSE(requestAs(program)) << core_.output();
    EXPECT_TRUE(core_.waitForOutput("match Process(" + program + ") using REJECT"))
        << core_.output();
    // This name begins with the refused one, so it gets through only if the whole name is compared
    // and not a prefix.
    EXPECT_TRUE(requestAs(program + "Other")) << core_.output();
}

TEST_F(CoreRouting, MatchesTheProgramWithoutRegardToCase) {
    const std::string program = uniqueProgramName();
    std::string upper = program;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    start(upper);
    EXPECT_FALSE(requestAs(program)) << core_.output();
}

TEST_F(CoreRouting, ListsItsRulesAsTheRealCoreDoes) {
    const std::string program = uniqueProgramName();
    start(program);
    const auto reply = call("GET", "/rules");
    ASSERT_EQ(reply.status, 200u);
    auto parsed = tavrin::json::parseJSON(reply.body);
    ASSERT_TRUE(parsed && parsed->is_object()) << reply.body;
    const auto& rules = parsed->as_object().at("rules").as_array();
    // With three entries, the first, the second to last and the last are different rules, and
    // size() - 2 cannot wrap around.
    ASSERT_GE(rules.size(), 3u);
    const auto& first = rules[0].as_object();
    EXPECT_EQ(first.at("type"), json::value("Domain"));
    EXPECT_EQ(first.at("payload"), json::value("ipinfo.test"));
    EXPECT_EQ(first.at("proxy"), json::value("PROXY"));
    const auto& process = rules[rules.size() - 2].as_object();
    EXPECT_EQ(process.at("type"), json::value("Process"));
    EXPECT_EQ(process.at("payload"), json::value(program));
    EXPECT_EQ(rules.back().as_object().at("type"), json::value("Match"));
    EXPECT_EQ(call("POST", "/rules").status, 405u);
}

TEST_F(CoreRouting, TheBreakSwitchFailsTheMixedPortAfterTheNextReloadOnly) {
    start(uniqueProgramName(), {{"TAVRIN_CORE_FAULT_BREAK_MIXED_AFTER_RELOAD", "1"}});
    EXPECT_TRUE(requestAs("BeforeReload"));
    // The reload itself still answers 204, so the fault shows only in the request that follows.
    ASSERT_EQ(reload(), 204u);
    EXPECT_FALSE(requestAs("AfterReload"));
    ASSERT_EQ(reload(), 204u);
    EXPECT_TRUE(requestAs("AfterSecondReload"));
    ASSERT_EQ(reload(), 204u);
    EXPECT_TRUE(requestAs("AfterThirdReload")) << "the switch breaks one reload only";
}

}  // namespace
}  // namespace tavrin::testing::core
