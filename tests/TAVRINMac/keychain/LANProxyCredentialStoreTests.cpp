/*
 * Tests how the LAN proxy password is created, kept and rotated in a secret store. Store::password
 * returns the stored value when its second argument is false and one exists; otherwise it draws
 * random bytes, encodes them, writes the text and reads it back for comparison. The random source
 * can be replaced, and the secret store can be made to fail or to return something else, so the
 * steps can be broken one at a time. A stored value of the wrong form is an error until a rotation
 * replaces it.
 */
#include "TAVRINMac/keychain/KeychainCredentialError.hpp"
#include "TAVRINMac/keychain/LANProxyCredentialStore.hpp"
#include "TAVRINMacRoutingCore/secrets/InMemorySecretStore.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace tavrin {
namespace {

using Store = LANProxyCredentialStore;

// The accepted form is 32 characters from the URL-safe Base64 alphabet. The cast matters because
// isalnum has undefined behaviour for a negative char, which a byte from 0x80 up can be.
bool looksValid(const std::string& password) {
    return password.size() == 32 && std::all_of(password.begin(), password.end(), [](char c) {
               return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '-' || c == '_';
           });
}

std::optional<KeychainCredentialError> keychainError(const Error& error) {
    return KeychainCredentialError::from(error);
}

// A secret store whose reads after a write return something else.
class ForgetfulSecretStore : public InMemorySecretStore {
public:
    SecretReadResult read(std::string_view service, std::string_view account) override {
        // This text has the accepted form, 26 letters and 6 digits, so only a comparison with what
        // was written can reject it.
        if (written) return SecretReadResult::foundBytes("ABCDEFGHIJKLMNOPQRSTUVWXYZ012345");
        return InMemorySecretStore::read(service, account);
    }
    SecretStatus write(std::string_view service, std::string_view account,
                       std::string_view bytes) override {
        // Set on the first write, so the read before it still finds no item and a password gets
        // generated.
        written = true;
        return InMemorySecretStore::write(service, account, bytes);
    }
    bool written = false;
};

class LANProxyCredentialStoreTest : public ::testing::Test {
protected:
    std::shared_ptr<InMemorySecretStore> secrets = std::make_shared<InMemorySecretStore>();

    // Looks at the raw item without going through Store::password. It is a read itself, so it
    // would use up a failure armed with failNextRead.
    std::string stored() { return secrets->read(Store::service, Store::account).bytes; }
};

TEST_F(LANProxyCredentialStoreTest, MakesAPasswordOnceAndRotatesOnRequest) {
    auto first = Store::password(secrets, false);
    ASSERT_TRUE(first.ok());
    EXPECT_TRUE(looksValid(*first)) << *first;
    EXPECT_EQ(stored(), *first);

    auto again = Store::password(secrets, false);
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(*again, *first);

    auto rotated = Store::password(secrets, true);
    ASSERT_TRUE(rotated.ok());
    EXPECT_TRUE(looksValid(*rotated));
    EXPECT_NE(*rotated, *first);
    // Asking again without rotation returns the new password, so the rotation replaced the stored
    // item and did not just hand out another value.
    EXPECT_EQ(*Store::password(secrets, false), *rotated);
}

TEST_F(LANProxyCredentialStoreTest, EncodesTheRandomBytesInTheURLSafeAlphabet) {
    // fb ff bf is "+/+/" in standard Base64.
    const Store::RandomSource pattern = [](std::span<std::uint8_t> bytes) {
        const std::uint8_t group[] = {0xfb, 0xff, 0xbf};
        // In groups of six bits fb ff bf reads 62, 63, 62, 63, which the URL-safe alphabet writes
        // as "-_-_". The 32 characters without padding hold 24 bytes, so the group repeats 8
        // times.
        for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = group[i % 3];
        return std::int32_t{0};
    };
    auto password = Store::password(secrets, true, pattern);
    ASSERT_TRUE(password.ok());
    EXPECT_EQ(*password, "-_-_-_-_-_-_-_-_-_-_-_-_-_-_-_-_");
}

TEST_F(LANProxyCredentialStoreTest, EveryGeneratedPasswordHasTheAcceptedForm) {
    std::set<std::string> seen;
    // Many rounds are needed because a character such as + or / turns up only for some random
    // bytes, so a single password could pass by luck.
    for (int i = 0; i < 200; ++i) {
        auto password = Store::password(secrets, true);
        ASSERT_TRUE(password.ok());
        ASSERT_TRUE(looksValid(*password)) << *password;
        EXPECT_EQ(password->find_first_of("+/="), std::string::npos);
        seen.insert(*password);
    }
    EXPECT_EQ(seen.size(), 200u);
}

TEST_F(LANProxyCredentialStoreTest, AStoredValueOfAnotherFormFailsUntilRotated) {
    // Each entry breaks the form in one way, such as the length or a single character. The one
    // ending in c3 a9 has the right number of bytes, so a check of the size alone would let it
    // through.
    const char* const bads[] = {
        "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa",         // 31
        "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa",       // 33
        "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa+",        // standard alphabet
        "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa=",        // padding
        "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\xc3\xa9",  // 32 bytes, not ASCII
        "",
    };
    for (const std::string bad : bads) {
        SCOPED_TRACE(bad);
        ASSERT_TRUE(secrets->write(Store::service, Store::account, bad).isSuccess());
        // The second attempt shows that the first did not quietly replace the bad value: it fails
        // in the same way, and the item is unchanged.
        for (int attempt = 0; attempt < 2; ++attempt) {
            auto password = Store::password(secrets, false);
            ASSERT_FALSE(password.ok());
            EXPECT_EQ(keychainError(password.error()),
                      KeychainCredentialError::malformedCredentials());
            EXPECT_EQ(stored(), bad);
        }
        auto rotated = Store::password(secrets, true);
        ASSERT_TRUE(rotated.ok());
        EXPECT_EQ(stored(), *rotated);
    }
}

TEST_F(LANProxyCredentialStoreTest, FailuresAreReportedAndLeaveTheStoredPassword) {
    const std::string kept = *Store::password(secrets, false);

    // A result other than zero from the random source becomes the status of the error. Nothing may
    // be written then, or the old password would be lost to bytes that were never filled.
    const Store::RandomSource broken = [](std::span<std::uint8_t>) { return std::int32_t{-9}; };
    auto noRandom = Store::password(secrets, true, broken);
    ASSERT_FALSE(noRandom.ok());
    EXPECT_EQ(keychainError(noRandom.error()), KeychainCredentialError::status(-9));
    EXPECT_EQ(stored(), kept);

    // A read that fails is not taken for a missing item. Otherwise a new password would be made
    // here and the kept one overwritten, which the last check of this test would notice.
    secrets->failNextRead(-25308);
    auto locked = Store::password(secrets, false);
    ASSERT_FALSE(locked.ok());
    EXPECT_EQ(keychainError(locked.error()), KeychainCredentialError::status(-25308));

    secrets->failNextWrite(-36);
    auto unwritable = Store::password(secrets, true);
    ASSERT_FALSE(unwritable.ok());
    EXPECT_EQ(keychainError(unwritable.error()), KeychainCredentialError::status(-36));
    EXPECT_EQ(stored(), kept);
}

TEST_F(LANProxyCredentialStoreTest, AReadBackThatDiffersIsMalformed) {
    const auto forgetful = std::make_shared<ForgetfulSecretStore>();
    auto password = Store::password(forgetful, false);
    ASSERT_FALSE(password.ok());
    EXPECT_EQ(keychainError(password.error()), KeychainCredentialError::malformedCredentials());
}

TEST_F(LANProxyCredentialStoreTest, ConcurrentFirstCallsAgreeOnOnePassword) {
    // One slot for each thread, sized before the threads start, so they write to separate strings
    // and need no lock. The slots are read only after the joins.
    std::vector<std::string> results(8);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < results.size(); ++i) {
        threads.emplace_back([this, &results, i] {
            auto password = Store::password(secrets, false);
            if (password.ok()) results[i] = *password;
        });
    }
    for (auto& thread : threads) thread.join();
    for (const auto& result : results) EXPECT_EQ(result, results.front());
    // Needed beside the comparison above, since eight failed calls would leave eight empty and
    // therefore equal results.
    EXPECT_TRUE(looksValid(results.front()));
    // One write for eight callers: looking for the item and creating it must act as a single step,
    // or two threads could both find nothing and both write.
    EXPECT_EQ(secrets->writeCount(), 1u);
}

}  // namespace
}  // namespace tavrin
