/*
 * Feeds readReloadFile with real files in a fresh temporary folder and compares the text or the
 * error that comes back, under a policy that accepts the user running the tests. KeptCandidate is
 * then used as the buffer for such reads, and the tests follow its storage by address from one
 * owner to the next. The order in which those owners are created and destroyed is part of what is
 * tested.
 */
#include "tavrin-service/config/ReloadFile.hpp"

#include "support/TempDir.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

namespace tavrin::service {
namespace {

// The size bound is the part callers vary; a file written by the test itself passes the owner
// check unless a test replaces owners.
ReloadFilePolicy policyOfThisUser(std::uintmax_t maxBytes) {
    ReloadFilePolicy policy;
    policy.owners = {static_cast<std::int64_t>(::geteuid())};
    policy.maxBytes = maxBytes;
    return policy;
}

TEST(ReadReloadFile, ReadsTheWholeFileUpToItsBound) {
    testing::TempDir dir;
    struct Case {
        std::size_t size;
        bool taken;
    };
    const std::uintmax_t bound = 200'000;
    for (const Case c : {Case{0, true}, Case{5, true}, Case{65536, true}, Case{200'000, true},
                         Case{200'001, false}}) {
        std::string bytes(c.size, 'y');
        // Every 89th byte gets a letter that depends on its offset: offset 89 gets 'l' (89 % 26 =
        // 11), offset 178 gets 'w'. A block read twice or put in the wrong place therefore breaks
        // the comparison, which a run of equal bytes would hide.
        for (std::size_t i = 0; i < c.size; i += 89) bytes[i] = static_cast<char>('a' + i % 26);
        testing::writeFile(dir / "config.yaml", bytes);
        auto content = readReloadFile(dir / "config.yaml", policyOfThisUser(bound));
        ASSERT_EQ(content.ok(), c.taken) << c.size;
        if (c.taken) {
            EXPECT_EQ(*content, bytes) << c.size;
        } else {
            EXPECT_EQ(content.error().localizedDescription, "config is too large");
        }
    }
}

TEST(ReadReloadFile, RefusesLinksOtherFilesAndOtherOwners) {
    testing::TempDir dir;
    testing::writeFile(dir / "config.yaml", "mode: rule\n");
    ASSERT_EQ(::symlink((dir / "config.yaml").c_str(), (dir / "link.yaml").c_str()), 0);
    EXPECT_FALSE(readReloadFile(dir / "link.yaml", policyOfThisUser(1000)));
    // No process writes to this FIFO, so a plain blocking open for reading would hang here. The
    // refusal has to come without waiting for a writer.
    ASSERT_EQ(::mkfifo((dir / "fifo.yaml").c_str(), 0600), 0);
    auto fifo = readReloadFile(dir / "fifo.yaml", policyOfThisUser(1000));
    ASSERT_FALSE(fifo);
    EXPECT_NE(fifo.error().localizedDescription.find("is not a regular file"), std::string::npos);
    ReloadFilePolicy foreign = policyOfThisUser(1000);
    // Only the policy changes, not the file: the last line reads the same file under the right
    // owner, so the refusal comes from the uid alone.
    foreign.owners = {static_cast<std::int64_t>(::geteuid()) + 1};
    auto owner = readReloadFile(dir / "config.yaml", foreign);
    ASSERT_FALSE(owner);
    EXPECT_NE(owner.error().localizedDescription.find("is owned by uid"), std::string::npos);
    EXPECT_TRUE(readReloadFile(dir / "config.yaml", policyOfThisUser(1000)));
}

// A reload reads into the room the previous one gave back, wiped; one that runs beside it reads
// into room of its own, never into the text in use.
TEST(KeptCandidate, ReadsIntoTheRoomThePreviousReloadGaveBack) {
    testing::TempDir dir;
    const std::string bytes(100'000, 'k');
    testing::writeFile(dir / "config.yaml", bytes);
    const char* room = nullptr;
    {
        KeptCandidate first;
        ASSERT_TRUE(readReloadFile(dir / "config.yaml", policyOfThisUser(1'000'000), first.text()));
        EXPECT_EQ(first.text(), bytes);
        room = first.text().data();
        KeptCandidate beside;
        // first is still alive and holds the text, so its room must not be handed out a second
        // time.
        EXPECT_NE(beside.text().data(), room);
    }
    KeptCandidate next;
    // The room comes back with its old length, 100000 bytes, all zero: the text is gone but the
    // size is not.
    EXPECT_EQ(next.text(), std::string(bytes.size(), '\0'));
    EXPECT_EQ(next.text().data(), room);
    ASSERT_TRUE(readReloadFile(dir / "config.yaml", policyOfThisUser(1'000'000), next.text()));
    EXPECT_EQ(next.text(), bytes);
    // The same address after the read shows that the text was read in place, with no new
    // allocation.
    EXPECT_EQ(next.text().data(), room);
}

}  // namespace
}  // namespace tavrin::service
