/*
 * Renders the protocol scene verification configs into a temporary folder and checks what lands on
 * disk, then checks the error given when the folder cannot be created. A last test reads the
 * fixture service node through ProxyNode and pins the shape of its fields.
 */
#include "TAVRINMacRoutingCore/config/VerificationConfigurations.hpp"

#include "ConfigTestSupport.hpp"
#include "support/TempDir.hpp"

#include <gtest/gtest.h>

#include <filesystem>

namespace tavrin::config {
namespace {

TEST(VerificationConfigurations, CreatesMissingParentsAndElevenFiles) {
    const testing::FakeMachine machine;
    tavrin::testing::TempDir temp;
    // Two levels are missing, so creating just the last one would not be enough.
    const auto folder = temp.path() / "a" / "b";
    ASSERT_TRUE(VerificationConfigurations::renderProtocolSceneVerificationConfigs(
                    folder, testing::fixedFields(), machine.environment())
                    .ok());
    std::size_t count = 0;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        ++count;
        EXPECT_EQ(tavrin::testing::modeOf(entry.path()), 0600u) << entry.path();
    }
    // The iterator does not descend, but it counts every direct entry, so a leftover temporary
    // file would also break the total.
    EXPECT_EQ(count, 11u);
    // Existing files are replaced.
    ASSERT_TRUE(VerificationConfigurations::renderProtocolSceneVerificationConfigs(
                    folder, testing::fixedFields(), machine.environment())
                    .ok());
}

TEST(VerificationConfigurations, FolderThatCannotBeMadeFails) {
    const testing::FakeMachine machine;
    tavrin::testing::TempDir temp;
    // A regular file stands where a parent directory is needed, so the folder cannot be created
    // and the failure must come back as a Status.
    tavrin::testing::writeFile(temp / "file", "x");
    const Status status = VerificationConfigurations::renderProtocolSceneVerificationConfigs(
        temp / "file" / "sub", testing::fixedFields(), machine.environment());
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(status.error().domain, "File");
}

TEST(VerificationConfigurations, FixtureNodesKeepTheirForms) {
    const ProxyNode fixture =
        ProxyNode::from(VerificationConfigurations::fixtureServiceNode(), "", "en");
    EXPECT_EQ(fixture.id, "protocol-scene-fixture");
    EXPECT_EQ(fixture.name, "TAVRIN Fixture");
    const auto& protocols = fixture.raw.at("protocols").as_array();
    // Checked before indexing, since operator[] does not test the range.
    ASSERT_EQ(protocols.size(), 2u);
    EXPECT_EQ(protocols[0].at("reality").at("shortId").as_string().size(), 16u);
    EXPECT_EQ(protocols[0].at("auth").at("uuid").as_string().size(), 36u);
    EXPECT_EQ(protocols[1].at("certificateSHA256").as_string(), std::string(64, 'a'));
    EXPECT_EQ(VerificationConfigurations::fixtureLANPassword.size(), 32u);
}

}  // namespace
}  // namespace tavrin::config
