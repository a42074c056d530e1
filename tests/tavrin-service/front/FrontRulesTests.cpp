#include "support/TempDir.hpp"
#include "tavrin-service/front/FrontRules.hpp"
#include "tavrin-service/front/RequestPath.hpp"

#include <gtest/gtest.h>
#include <boost/json/parse.hpp>

#include <sys/stat.h>
#include <unistd.h>

namespace tavrin::service {
namespace {

TEST(CleanRequestPath, MatchesTheRoutingLayer) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"/proxies", "/proxies"},
        {"", "/"},
        {"/", "/"},
        {"//proxies", "/proxies"},
        {"/proxies//PROXY", "/proxies/PROXY"},
        {"/a/./b", "/a/b"},
        {"/a/../b", "/b"},
        {"/../../b", "/b"},
        {"/a/%2E%2E/b", "/b"},
        {"/a/%2e/b", "/a/b"},
        {"/configs/", "/configs/"},
        {"/configs/.", "/configs"},
        {"/a/b/../", "/a/"},
        {"/proxies/a%2Fb", "/proxies/a%2Fb"},
        {"/proxies/%E8%8A%82%E7%82%B9", "/proxies/%E8%8A%82%E7%82%B9"},
        {"/..", "/"},
    };
    for (const auto& [raw, clean] : cases) {
        EXPECT_EQ(cleanRequestPath(raw), clean) << raw;
    }
}

TEST(RequestTarget, SplitsPathAndQuery) {
    auto plain = splitRequestTarget("/configs?force=true");
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->path, "/configs");
    EXPECT_EQ(plain->query, "force=true");
    auto absolute = splitRequestTarget("http://127.0.0.1:9090/version?x=1");
    ASSERT_TRUE(absolute);
    EXPECT_EQ(absolute->path, "/version");
    EXPECT_EQ(absolute->query, "x=1");
    EXPECT_FALSE(splitRequestTarget("*"));
    EXPECT_EQ(percentDecodePath("/config%73%2F"), "/configs/");
    EXPECT_FALSE(percentDecodePath("/bad%zz"));
    EXPECT_EQ(redirectBody("/a?b=<1>&c", "Moved Permanently"),
              "<a href=\"/a?b=&lt;1&gt;&amp;c\">Moved Permanently</a>.\n\n");
}

TEST(Authorized, WantsTheExactBearerSecret) {
    EXPECT_TRUE(authorized(std::nullopt, ""));
    EXPECT_TRUE(authorized("anything", ""));
    EXPECT_TRUE(authorized("Bearer s3", "s3"));
    EXPECT_TRUE(authorized("  Bearer s3 \t", "s3"));
    EXPECT_FALSE(authorized(std::nullopt, "s3"));
    EXPECT_FALSE(authorized("bearer s3", "s3"));
    EXPECT_FALSE(authorized("Bearer S3", "s3"));
    EXPECT_FALSE(authorized("Bearer s3x", "s3"));
    EXPECT_FALSE(authorized("Bearer  s3", "s3"));
}

TEST(ForwardingHeaders, DropHopByHopAndAppendTheClient) {
    for (const char* name :
         {"Connection", "proxy-connection", "Keep-Alive", "Proxy-Authenticate",
          "Proxy-Authorization", "TE", "Trailer", "Transfer-Encoding", "Upgrade"}) {
        EXPECT_TRUE(isHopByHopHeader(name)) << name;
    }
    EXPECT_FALSE(isHopByHopHeader("Authorization"));
    EXPECT_FALSE(isHopByHopHeader("Host"));
    EXPECT_EQ(connectionTokens({"keep-alive, X-Private", " Upgrade"}),
              (std::vector<std::string>{"keep-alive", "x-private", "upgrade"}));
    EXPECT_EQ(appendForwardedFor({}, "127.0.0.1"), "127.0.0.1");
    EXPECT_EQ(appendForwardedFor({"10.0.0.1", "10.0.0.2, 10.0.0.3"}, "::1"),
              "10.0.0.1, 10.0.0.2, 10.0.0.3, ::1");
}

TEST(IsConfigReload, CatchesBothFormsOfTheReloadPath) {
    EXPECT_TRUE(isConfigReload("PUT", "/configs"));
    EXPECT_TRUE(isConfigReload("PUT", "/configs/"));
    EXPECT_TRUE(isConfigReload("put", "/configs"));
    EXPECT_FALSE(isConfigReload("PATCH", "/configs"));
    EXPECT_FALSE(isConfigReload("GET", "/configs"));
    EXPECT_FALSE(isConfigReload("PUT", "/configs/geo"));
    EXPECT_FALSE(isConfigReload("PUT", "/config"));
}

TEST(ConfigReloadPathAllowed, OnlyFilesDirectlyInTheFolder) {
    EXPECT_TRUE(configReloadPathAllowed("/a/b/x.yaml", "/a/b"));
    EXPECT_TRUE(configReloadPathAllowed("/a/b/c/../x.yaml", "/a/b"));
    EXPECT_TRUE(configReloadPathAllowed("/a/b//x.yaml", "/a/b/"));
    EXPECT_FALSE(configReloadPathAllowed("/a/b/c/x.yaml", "/a/b"));
    EXPECT_FALSE(configReloadPathAllowed("/a/x.yaml", "/a/b"));
    EXPECT_FALSE(configReloadPathAllowed("/a/b", "/a/b"));
    EXPECT_FALSE(configReloadPathAllowed("/a/b/", "/a/b"));
    EXPECT_FALSE(configReloadPathAllowed("", "/a/b"));
    EXPECT_TRUE(configReloadPathAllowed("/anything.yaml", ""));
}

TEST(SerializeSortedJSON, OrdersMembersAtEveryLevel) {
    const auto value = boost::json::parse(R"({"z":1,"a":{"y":[{"c":1,"b":2}],"x":null},"m":"t"})");
    EXPECT_EQ(serializeSortedJSON(value), R"({"a":{"x":null,"y":[{"b":2,"c":1}]},"m":"t","z":1})");
}

class ReloadPlanTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::filesystem::create_directories(state);
        std::filesystem::create_directories(core);
        std::filesystem::create_directories(state / "sub");
        testing::writeFile(state / "next.yaml", "external-controller: 127.0.0.1:9090\nsecret: s\n");
        testing::writeFile(state / "sub" / "next.yaml", "a: 1\n");
        testing::writeFile(state / "broken.yaml", "a: [\n");
        context.coreControllerAddr = "127.0.0.1:4444";
        context.coreConfigDirectory = core;
        context.reloadSourceDirectory = state;
        context.filePolicy = reloadFilePolicyFor(static_cast<std::int64_t>(::geteuid()), -1);
    }

    std::variant<FrontAnswer, ReloadForward> plan(const std::string& body, bool tooLong = false) {
        return planConfigReload(body, tooLong, context);
    }

    testing::TempDir dir;
    std::filesystem::path state = dir.path() / "state";
    std::filesystem::path core = dir.path() / "core";
    ReloadContext context;
};

TEST_F(ReloadPlanTest, RefusalsNeverReachTheCore) {
    const std::string inside = (state / "next.yaml").string();
    struct Case {
        std::string name;
        std::string body;
        bool tooLong;
        unsigned status;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"not JSON", "path=x", false, 400, "invalid config reload request"},
        {"not an object", "[]", false, 400, "invalid config reload request"},
        {"cut body", R"({"path":")" + inside + R"("})", true, 400, "invalid config reload request"},
        {"no path", R"({"force":true})", false, 400, "invalid config reload request"},
        {"empty path", R"({"path":"  "})", false, 400, "invalid config reload request"},
        {"path not a text", R"({"path":7})", false, 400, "invalid config reload request"},
        {"inline payload",
         R"({"path":")" + inside + R"(","payload":"external-controller: 0.0.0.0:1"})", false, 400,
         "invalid config reload request"},
        {"inline payload in another case",
         R"({"path":")" + inside + R"(","Payload":"external-controller: 0.0.0.0:1"})", false, 400,
         "invalid config reload request"},
        {"empty inline payload in capitals", R"({"path":")" + inside + R"(","PAYLOAD":""})", false,
         400, "invalid config reload request"},
        {"outside", R"({"path":")" + (dir.path() / "x.yaml").string() + R"("})", false, 400,
         "config reload file is outside the runtime state directory"},
        {"subfolder", R"({"path":")" + (state / "sub" / "next.yaml").string() + R"("})", false, 400,
         "config reload file is outside the runtime state directory"},
        {"missing", R"({"path":")" + (state / "absent.yaml").string() + R"("})", false, 400,
         "config reload file is unavailable"},
        {"a folder", R"({"path":")" + (state / "sub").string() + R"("})", false, 400,
         "config reload file is unavailable"},
        {"unparsable file", R"({"path":")" + (state / "broken.yaml").string() + R"("})", false, 500,
         "failed to prepare config reload"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto result = plan(c.body, c.tooLong);
        ASSERT_TRUE(std::holds_alternative<FrontAnswer>(result));
        EXPECT_EQ(std::get<FrontAnswer>(result).status, c.status);
        EXPECT_EQ(std::get<FrontAnswer>(result).message, c.message);
    }
    EXPECT_TRUE(std::filesystem::is_empty(core));
}

TEST_F(ReloadPlanTest, ReloadFilesMustBeRealFilesOfAnAcceptedOwner) {
    const auto link = state / "link.yaml";
    std::filesystem::create_symlink(state / "next.yaml", link);
    auto linked = plan(R"({"path":")" + link.string() + R"("})");
    ASSERT_TRUE(std::holds_alternative<FrontAnswer>(linked));
    EXPECT_EQ(std::get<FrontAnswer>(linked).message, "config reload file is unavailable");

    context.filePolicy.owners = {static_cast<std::int64_t>(::geteuid()) + 1};
    auto foreign = plan(R"({"path":")" + (state / "next.yaml").string() + R"("})");
    ASSERT_TRUE(std::holds_alternative<FrontAnswer>(foreign));
    EXPECT_EQ(std::get<FrontAnswer>(foreign).message, "config reload file is unavailable");

    context.filePolicy = reloadFilePolicyFor(static_cast<std::int64_t>(::geteuid()), -1);
    context.filePolicy.maxBytes = 10;
    auto large = plan(R"({"path":")" + (state / "next.yaml").string() + R"("})");
    ASSERT_TRUE(std::holds_alternative<FrontAnswer>(large));
    EXPECT_EQ(std::get<FrontAnswer>(large).message, "config reload file is unavailable");
}

TEST_F(ReloadPlanTest, AcceptedReloadNamesARewrittenCopy) {
    // Members besides the path, in whatever case, stay behind: the core would read "PATH" as
    // its path.
    auto result = plan(R"({"path":" )" + (state / "c" / ".." / "next.yaml").string() +
                       R"( ","z":1,"PATH":"/etc/passwd","a":true})");
    ASSERT_TRUE(std::holds_alternative<ReloadForward>(result));
    const auto& forward = std::get<ReloadForward>(result);
    EXPECT_EQ(forward.copyPath.parent_path(), core);
    EXPECT_EQ(testing::readFile(forward.copyPath),
              "external-controller: 127.0.0.1:4444\nsecret: s\n");
    EXPECT_EQ(forward.body, R"({"path":")" + forward.copyPath.string() + R"("})");
}

TEST(PolicyFor, AcceptsTheRightOwners) {
    EXPECT_EQ(reloadFilePolicyFor(1000, -1).owners, (std::vector<std::int64_t>{1000}));
    EXPECT_EQ(reloadFilePolicyFor(1000, 1001).owners, (std::vector<std::int64_t>{1000}));
    EXPECT_EQ(reloadFilePolicyFor(0, 1001).owners, (std::vector<std::int64_t>{0, 1001}));
    EXPECT_EQ(reloadFilePolicyFor(0, -1).owners, (std::vector<std::int64_t>{0}));
}

}  // namespace
}  // namespace tavrin::service
