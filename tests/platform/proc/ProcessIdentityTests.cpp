#include "platform/proc/ProcessIdentity.hpp"

#include "support/TempDir.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

namespace tavrin::platform {
namespace {

// What the update helper is handed on its command line must name the process exactly: no id
// of 0 or below, and only the resolved executable path.
TEST(ProcessIdentityCapture, NoIdBelowOneAndNoPathThroughALink) {
    EXPECT_FALSE(proc::captureProcessIdentity(0));
    EXPECT_FALSE(proc::captureProcessIdentity(-5));
    EXPECT_FALSE(proc::matchesRunningProcess(AppUpdateProcessIdentity{0, "/x", 0, 0}));

    auto self = proc::captureProcessIdentity(::getpid());
    ASSERT_TRUE(self);
    testing::TempDir temp;
    std::filesystem::create_symlink(self->executablePath, temp / "linked");
    auto throughLink = *self;
    throughLink.executablePath = (temp / "linked").string();
    EXPECT_FALSE(proc::matchesRunningProcess(throughLink));
}

}  // namespace
}  // namespace tavrin::platform
