#include "TAVRINMacRoutingCore/secrets/InMemorySecretStore.hpp"

#include <gtest/gtest.h>

namespace tavrin {
namespace {

TEST(InMemorySecretStore, ReadsWritesAndDeletesItemsByServiceAndAccount) {
    InMemorySecretStore store;
    EXPECT_TRUE(store.read("svc", "acct").status.isItemNotFound());

    ASSERT_TRUE(store.write("svc", "acct", "one").isSuccess());
    ASSERT_TRUE(store.write("svc", "other", "two").isSuccess());
    ASSERT_TRUE(store.write("svc", "acct", "three").isSuccess());
    auto read = store.read("svc", "acct");
    ASSERT_TRUE(read.found());
    EXPECT_EQ(read.bytes, "three");
    EXPECT_EQ(store.itemCount(), 2u);

    EXPECT_TRUE(store.remove("svc", "acct").isSuccess());
    EXPECT_TRUE(store.remove("svc", "acct").isItemNotFound());
    EXPECT_FALSE(store.read("svc", "acct").found());
    EXPECT_EQ(store.read("svc", "other").bytes, "two");
}

TEST(InMemorySecretStore, AnInjectedFailureHitsOnlyTheNextCallOfItsKind) {
    InMemorySecretStore store;
    ASSERT_TRUE(store.write("s", "a", "kept").isSuccess());

    store.failNextRead(-25308);
    store.failNextWrite(-36);
    store.failNextRemove(-34);

    auto read = store.read("s", "a");
    EXPECT_EQ(read.status.code, -25308);
    EXPECT_TRUE(read.status.isFailure());
    EXPECT_TRUE(read.bytes.empty());
    EXPECT_EQ(store.write("s", "a", "lost").code, -36);
    EXPECT_EQ(store.remove("s", "a").code, -34);
    // Nothing changed, and the next calls work again.
    EXPECT_EQ(store.read("s", "a").bytes, "kept");
    EXPECT_TRUE(store.write("s", "a", "new").isSuccess());
    EXPECT_TRUE(store.remove("s", "a").isSuccess());
    EXPECT_EQ(store.readCount(), 2u);
    EXPECT_EQ(store.writeCount(), 3u);
    EXPECT_EQ(store.removeCount(), 2u);
}

TEST(InMemorySecretStore, AnInjectedNotFoundReadsAsAbsentAndZeroCancels) {
    InMemorySecretStore store;
    ASSERT_TRUE(store.write("s", "a", "x").isSuccess());
    store.failNextRead(-25300);
    auto read = store.read("s", "a");
    EXPECT_TRUE(read.status.isItemNotFound());
    EXPECT_FALSE(read.status.isFailure());

    store.failNextWrite(-36);
    store.failNextWrite(0);
    EXPECT_TRUE(store.write("s", "a", "y").isSuccess());
}

}  // namespace
}  // namespace tavrin
