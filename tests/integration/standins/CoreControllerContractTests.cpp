// The stand-in core's controller, checked against what the client sends and reads.
#include "integration/standins/CoreProcess.hpp"

#include "TAVRINMacRoutingCore/json/JSONParse.hpp"

#include <gtest/gtest.h>
#include <unistd.h>
#include <boost/json.hpp>

namespace tavrin::testing::core {
namespace {

namespace json = boost::json;

// Gives a test its own running core: SetUp picks ports, renders a configuration for them and waits
// until the controller answers. options_ describes the core that is running now, and auth() and
// call() take the port and the secret from it, so a test that moves the controller has to store
// the new options before its next call. core_ ends the process when the fixture is destroyed.
class CoreController : public ::testing::Test {
protected:
    void SetUp() override { launch(ConfigOptions{}); }

    // Ports set by the caller are overwritten, the other options are kept. A failed ASSERT only
    // returns from launch(), but GoogleTest skips the test body after a fatal failure in SetUp, so
    // no test runs against a core that did not come up.
    void launch(ConfigOptions options, std::map<std::string, std::string> environment = {}) {
        options.mixedPort = freeLoopbackPort();
        options.controllerPort = freeLoopbackPort();
        options_ = options;
        core_.start(renderedStyleConfig(options), std::move(environment));
        ASSERT_TRUE(core_.waitUntilReady(options.controllerPort, options.secret)) << core_.output();
    }

    std::map<std::string, std::string> auth() const {
        return {{"Authorization", "Bearer " + options_.secret}};
    }
    // Sends the secret of options_ with the request. A request that fails on the way does not
    // throw: httpRequest gives an empty reply, and the caller's status check fails.
    HTTPReply call(const std::string& method, const std::string& target,
                   const std::string& body = {}) {
        auto headers = auth();
        if (!body.empty()) headers["Content-Type"] = "application/json";
        return httpRequest(options_.controllerPort, method, target, headers, body);
    }
    // A wrong status is recorded but the body is still parsed, which lets a caller read the
    // message of an expected 404. The checks are EXPECT and ADD_FAILURE because the ASSERT macros
    // need a function that returns void. After a body that is no object the caller gets an empty
    // one, whose at() then throws and fails the test.
    json::object callJSON(const std::string& method, const std::string& target,
                          unsigned expectedStatus = 200) {
        const auto reply = call(method, target);
        EXPECT_EQ(reply.status, expectedStatus) << target << ": " << reply.body;
        auto parsed = tavrin::json::parseJSON(reply.body);
        if (!parsed || !parsed->is_object()) {
            ADD_FAILURE() << target << " answered no JSON object: " << reply.body;
            return {};
        }
        return parsed->as_object();
    }
    std::string now(const std::string& group) {
        auto proxy = callJSON("GET", "/proxies/" + percentEncoded(group));
        return proxy.contains("now") ? std::string(proxy.at("now").as_string()) : std::string();
    }

    ConfigOptions options_;
    CoreProcess core_;
};

// The literals below spell out the secret that the default options carry, so a changed default has
// to be changed here too.
TEST_F(CoreController, RefusesRequestsWithoutTheRightBearerSecret) {
    struct Case {
        const char* name;
        std::map<std::string, std::string> headers;
        unsigned status;
    };
    const std::vector<Case> cases{
        {"no header", {}, 401},
        {"wrong secret", {{"Authorization", "Bearer nope"}}, 401},
        {"secret with a suffix", {{"Authorization", "Bearer contract-secretX"}}, 401},
        {"secret without the scheme", {{"Authorization", "contract-secret"}}, 401},
        {"another scheme", {{"Authorization", "Basic contract-secret"}}, 401},
        {"right secret", {{"Authorization", "Bearer contract-secret"}}, 200},
    };
    for (const auto& c : cases) {
        for (const char* target : {"/version", "/proxies", "/configs", "/connections"}) {
            const auto reply = httpRequest(options_.controllerPort, "GET", target, c.headers);
            EXPECT_EQ(reply.status, c.status) << c.name << " " << target;
            if (c.status == 401) {
                EXPECT_EQ(reply.body, R"({"message":"Unauthorized"})");
            }
        }
    }
    // A token in the query counts only for a WebSocket.
    EXPECT_EQ(httpRequest(options_.controllerPort, "GET", "/version?token=contract-secret").status,
              401u);
    // Both clients send no Authorization header, so the query alone decides. open() returns the
    // status of the upgrade answer, 101 for an accepted one, and hands back a refusal's 401 as
    // well.
    WebSocketClient withToken;
    EXPECT_EQ(withToken.open(options_.controllerPort, "/logs?token=contract-secret", {}), 101u);
    WebSocketClient wrongToken;
    EXPECT_EQ(wrongToken.open(options_.controllerPort, "/logs?token=nope", {}), 401u);
}

TEST_F(CoreController, AnswersTheVersionAndTheGreeting) {
    const auto version = callJSON("GET", "/version");
    EXPECT_EQ(version.at("meta"), json::value(true));
    EXPECT_FALSE(version.at("version").as_string().empty());
    EXPECT_EQ(callJSON("GET", "/").at("hello"), json::value("mihomo"));
}

TEST_F(CoreController, ListsProxiesAndGroupsWithTheirSelection) {
    // Taken as a copy: the reply object is a temporary that ends with this statement, and a
    // reference into it would dangle.
    const auto all = callJSON("GET", "/proxies").at("proxies").as_object();
    for (const auto& name : {std::string("DIRECT"), std::string("REJECT"), kVless, kHysteria,
                             kAutomaticGroup, std::string("PROXY"), std::string("GLOBAL")}) {
        EXPECT_TRUE(all.contains(name)) << name;
    }
    EXPECT_EQ(all.at(kVless).at("type"), json::value("Vless"));
    EXPECT_EQ(all.at(kHysteria).at("type"), json::value("Hysteria2"));
    EXPECT_EQ(all.at(kAutomaticGroup).at("type"), json::value("Fallback"));
    const auto& proxy = all.at("PROXY").as_object();
    EXPECT_EQ(proxy.at("type"), json::value("Selector"));
    // Nothing has been picked yet, so the selector stands on the first member the configuration
    // lists for it.
    EXPECT_EQ(proxy.at("now"), json::value(kAutomaticGroup));
    // Arrays compare in order, so this also pins that members come in the order of the
    // configuration. The parentheses keep the commas of the braced list from splitting the macro's
    // arguments.
    EXPECT_EQ(proxy.at("all"),
              (json::array{json::value(kAutomaticGroup), json::value(kDedicatedGroup)}));
    EXPECT_TRUE(proxy.at("history").is_array());

    // A group name with blanks, middle dots and Chinese letters, percent-encoded in one segment.
    const auto group = callJSON("GET", "/proxies/" + percentEncoded(kAutomaticGroup));
    EXPECT_EQ(group.at("name"), json::value(kAutomaticGroup));
    EXPECT_EQ(group.at("now"), json::value(kVless));
    // The slash is encoded too, giving No%2Fsuch%20group, so the name stays one path segment and
    // the answer is about an unknown proxy rather than an unknown route.
    EXPECT_EQ(callJSON("GET", "/proxies/" + percentEncoded("No/such group"), 404).at("message"),
              json::value("Resource not found"));
    // The same under /group, which knows only groups.
    EXPECT_EQ(callJSON("GET", "/group/PROXY").at("now"), json::value(kAutomaticGroup));
    EXPECT_EQ(call("GET", "/group/" + percentEncoded(kVless)).status, 404u);
    EXPECT_EQ(call("GET", "/no-such-endpoint").status, 404u);
}

TEST_F(CoreController, SelectsAMemberAndReadsItBack) {
    const auto put =
        call("PUT", "/proxies/PROXY", json::serialize(json::object{{"name", kDedicatedGroup}}));
    EXPECT_EQ(put.status, 204u) << put.body;
    EXPECT_EQ(now("PROXY"), kDedicatedGroup);
    // A member of a nested group is what a connection goes through.
    EXPECT_EQ(now(kDedicatedGroup), kVless);

    struct Case {
        const char* name;
        std::string group;
        std::string body;
        unsigned status;
        std::string message;
    };
    // DIRECT exists in the core but is no member of PROXY, so membership decides and not
    // existence. A name that exists but cannot be switched gets 400, while a name the core does
    // not know gets 404.
    const std::vector<Case> refused{
        {"not a member", "PROXY", R"({"name":"DIRECT"})", 400,
         "Selector update error: proxy not exist"},
        {"not a group", kVless, R"({"name":"DIRECT"})", 400, "Must be a Selector"},
        {"no name", "PROXY", R"({"other":1})", 400, "Body invalid"},
        {"not JSON", "PROXY", "name=x", 400, "Body invalid"},
        {"unknown group", "Nowhere", R"({"name":"DIRECT"})", 404, "Resource not found"},
    };
    for (const auto& c : refused) {
        const auto reply = call("PUT", "/proxies/" + percentEncoded(c.group), c.body);
        EXPECT_EQ(reply.status, c.status) << c.name;
        EXPECT_EQ(reply.body, json::serialize(json::object{{"message", c.message}})) << c.name;
    }
    EXPECT_EQ(now("PROXY"), kDedicatedGroup);

    // A fallback group takes a fixed pick, and DELETE lets it go again.
    EXPECT_EQ(call("PUT", "/proxies/" + percentEncoded(kAutomaticGroup),
                   json::serialize(json::object{{"name", kHysteria}}))
                  .status,
              204u);
    EXPECT_EQ(now(kAutomaticGroup), kHysteria);
    EXPECT_EQ(call("DELETE", "/proxies/" + percentEncoded(kAutomaticGroup)).status, 204u);
    EXPECT_EQ(now(kAutomaticGroup), kVless);
    // A select group has no automatic choice to return to, so the same request is refused with 400
    // though the group exists.
    EXPECT_EQ(call("DELETE", "/proxies/PROXY").status, 400u);
}

TEST_F(CoreController, ReportsTheRunningConfiguration) {
    const auto configs = callJSON("GET", "/configs");
    EXPECT_EQ(configs.at("mixed-port"), json::value(options_.mixedPort));
    EXPECT_EQ(configs.at("mode"), json::value("rule"));
    EXPECT_EQ(configs.at("log-level"), json::value("info"));
    EXPECT_EQ(configs.at("allow-lan"), json::value(false));
    EXPECT_EQ(configs.at("tun").at("enable"), json::value(false));
    const auto rules = callJSON("GET", "/rules").at("rules").as_array();
    // Fatal, because back() on an empty array is undefined.
    ASSERT_FALSE(rules.empty());
    EXPECT_EQ(rules.back().at("type"), json::value("Match"));
    EXPECT_EQ(rules.back().at("proxy"), json::value("PROXY"));
}

// Picks first, so that there is a selection to lose, then reloads three times. Each configuration
// differs from the one before in its mode, and the mode read back tells which text the core has
// taken.
TEST_F(CoreController, ReloadsFromAFileAndKeepsTheSelection) {
    ASSERT_EQ(
        call("PUT", "/proxies/PROXY", json::serialize(json::object{{"name", kDedicatedGroup}}))
            .status,
        204u);
    auto next = options_;
    next.mode = "global";
    const auto file = core_.directory() / "candidate.yaml";
    writeFile(file, renderedStyleConfig(next));
    const auto reply =
        call("PUT", "/configs?force=true", json::serialize(json::object{{"path", file.string()}}));
    EXPECT_EQ(reply.status, 204u) << reply.body;
    EXPECT_EQ(callJSON("GET", "/configs").at("mode"), json::value("global"));
    EXPECT_EQ(now("PROXY"), kDedicatedGroup);

    // An inline configuration is read as well.
    next.mode = "direct";
    EXPECT_EQ(call("PUT", "/configs",
                   json::serialize(json::object{{"payload", renderedStyleConfig(next)}}))
                  .status,
              204u);
    EXPECT_EQ(callJSON("GET", "/configs").at("mode"), json::value("direct"));

    // Member names match in any letter case, and an inline configuration wins over the file.
    EXPECT_EQ(call("PUT", "/configs",
                   json::serialize(json::object{{"path", file.string()},
                                                {"Payload", renderedStyleConfig(options_)}}))
                  .status,
              204u);
    // The file still says global and the payload says rule, so rule shows that the payload was
    // read. It is also not left over from before, as the last reload set direct.
    EXPECT_EQ(callJSON("GET", "/configs").at("mode"), json::value("rule"));
}

TEST_F(CoreController, MovesTheControllerAndTheMixedPortOnAForcedReload) {
    auto next = options_;
    next.controllerPort = freeLoopbackPort();
    next.mixedPort = freeLoopbackPort();
    const auto file = core_.directory() / "moved.yaml";
    writeFile(file, renderedStyleConfig(next));
    // The answer still comes on the old address.
    EXPECT_EQ(
        call("PUT", "/configs?force=true", json::serialize(json::object{{"path", file.string()}}))
            .status,
        204u);
    // From here call() and callJSON() have to use the new address; the old ports are kept aside
    // for the checks at the end.
    const auto old = options_;
    options_ = next;
    // A 204 from the old address does not tell whether the new listener is up yet, so this polls
    // until it is.
    ASSERT_TRUE(core_.waitUntilReady(next.controllerPort, next.secret)) << core_.output();
    EXPECT_EQ(callJSON("GET", "/configs").at("mixed-port"), json::value(next.mixedPort));
    EXPECT_TRUE(core_.waitForOutput("Mixed(http+socks) proxy listening at: 127.0.0.1:" +
                                    std::to_string(next.mixedPort)));
    // Status 0 is the empty reply of a failed connection, which shows that nothing answers on the
    // old port. A 401 or 404 would mean a controller was still there.
    EXPECT_EQ(httpRequest(old.controllerPort, "GET", "/version", auth()).status, 0u);
    RawConnection client;
    EXPECT_FALSE(client.connect(old.mixedPort));
}

TEST_F(CoreController, RefusesABadReloadAndKeepsRunningTheOldConfiguration) {
    ASSERT_EQ(
        call("PUT", "/proxies/PROXY", json::serialize(json::object{{"name", kDedicatedGroup}}))
            .status,
        204u);
    // The whole table is kept rather than the pick alone, so the comparisons below cover every
    // field of it. Boost.JSON compares objects without regard to key order.
    const auto running = callJSON("GET", "/proxies");
    const auto broken = core_.directory() / "broken.yaml";
    // The rendered text ends in the last item of the rules list without a line break, so this adds
    // one more item to that list. The rest stays valid, and the unknown target is the reason for
    // the refusal.
    writeFile(broken, renderedStyleConfig(options_) + "\n  - MATCH,NoSuchGroup");
    const auto unparsable = core_.directory() / "unparsable.yaml";
    writeFile(unparsable, "mixed-port: [1\n");
    TempDir elsewhere;
    const auto outside = elsewhere / "outside.yaml";
    writeFile(outside, renderedStyleConfig(options_));
    struct Case {
        const char* name;
        std::string body;
        std::string messagePart;
    };
    const std::vector<Case> cases{
        {"unknown rule target", json::serialize(json::object{{"path", broken.string()}}),
         "proxy [NoSuchGroup] not found"},
        {"YAML syntax", json::serialize(json::object{{"path", unparsable.string()}}), ""},
        {"missing file",
         json::serialize(json::object{{"path", (core_.directory() / "gone.yaml").string()}}),
         "cannot read"},
        {"relative path", R"({"path":"candidate.yaml"})", "path is not a absolute path"},
        {"outside the home folder", json::serialize(json::object{{"path", outside.string()}}),
         "path is not subpath of home directory or SAFE_PATHS"},
        {"not JSON", "{", "Body invalid"},
    };
    // force=true is set in each request, which shows that it does not bypass these checks.
    for (const auto& c : cases) {
        const auto reply = call("PUT", "/configs?force=true", c.body);
        EXPECT_EQ(reply.status, 400u) << c.name << ": " << reply.body;
        EXPECT_NE(reply.body.find(c.messagePart), std::string::npos)
            << c.name << ": " << reply.body;
    }
    EXPECT_EQ(callJSON("GET", "/configs").at("mode"), json::value("rule"));
    EXPECT_EQ(call("GET", "/version").status, 200u);
    // The proxy table too, picks included, and a good reload after the refused ones still
    // carries them.
    EXPECT_EQ(callJSON("GET", "/proxies"), running);
    const auto good = core_.directory() / "good.yaml";
    writeFile(good, renderedStyleConfig(options_));
    EXPECT_EQ(
        call("PUT", "/configs?force=true", json::serialize(json::object{{"path", good.string()}}))
            .status,
        204u);
    EXPECT_EQ(callJSON("GET", "/proxies"), running);
}

TEST_F(CoreController, PatchTurnsTunOffAndChangesTheMode) {
    EXPECT_EQ(call("PATCH", "/configs", R"({"tun":{"enable":false}})").status, 204u);
    EXPECT_EQ(callJSON("GET", "/configs").at("tun").at("enable"), json::value(false));
    EXPECT_EQ(call("PATCH", "/configs", R"({"mode":"Global"})").status, 204u);
    EXPECT_EQ(callJSON("GET", "/configs").at("mode"), json::value("global"));
    EXPECT_EQ(call("PATCH", "/configs", R"({"mode":"sideways"})").status, 400u);
    EXPECT_EQ(call("PATCH", "/configs", "[]").status, 400u);
}

TEST_F(CoreController, AnswersCrossOriginPreflights) {
    // No Authorization header is sent, as browsers leave credentials out of a preflight, so the
    // core has to answer this before it asks for the secret.
    const auto reply = httpRequest(options_.controllerPort, "OPTIONS", "/version",
                                   {{"Origin", "http://127.0.0.1:5173"},
                                    {"Access-Control-Request-Method", "GET"},
                                    {"Access-Control-Request-Private-Network", "true"}});
    EXPECT_EQ(reply.status, 204u);
    // httpRequest stores header names in lower case, so they are looked up that way; at() throws
    // when one is absent.
    EXPECT_EQ(reply.headers.at("access-control-allow-origin"), "*");
    EXPECT_EQ(reply.headers.at("access-control-allow-private-network"), "true");
}

// Overrides SetUp without calling the inherited one, so the core is launched once, with TUN on.
class CoreWithTun : public CoreController {
protected:
    void SetUp() override {
        // As root the core makes the interface, which needs the TUN driver.
        if (::geteuid() == 0 && !std::filesystem::exists("/dev/net/tun")) {
            // GTEST_SKIP returns from SetUp and the test body is then not run. Without root the
            // test goes on, as the check above is for root alone.
            GTEST_SKIP() << "no /dev/net/tun";
        }
        ConfigOptions options;
        options.tun = true;
        // A Linux interface name holds at most 15 characters. The prefix has 7 and the remainder
        // at most 5 digits, so pid 1234567 gives tavrint34567, 12 characters long.
        options.tunDevice = device_;
        launch(options);
    }
    // The host's namespace is shared with other runs: the name is this process's own.
    const std::string device_ = "tavrint" + std::to_string(::getpid() % 100000);
};

TEST_F(CoreWithTun, ReportsTheTunAdapterAndTurnsItOff) {
    // The opening bracket marks the end of the name, so a longer name that begins the same does
    // not match.
    EXPECT_TRUE(core_.waitForOutput("[TUN] Tun adapter listening at: " + device_ + "("))
        << core_.output();
    EXPECT_EQ(callJSON("GET", "/configs").at("tun").at("enable"), json::value(true));
    EXPECT_EQ(call("PATCH", "/configs", R"({"tun":{"enable":false}})").status, 204u);
    EXPECT_EQ(callJSON("GET", "/configs").at("tun").at("enable"), json::value(false));
}

}  // namespace
}  // namespace tavrin::testing::core
