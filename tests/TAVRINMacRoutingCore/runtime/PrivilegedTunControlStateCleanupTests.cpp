/*
 * Checks when leftover control files of the privileged tunnel may be deleted, using real files in
 * a temporary folder and a made-up process table. Table turns a map of pids into the probe handed
 * to removeIfInactive, so a case decides which lock holder or watchdog counts as alive. The
 * fixture supplies the folder, the table and a watchdog command line tied to the folder's
 * canonical path. Most cases compare the returned flag with what hasControlState then finds on
 * disk, and a separate test covers the parsing of pid text.
 */
#include "TAVRINMacRoutingCore/runtime/PrivilegedTunControlStateCleanup.hpp"

#include "support/TempDir.hpp"

#include <gtest/gtest.h>

#include <map>

namespace tavrin {
namespace {

namespace fs = std::filesystem;
using Cleanup = PrivilegedTunControlStateCleanup;

// The process table of one case: live pids and their command lines.
struct Table {
    std::map<pid_t, std::string> processes;
    Cleanup::ProcessProbe probe(pid_t own = 4242) const {
        Cleanup::ProcessProbe result;
        // The default 4242 differs from the pids used in the cases (77, 88, 999), so no holder is
        // mistaken for the caller itself.
        result.ownPID = own;
        // Both callbacks capture this and read the map when called, so the Table must outlive the
        // probe made from it.
        result.isAlive = [this](pid_t pid) { return processes.count(pid) > 0; };
        result.commandLine = [this](pid_t pid) -> std::optional<std::string> {
            auto it = processes.find(pid);
            if (it == processes.end()) return std::nullopt;
            return it->second;
        };
        return result;
    }
};

class ControlState : public ::testing::Test {
protected:
    void writeAll() {
        for (const auto name : Cleanup::fileNames) {
            // The lock is left out because its content would name pid 1 as a holder; a test that
            // wants a lock writes its own.
            if (name != Cleanup::lockFileName) testing::writeFile(dir.path() / name, "1\n");
        }
    }
    std::string watchdogCommand(const std::string& generation) const {
        return "/bin/sh watchdog " + fs::canonical(dir.path()).string() +
               " TAVRINService.tun.owner TAVRINService.tun.watchdog.pid " + generation;
    }
    testing::TempDir dir;
    Table table;
};

TEST_F(ControlState, AnActiveRuntimeKeepsEverything) {
    writeAll();
    // The table is empty here, so the true flag alone must stop the removal.
    EXPECT_FALSE(Cleanup::removeIfInactive(dir.path(), true, table.probe()));
    EXPECT_TRUE(Cleanup::hasControlState(dir.path()));
}

TEST_F(ControlState, NothingThereTakesAndReleasesTheLock) {
    EXPECT_TRUE(Cleanup::removeIfInactive(dir.path(), false, table.probe()));
    EXPECT_FALSE(fs::exists(dir.path() / Cleanup::lockFileName));
}

TEST_F(ControlState, ALockOfADeadHolderIsTakenOver) {
    writeAll();
    // Pid 999 is not in the table, so isAlive answers false and the lock must not block the
    // cleanup.
    testing::writeFile(dir.path() / Cleanup::lockFileName, "999\n");
    EXPECT_TRUE(Cleanup::removeIfInactive(dir.path(), false, table.probe()));
    EXPECT_FALSE(Cleanup::hasControlState(dir.path()));
}

TEST_F(ControlState, LiveHoldersAndWatchdogsAreRespected) {
    struct Case {
        const char* name;
        std::string lockHolder;            // command of pid 77 holding the lock, empty: no lock
        std::string watchdog;              // command of pid 88 named by the watchdog pid file
        std::optional<std::string> owner;  // the owner file's generation
        bool removed;
    };
    // A live pid is not enough to block: vim at pid 77 loses the lock, while TAVRINMac keeps it. A
    // watchdog for g0 is ignored when the owner file says g1, but with an empty or absent owner
    // file there is no generation to compare, so the same watchdog protects the files.
    const Case cases[] = {
        {"a running application holds the lock", "/opt/tavrin/bin/TAVRINMac --x", "", "g1", false},
        {"an unknown live program holds the lock", "/usr/bin/vim notes", "", "g1", true},
        {"the watchdog of this generation", "", watchdogCommand("g1"), "g1", false},
        {"a watchdog of another generation", "", watchdogCommand("g0"), "g1", true},
        {"a watchdog and an empty owner file", "", watchdogCommand("g0"), "", false},
        {"a watchdog and no owner file", "", watchdogCommand("g0"), std::nullopt, false},
    };
    for (const auto& c : cases) {
        testing::TempDir folder;
        for (const auto name : Cleanup::fileNames) {
            if (name != Cleanup::lockFileName && name != Cleanup::ownerFileName &&
                name != Cleanup::watchdogPIDFileName)
                testing::writeFile(folder.path() / name, "1\n");
        }
        Table t;
        if (!c.lockHolder.empty()) {
            t.processes[77] = c.lockHolder;
            testing::writeFile(folder.path() / Cleanup::lockFileName, "77\n");
        }
        if (!c.watchdog.empty()) {
            std::string command = c.watchdog;
            // watchdogCommand names the fixture's folder, while each case works in its own.
            // Without this swap the command would point at another folder and the watchdog rows
            // would not test the generation.
            command.replace(command.find(fs::canonical(dir.path()).string()),
                            fs::canonical(dir.path()).string().size(),
                            fs::canonical(folder.path()).string());
            t.processes[88] = command;
            testing::writeFile(folder.path() / Cleanup::watchdogPIDFileName, "88\n");
        }
        // An empty string still creates an empty owner file; only nullopt leaves the file out.
        if (c.owner) testing::writeFile(folder.path() / Cleanup::ownerFileName, *c.owner);
        EXPECT_EQ(Cleanup::removeIfInactive(folder.path(), false, t.probe()), c.removed) << c.name;
        EXPECT_EQ(!Cleanup::hasControlState(folder.path()), c.removed) << c.name;
    }
}

TEST(ControlStatePID, OnlyPositiveDecimalIntegers) {
    // Surrounding blanks and a plus sign are accepted, while zero, a negative number or trailing
    // letters give nothing. 99999999999 does not fit a 32-bit pid, so it must be refused and not
    // wrapped.
    const std::pair<const char*, std::optional<pid_t>> cases[] = {
        {"12", 12},           {" 12\n", 12},
        {"+12", 12},          {"0", std::nullopt},
        {"-5", std::nullopt}, {"12a", std::nullopt},
        {"", std::nullopt},   {"99999999999", std::nullopt},
    };
    for (const auto& [text, expected] : cases) {
        EXPECT_EQ(Cleanup::parsePID(text), expected) << text;
    }
}

}  // namespace
}  // namespace tavrin
