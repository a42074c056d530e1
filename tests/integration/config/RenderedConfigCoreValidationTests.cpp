// Every configuration the renderer produces must be one the core accepts: the golden files
// (each protocol scene and mode) go through the stand-in core's own -t validation.
#include "integration/standins/CoreProcess.hpp"

#include <gtest/gtest.h>

#include <filesystem>

namespace tavrin::testing::core {
namespace {

namespace fs = std::filesystem;

TEST(RenderedConfigCoreValidation, TheCoreAcceptsEveryGoldenConfiguration) {
    const fs::path golden =
        fs::path(TAVRIN_TEST_SOURCE_DIR) / "tests/TAVRINMacRoutingCore/config/golden";
    ASSERT_TRUE(fs::is_directory(golden)) << golden;
    int checked = 0;
    for (const auto& entry : fs::directory_iterator(golden)) {
        if (entry.path().extension() != ".yaml") continue;
        const auto [status, output] = runCore({"-t", "-f", entry.path().string()});
        EXPECT_TRUE(status.success()) << entry.path().filename() << ": " << output;
        ++checked;
    }
    EXPECT_GT(checked, 0);
}

}  // namespace
}  // namespace tavrin::testing::core
