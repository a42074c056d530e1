/*
 * Runs a script under node to get the expected bytes for a manifest, then parses the same manifest
 * here and holds the output of both C++ writers against them.
 */
#include "TAVRINMacRoutingCore/guest/GuestJSON.hpp"
#include "TAVRINMacRoutingCore/json/JSONParse.hpp"
#include "platform/process/RunAndCapture.hpp"
#include "standins/service/guest/GuestAccessStore.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace tavrin::testing {
namespace {

std::string readAll(const std::filesystem::path& path) {
    // Binary mode keeps the fixture's bytes as they are on disk.
    std::ifstream in(path, std::ios::binary);
    std::stringstream out;
    out << in.rdbuf();
    return out.str();
}

// Our writer, the stand-in's and the service's own language agree byte for byte on a manifest
// with non-ASCII keys and texts, "/", controls and the number forms a service writes.
TEST(GuestCanonicalBytes, OursAndTheStandinsEqualNodesJSONStringifyWithUTF8KeyOrder) {
    const std::filesystem::path dir =
        std::filesystem::path(TAVRIN_TEST_SOURCE_DIR) / "tests/integration/guest/fixtures";
    const char* node = std::filesystem::exists("/usr/bin/node") ? "/usr/bin/node" : "";
    if (!*node) {
        // On CI a missing node is a failure, since a skip there would let the comparison drop out
        // unnoticed; elsewhere the test skips.
        if (const char* ci = std::getenv("CI"); ci && std::string(ci) == "true") {
            FAIL() << "node is missing (scripts/setup installs nodejs)";
        }
        GTEST_SKIP() << "node is not installed";
    }
    platform::ProcessOptions options;
    options.executable = node;
    options.arguments = {(dir / "canonical-json.js").string(),
                         (dir / "canonical-manifest.json").string()};
    auto captured = platform::runAndCapture(std::move(options), std::chrono::seconds(30));
    ASSERT_TRUE(captured) << captured.error().localizedDescription;
    const std::string expected = captured->standardOutput;
    // Guards against a script that ran but printed nothing, which would leave no reference to
    // compare with.
    ASSERT_FALSE(expected.empty());

    auto parsed = json::parseJSON(readAll(dir / "canonical-manifest.json"));
    ASSERT_TRUE(parsed);
    auto ours = guestCanonicalJSONData(*parsed);
    ASSERT_TRUE(ours);
    EXPECT_EQ(*ours, expected);
    // Each writer is compared with node's bytes, not with the other writer, so a mistake common to
    // both still shows.
    EXPECT_EQ(standins::service::standinCanonicalJSON(*parsed), expected);
}

}  // namespace
}  // namespace tavrin::testing
