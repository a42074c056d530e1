// The service's start as root, end to end through `run`, with the root-only facts (the runtime
// folder, the effective user) given through its seams and a fake core beside it.
#include "support/TempDir.hpp"
#include "tavrin-service/ServiceTestClient.hpp"
#include "tavrin-service/lifecycle/ServiceRun.hpp"

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <sstream>
#include <thread>

namespace tavrin::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using service::fileOwner;
using service::RootRuntimeEnvironment;
using service::run;
using service::ServiceEnvironment;

const fs::path kStage = TAVRIN_TEST_STAGE_DIR;

template <class Condition>
bool eventually(Condition condition) {
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < deadline) {
        if (condition()) return true;
        std::this_thread::sleep_for(20ms);
    }
    return condition();
}

unsigned modeOf(const fs::path& path) {
    struct stat status {};
    EXPECT_EQ(::lstat(path.c_str(), &status), 0) << path;
    return status.st_mode & 07777;
}

std::vector<std::string> namesIn(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) {
        names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

TEST(RootRoad, RunsTheCoreOnAPrivateCopyAndFiltersReloadsByOwner) {
    TempDir dir;
    const fs::path bin = dir.path() / "bin";
    const fs::path state = dir.path() / "state";
    const fs::path root = dir.path() / "run-tavrin";
    fs::create_directories(bin);
    fs::create_directories(state / "sub");
    fs::copy_file(kStage / "tests" / "TAVRINServiceFakeCore", bin / "TAVRINCore");
    const fs::path record = dir.path() / "core-record.json";
    ::setenv("FAKE_CORE_RECORD", record.c_str(), 1);
    struct Unset {
        ~Unset() { ::unsetenv("FAKE_CORE_RECORD"); }
    } unset;

    const std::uint16_t port = freeLoopbackPort();
    const std::string config =
        "external-controller: 127.0.0.1:" + std::to_string(port) + "\nsecret: r00t\n";
    writeFile(state / "TAVRINService.yaml", config);
    const auto self = static_cast<std::int64_t>(::geteuid());

    ServiceEnvironment environment;
    // The test's own user stands in for root, and invoked the service as itself.
    environment.rootEnvironment = [&] {
        RootRuntimeEnvironment rootEnvironment;
        rootEnvironment.directory = root;
        rootEnvironment.euid = 0;
        rootEnvironment.requiredOwner = self;
        rootEnvironment.invokingUID = self;
        rootEnvironment.ownerOf = fileOwner;
        return rootEnvironment;
    };
    environment.executablePath = [&]() -> Result<fs::path> { return bin / "TAVRINService"; };
    std::ostringstream errors;
    environment.errors = &errors;
    int exitCode = -1;
    std::thread service([&] {
        exitCode =
            run({"-f", (state / "TAVRINService.yaml").string(), "-d", state.string()}, environment);
    });
    struct Join {
        std::thread& thread;
        std::uint16_t port;
        ~Join() {
            if (!thread.joinable()) return;
            (void)sendOnce(port, {"POST", "/runtime/shutdown", {bearer("r00t")}, std::nullopt});
            thread.join();
        }
    } join{service, port};

    ASSERT_TRUE(eventually([&] { return fs::exists(record); }));
    ASSERT_TRUE(eventually([&] {
        return sendOnce(port, {"GET", "/version", {bearer("r00t")}, std::nullopt}).status == 200;
    }));

    // The core runs on a copy in the private folder, which is also its home; the configuration
    // it came from is copied there first.
    const auto seen = boost::json::parse(readFile(record)).as_object();
    const auto& arguments = seen.at("arguments").as_array();
    ASSERT_EQ(arguments.size(), 4u);
    EXPECT_EQ(fs::path(std::string(arguments[1].as_string())).parent_path(), root);
    EXPECT_EQ(arguments[2].as_string(), "-d");
    EXPECT_EQ(arguments[3].as_string(), root.string());
    EXPECT_EQ(modeOf(root), 0700u);
    EXPECT_EQ(modeOf(root / "tavrinservice.yaml"), 0600u);
    EXPECT_EQ(readFile(root / "tavrinservice.yaml"), config);
    EXPECT_EQ(namesIn(root).size(), 2u);
    EXPECT_EQ(namesIn(state), (std::vector<std::string>{"TAVRINService.yaml", "sub"}));

    // Reloads name files of the user's folder only, owned by root or by the invoking user.
    writeFile(state / "next.yaml", config);
    writeFile(state / "sub" / "next.yaml", config);
    writeFile(root / "next.yaml", config);
    struct Case {
        fs::path file;
        unsigned status;
    };
    std::vector<Case> cases = {
        {state / "next.yaml", 204},
        {state / "sub" / "next.yaml", 400},
        {root / "next.yaml", 400},
    };
    if (::geteuid() == 0) {
        writeFile(state / "foreign.yaml", config);
        ASSERT_EQ(::chown((state / "foreign.yaml").c_str(), 65534, 65534), 0);
        cases.push_back({state / "foreign.yaml", 400});
    }
    for (const auto& c : cases) {
        const std::string body =
            boost::json::serialize(boost::json::object{{"path", c.file.string()}});
        EXPECT_EQ(sendOnce(port, {"PUT", "/configs", {bearer("r00t")}, body}).status, c.status)
            << c.file;
    }
    const auto reloads =
        sendOnce(port, {"GET", "/fake/reloads", {bearer("r00t")}, std::nullopt}).body;
    const auto loaded = boost::json::parse(reloads).as_array();
    ASSERT_EQ(loaded.size(), 1u) << reloads;
    const auto reloadBody = boost::json::parse(loaded[0].at("body").as_string());
    EXPECT_EQ(fs::path(std::string(reloadBody.at("path").as_string())).parent_path(), root);

    EXPECT_EQ(sendOnce(port, {"POST", "/runtime/shutdown", {bearer("r00t")}, std::nullopt}).status,
              204);
    service.join();
    EXPECT_EQ(exitCode, 0) << errors.str();
    // The core's copies are gone; the runtime copy stays for the next root start.
    EXPECT_EQ(namesIn(root), (std::vector<std::string>{"next.yaml", "tavrinservice.yaml"}));
}

}  // namespace
}  // namespace tavrin::testing
