/*
 * Checks when the offline manifest cache gives a record back, when it deletes one and when it must
 * leave one alone. Tests fill the in-memory secret store through save(), or through put() when the
 * content has to be something save() is not asked to write, then call load() with an explicit
 * time. What happened is read from the store itself: whether the item remains, how many reads and
 * removes were made, and which accounts are listed. Failures are armed for the next read or remove
 * only, so the following call shows the recovery.
 */
#include "TAVRINMac/account/OfflineManifestCacheStore.hpp"
#include "TAVRINMac/keychain/KeychainCredentialError.hpp"
#include "TAVRINMacRoutingCore/account/OfflineAccessDate.hpp"
#include "TAVRINMacRoutingCore/account/OfflineAccessError.hpp"
#include "TAVRINMacRoutingCore/secrets/InMemorySecretStore.hpp"
#include "support/OfflineManifestRecords.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>

namespace tavrin {
namespace {

using namespace std::chrono;
using TimePoint = system_clock::time_point;

// Noon UTC on a fixed day. Every load is given this time or an offset from it, so the results do
// not depend on the real clock.
const TimePoint fetched = sys_days{year{2026} / 1 / 31} + hours{12};
// This base ends in a slash. Tests that write it without one rely on both forms leading to the
// same item.
const OfflineAccessScope scope{"https://api.example.com/", "user-1", "device-1"};

OfflineManifestCacheRecord recordFor(const OfflineAccessScope& s) {
    return testing::offlineRecordFor(s, fetched);
}

class OfflineManifestCacheStoreTest : public ::testing::Test {
protected:
    std::shared_ptr<InMemorySecretStore> secrets = std::make_shared<InMemorySecretStore>();
    OfflineManifestCacheStore store{secrets};

    // Writes straight under the scope's key, passing by save() and writing no index entry. A
    // failed ASSERT here ends only this helper, not the test that called it.
    void put(const OfflineAccessScope& s, std::string_view text) {
        ASSERT_TRUE(
            secrets->write(store.service(), OfflineManifestCacheStore::key(s), text).isSuccess());
    }
    // Goes through the secret store's own read, so call it after read counts have been compared
    // and after an armed read failure has been used up.
    bool stored(const OfflineAccessScope& s) {
        return secrets->read(store.service(), OfflineManifestCacheStore::key(s)).found();
    }
};

TEST(OfflineManifestCacheStoreKey, NamesTheScope) {
    // The exact key is pinned because items already stored are found by it: a different derivation
    // would leave them unreachable.
    EXPECT_EQ(OfflineManifestCacheStore::key({"https://api.example.com", "user-1", "device-1"}),
              "manifest.v1.de4ef9f616a8de5e9a3f48a558c03ffc0536ffef071ad8087829140ed55fbf34");
    EXPECT_EQ(OfflineManifestCacheStore::key({"//https://api.example.com//", "user-1", "device-1"}),
              OfflineManifestCacheStore::key({"https://api.example.com", "user-1", "device-1"}));
    // Only the base is normalised. A leading space in the user ID makes a different key.
    EXPECT_NE(OfflineManifestCacheStore::key({"https://a", " user-1", "device-1"}),
              OfflineManifestCacheStore::key({"https://a", "user-1", "device-1"}));
    // The zero separators keep the fields apart.
    EXPECT_NE(OfflineManifestCacheStore::key({"https://a", "ab", "c"}),
              OfflineManifestCacheStore::key({"https://a", "a", "bc"}));
    OfflineManifestCacheStore defaults(std::make_shared<InMemorySecretStore>());
    EXPECT_EQ(defaults.service(), "com.tavrin.macos.offline");
}

TEST_F(OfflineManifestCacheStoreTest, SavesAndLoadsAUsableRecord) {
    const auto record = recordFor(scope);
    ASSERT_TRUE(store.save(scope, record));
    EXPECT_EQ(store.load(scope, fetched + hours{1}), record);
    // A base with or without its trailing slash names the same item.
    EXPECT_EQ(store.load({"https://api.example.com", "user-1", "device-1"}, fetched), record);
    // The record and the list that names it for a move to another store.
    EXPECT_EQ(secrets->itemCount(), 2u);
    // Vectors are compared in order, so the record's key must come before the index account.
    EXPECT_EQ(OfflineManifestCacheStore::storedAccounts(secrets),
              (std::vector<std::string>{OfflineManifestCacheStore::key(scope),
                                        std::string(OfflineManifestCacheStore::indexAccount)}));
}

TEST_F(OfflineManifestCacheStoreTest, AnInvalidScopeTouchesNothing) {
    // A base of nothing but slashes has nothing left once they are stripped. A key can still be
    // formed for it, so an item can be planted there.
    const OfflineAccessScope slashes{"/", "user-1", "device-1"};
    put(slashes, recordFor(slashes).encoded());
    // The counts are taken after put(), so they measure only load() and clear().
    const auto reads = secrets->readCount(), removes = secrets->removeCount();
    EXPECT_EQ(store.load(slashes, fetched), std::nullopt);
    // Clearing an invalid scope reports success although the item stays. Only save() returns an
    // error for such a scope.
    EXPECT_TRUE(store.clear(slashes));
    EXPECT_EQ(secrets->readCount(), reads);
    EXPECT_EQ(secrets->removeCount(), removes);
    EXPECT_TRUE(stored(slashes));

    const auto saved = store.save(slashes, recordFor(slashes));
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().domain, offlineAccessErrorDomain);
}

// Each row starts from a usable record and spoils one thing, either the record or the time of the
// load. The load must give nothing and also remove the item.
TEST_F(OfflineManifestCacheStoreTest, ARecordThatFailsIsDeleted) {
    using Edit = std::function<void(OfflineManifestCacheRecord&)>;
    struct Case {
        const char* name;
        Edit edit;
        TimePoint now;
    };
    // The "expired" row leaves the record alone and loads it 24 hours after the fetch. In the last
    // row the subscription ends at the fetch, so one minute later is already too late.
    const Case cases[] = {
        {"expired", [](auto&) {}, fetched + hours{24}},
        {"empty window", [](auto& r) { r.offlineExpiresAt = r.fetchedAt; }, fetched},
        {"other user", [](auto& r) { r.userID = "user-2"; }, fetched},
        {"other device", [](auto& r) { r.deviceID = "device-2"; }, fetched},
        {"other base", [](auto& r) { r.apiBase = "https://other.example.com"; }, fetched},
        {"no nodes", [](auto& r) { r.manifestData = R"({"nodes":[]})"; }, fetched},
        {"subscription over",
         [](auto& r) { r.subscriptionExpiresAt = OfflineAccessDate::format(fetched); },
         fetched + minutes{1}},
    };
    for (const auto& c : cases) {
        auto record = recordFor(scope);
        c.edit(record);
        put(scope, record.encoded());
        EXPECT_EQ(store.load(scope, c.now), std::nullopt) << c.name;
        EXPECT_FALSE(stored(scope)) << c.name;
    }
    // Text that is not JSON, JSON without the fields of a record, and bytes that are not valid
    // UTF-8 are all deleted in the same way.
    for (const char* text : {"not json", "{}", "\xff\xfe"}) {
        put(scope, text);
        EXPECT_EQ(store.load(scope, fetched), std::nullopt) << text;
        EXPECT_FALSE(stored(scope)) << text;
    }
}

TEST_F(OfflineManifestCacheStoreTest, TheRecordApiBaseIsComparedWithoutSlashes) {
    auto record = recordFor(scope);
    record.apiBase = "https://api.example.com///";
    put(scope, record.encoded());
    // The slashes are ignored for the comparison only: the record comes back with its apiBase as
    // it was stored.
    EXPECT_EQ(store.load(scope, fetched), record);
}

TEST_F(OfflineManifestCacheStoreTest, AFailedReadKeepsTheItem) {
    const auto record = recordFor(scope);
    ASSERT_TRUE(store.save(scope, record));
    // A failed read says nothing about the item's content, so load() gives nothing but must not
    // delete, unlike with a record that was read and rejected.
    for (const std::int32_t status :
         {secret_status::interactionNotAllowed, secret_status::ioError, std::int32_t{-25293}}) {
        secrets->failNextRead(status);
        const auto removes = secrets->removeCount();
        EXPECT_EQ(store.load(scope, fetched), std::nullopt) << status;
        EXPECT_EQ(secrets->removeCount(), removes) << status;
        EXPECT_TRUE(stored(scope)) << status;
    }
    // With no failure armed, the same record loads again after the three failed reads.
    EXPECT_EQ(store.load(scope, fetched), record);
}

TEST_F(OfflineManifestCacheStoreTest, ClearDeletesOnlyItsScope) {
    const OfflineAccessScope other{"https://api.example.com", "user-2", "device-1"};
    ASSERT_TRUE(store.save(scope, recordFor(scope)));
    ASSERT_TRUE(store.save(other, recordFor(other)));
    EXPECT_TRUE(store.clear(scope));
    EXPECT_FALSE(stored(scope));
    EXPECT_EQ(store.load(other, fetched), recordFor(other));
    EXPECT_TRUE(store.clear(scope));  // nothing there any more
    // The index has dropped the cleared key and still names the other scope's record.
    EXPECT_EQ(OfflineManifestCacheStore::storedAccounts(secrets),
              (std::vector<std::string>{OfflineManifestCacheStore::key(other),
                                        std::string(OfflineManifestCacheStore::indexAccount)}));

    // The failed remove has to surface with its status, and the item has to stay, so that a second
    // clear() can finish the work.
    secrets->failNextRemove(secret_status::ioError);
    const auto failed = store.clear(other);
    ASSERT_FALSE(failed);
    const auto keychain = KeychainCredentialError::from(failed.error());
    ASSERT_TRUE(keychain);
    EXPECT_EQ(*keychain, KeychainCredentialError::status(secret_status::ioError));
    EXPECT_TRUE(stored(other));
    ASSERT_TRUE(store.clear(other));
    EXPECT_TRUE(OfflineManifestCacheStore::storedAccounts(secrets).empty());
    // Clearing the last record takes the index with it, so no item is left behind.
    EXPECT_EQ(secrets->itemCount(), 0u);
}

TEST_F(OfflineManifestCacheStoreTest, AFailedDeleteOnLoadStillGivesNothing) {
    auto record = recordFor(scope);
    record.userID = "someone-else";
    put(scope, record.encoded());
    secrets->failNextRemove(secret_status::ioError);
    // The first load rejects the record but cannot remove it. The second finds it still there,
    // rejects it again, and this time the delete succeeds.
    EXPECT_EQ(store.load(scope, fetched), std::nullopt);
    EXPECT_EQ(store.load(scope, fetched), std::nullopt);
    EXPECT_FALSE(stored(scope));
}

}  // namespace
}  // namespace tavrin
