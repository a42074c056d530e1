/*
 * Captures the identity of a process and checks when it still matches what /proc shows. A match
 * needs the same pid, executable path, start time and boot id. The first test uses the test's own
 * process in the real /proc, the second a small made-up tree that can be altered between capture
 * and match. The capture has to come first, since the match compares the recorded values with the
 * present state of the tree.
 */
#include "platform/proc/ProcessIdentity.hpp"

#include "support/TempDir.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <functional>

namespace tavrin::platform {
namespace {

namespace fs = std::filesystem;

// What the update helper is handed on its command line must name the process exactly: no id
// of 0 or below, and only the resolved executable path.
TEST(ProcessIdentityCapture, NoIdBelowOneAndNoPathThroughALink) {
    EXPECT_FALSE(proc::captureProcessIdentity(0));
    EXPECT_FALSE(proc::captureProcessIdentity(-5));
    EXPECT_FALSE(proc::matchesRunningProcess(AppUpdateProcessIdentity{0, "/x", 0, 0}));

    auto self = proc::captureProcessIdentity(::getpid());
    ASSERT_TRUE(self);
    EXPECT_EQ(self->bootID, proc::currentBootID());
    EXPECT_TRUE(proc::matchesRunningProcess(*self));
    testing::TempDir temp;
    // The link exists and leads to the same program, and no other field is altered. The mismatch
    // therefore comes from comparing the path itself, not from a file that cannot be found.
    std::filesystem::create_symlink(self->executablePath, temp / "linked");
    auto throughLink = *self;
    throughLink.executablePath = (temp / "linked").string();
    EXPECT_FALSE(proc::matchesRunningProcess(throughLink));
}

// A /proc of our own with one process, so a row can reuse its pid or reboot the machine.
struct FakeProc {
    testing::TempDir root;
    static constexpr pid_t pid = 4321;

    // Replaces the whole process folder, because creating the symlink would fail if an earlier one
    // were still there.
    void process(const std::string& executable, std::uint64_t startTicks) {
        const fs::path dir = root / std::to_string(pid);
        fs::remove_all(dir);
        fs::create_directories(dir);
        std::string stat = std::to_string(pid);
        // The name contains a space, so splitting the line at spaces from its start would shift
        // the later fields.
        stat += " (Tavrin Mac) S";
        // Pid, name and state are fields 1 to 3. The 18 fillers take up 4 to 21, which puts the
        // start ticks in field 22, where Linux keeps them.
        for (int field = 4; field <= 21; ++field) stat += " 1";
        stat += " " + std::to_string(startTicks) + " 0 0\n";
        testing::writeFile(dir / "stat", stat);
        // The target need not exist on the test machine, as reading a link does not open what it
        // points to.
        fs::create_symlink(executable, dir / "exe");
    }
    // The kernel's file ends in a newline as well; the captured id is later compared without it.
    void boot(const std::string& id) {
        fs::create_directories(root / "sys" / "kernel" / "random");
        testing::writeFile(root / "sys" / "kernel" / "random" / "boot_id", id + "\n");
    }
};

TEST(ProcessIdentityCapture, OnlyTheSameProcessOfTheSameBootMatches) {
    const std::string bootA = "6f1c2d4e-8a1b-4c3d-9e5f-0a1b2c3d4e5f";
    const std::string bootB = "0d9e8f7a-6b5c-4d3e-8f1a-2b3c4d5e6f70";
    struct Case {
        const char* name;
        // Changes the machine, or the recorded identity, after the capture.
        std::function<void(FakeProc&, AppUpdateProcessIdentity&)> after;
        bool matches;
    };
    // Each mismatching row disturbs one part of the identity. Ticks 900 and 901 differ by one,
    // which is enough to tell a reused pid from the first process. A missing boot id counts as a
    // mismatch, whether it is absent from the record or from the machine.
    const Case cases[] = {
        {"the process itself", [](FakeProc&, AppUpdateProcessIdentity&) {}, true},
        {"pid reused by the same program started later",
         [](FakeProc& p, AppUpdateProcessIdentity&) {
             p.process("/opt/TAVRIN/bin/TAVRINMac", 901);
         },
         false},
        {"pid reused by another program at the same tick",
         [](FakeProc& p, AppUpdateProcessIdentity&) { p.process("/usr/bin/sleep", 900); }, false},
        {"same pid, program and start in a later boot",
         [&](FakeProc& p, AppUpdateProcessIdentity&) { p.boot(bootB); }, false},
        {"stored without a boot id",
         [](FakeProc&, AppUpdateProcessIdentity& id) { id.bootID.clear(); }, false},
        {"process gone",
         [](FakeProc& p, AppUpdateProcessIdentity&) { fs::remove_all(p.root / "4321"); }, false},
        {"boot id unreadable",
         [](FakeProc& p, AppUpdateProcessIdentity&) { fs::remove_all(p.root / "sys"); }, false},
    };
    for (const auto& c : cases) {
        // A fresh tree per row keeps one row's changes from reaching the next.
        FakeProc p;
        p.boot(bootA);
        p.process("/opt/TAVRIN/bin/TAVRINMac", 900);
        auto recorded = proc::captureProcessIdentity(FakeProc::pid, p.root.path());
        ASSERT_TRUE(recorded) << c.name;
        EXPECT_EQ(recorded->bootID, bootA) << c.name;
        EXPECT_EQ(recorded->executablePath, "/opt/TAVRIN/bin/TAVRINMac") << c.name;
        c.after(p, *recorded);
        EXPECT_EQ(proc::matchesRunningProcess(*recorded, p.root.path()), c.matches) << c.name;
    }
}

}  // namespace
}  // namespace tavrin::platform
