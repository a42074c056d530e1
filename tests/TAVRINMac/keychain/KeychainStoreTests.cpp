/*
 * Tests the layers that keep credentials in a secret store, using an InMemorySecretStore that can
 * be told to fail. KeychainStringStore maps one service and account to one text,
 * KeychainCredentialStore keeps a token pair there as JSON, and KeychainCredentialError carries
 * failures through the general Error type. The tests reach past these layers to the raw item, to
 * check the stored bytes and to plant damaged ones. A recurring rule is that a failed operation
 * leaves the stored item as it was.
 */
#include "TAVRINMac/keychain/KeychainCredentialError.hpp"
#include "TAVRINMac/keychain/KeychainCredentialStore.hpp"
#include "TAVRINMac/keychain/KeychainStringStore.hpp"
#include "TAVRINMac/keychain/LegacyMacAuthCredentialStore.hpp"
#include "TAVRINMacRoutingCore/secrets/InMemorySecretStore.hpp"

#include "support/AuthCredentialPairPrinter.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

namespace tavrin {
namespace {

using Kind = KeychainCredentialError::Kind;

// Gives nullopt for an error of another domain, so a comparison with an expected
// KeychainCredentialError fails for a foreign error too.
std::optional<KeychainCredentialError> keychainError(const Error& error) {
    return KeychainCredentialError::from(error);
}

// Written out here instead of taken from KeychainCredentialStore, whose tests look for the item
// under these names. If its defaults changed, pairs stored earlier would no longer be found, and
// these tests would fail.
constexpr std::string_view svc = "com.tavrin.macos.auth";
constexpr std::string_view acct = "session-credentials-v1";

// The list includes status(0) next to the two kinds without a status, because a round trip that
// kept nothing but a number could mix them up.
TEST(KeychainCredentialError, TravelsAsAnErrorAndComesBack) {
    for (const auto& error :
         {KeychainCredentialError::status(-25293), KeychainCredentialError::status(0),
          KeychainCredentialError::malformedCredentials(),
          KeychainCredentialError::legacyCleanupFailed()}) {
        const Error asError = error.toError();
        EXPECT_EQ(asError.domain, keychainCredentialErrorDomain);
        EXPECT_FALSE(asError.localizedDescription.empty());
        EXPECT_EQ(keychainError(asError), error);
    }
    // The status becomes the error's code unchanged, negative sign included.
    EXPECT_EQ(KeychainCredentialError::status(-36).toError().code, -36);
    EXPECT_EQ(keychainError(Error("API", 401)), std::nullopt);
    EXPECT_NE(keychainError(KeychainCredentialError::status(0).toError()),
              KeychainCredentialError::malformedCredentials());
}

class KeychainStringStoreTest : public ::testing::Test {
protected:
    // Has to stay above item, which is built from this pointer: members are initialised in the
    // order of their declaration.
    std::shared_ptr<InMemorySecretStore> secrets = std::make_shared<InMemorySecretStore>();
    KeychainStringStore item{secrets, std::string(svc), std::string(acct)};
};

TEST_F(KeychainStringStoreTest, ReadsWhatWasWrittenAndNothingForNoItem) {
    // A missing item is a success holding nullopt, which callers must keep apart from a failed
    // read.
    auto absent = item.read();
    ASSERT_TRUE(absent.ok());
    EXPECT_EQ(*absent, std::nullopt);

    // Spaces at both ends, the line break and the non-ASCII characters must come back untouched,
    // so neither direction may trim the text.
    ASSERT_TRUE(item.write("  text with spaces, 密码 \n").ok());
    auto read = item.read();
    ASSERT_TRUE(read.ok());
    EXPECT_EQ(*read, "  text with spaces, 密码 \n");
    // Copies name the same item.
    const KeychainStringStore copy = item;
    EXPECT_EQ(*copy.read(), "  text with spaces, 密码 \n");
}

// An empty text is never stored: writing it removes an existing item, and with no item there it
// creates none. A reader therefore sees nullopt, not an empty string.
TEST_F(KeychainStringStoreTest, AnEmptyWriteDeletesAndCreatesNothing) {
    ASSERT_TRUE(item.write("").ok());
    EXPECT_EQ(secrets->itemCount(), 0u);
    ASSERT_TRUE(item.write("x").ok());
    ASSERT_TRUE(item.write("").ok());
    EXPECT_EQ(secrets->itemCount(), 0u);
    EXPECT_EQ(*item.read(), std::nullopt);
}

TEST_F(KeychainStringStoreTest, FailuresCarryTheStoresCode) {
    ASSERT_TRUE(item.write("kept").ok());
    // inject arms one failure in the secret store, call runs the operation that should meet it,
    // and code is the number that must come out.
    struct Case {
        const char* name;
        std::function<void(InMemorySecretStore&)> inject;
        std::function<Status(const KeychainStringStore&)> call;
        std::int32_t code;
    };
    const std::vector<Case> cases = {
        {"read", [](auto& s) { s.failNextRead(-25308); },
         [](const auto& i) -> Status {
             // A read returns a value or an error, so it is reduced to a plain Status here to
             // share the table with the other operations.
             auto r = i.read();
             if (!r) return r.takeError();
             return {};
         },
         -25308},
        {"write", [](auto& s) { s.failNextWrite(-36); },
         [](const auto& i) { return i.write("new"); }, -36},
        {"delete", [](auto& s) { s.failNextRemove(-25291); },
         [](const auto& i) { return i.deleteItem(); }, -25291},
        {"empty write", [](auto& s) { s.failNextRemove(-34); },
         [](const auto& i) { return i.write(""); }, -34},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.inject(*secrets);
        auto status = c.call(item);
        ASSERT_FALSE(status.ok());
        EXPECT_EQ(keychainError(status.error()), KeychainCredentialError::status(c.code));
        // The armed failure was used up by the call, so this read reaches the store, and it shows
        // that the failed write or delete changed nothing.
        EXPECT_EQ(*item.read(), "kept");
    }
}

TEST_F(KeychainStringStoreTest, DeletingAnAbsentItemSucceedsAndBytesThatAreNotUTF8FailWithZero) {
    EXPECT_TRUE(item.deleteItem().ok());
    EXPECT_TRUE(item.deleteItem().ok());
    // Written straight to the secret store, since the bytes 0xff and 0xfe cannot occur in UTF-8.
    // The read then fails with status 0 and does not report a missing item.
    ASSERT_TRUE(secrets->write(svc, acct, "\xff\xfe").isSuccess());
    auto read = item.read();
    ASSERT_FALSE(read.ok());
    EXPECT_EQ(keychainError(read.error()), KeychainCredentialError::status(0));
    EXPECT_EQ(secrets->itemCount(), 1u);  // reading never deletes
}

class KeychainCredentialStoreTest : public ::testing::Test {
protected:
    // Shared with the store under test, so a test can inspect the raw item, replace it or arm
    // failures behind the store's back.
    std::shared_ptr<InMemorySecretStore> secrets = std::make_shared<InMemorySecretStore>();
    KeychainCredentialStore store{secrets};
};

TEST_F(KeychainCredentialStoreTest, KeepsThePairAsOneCompactJSONItem) {
    const AuthCredentialPair pair(" access\"/é ", "refresh\n");
    ASSERT_TRUE(store.writeCredentials(pair).ok());
    EXPECT_EQ(secrets->itemCount(), 1u);
    // Compares the exact bytes: access_token comes first, there is no space between the parts, the
    // quote and the line break are escaped, and the slash and é stand as they are.
    EXPECT_EQ(secrets->read(svc, acct).bytes,
              "{\"access_token\":\" access\\\"/é \",\"refresh_token\":\"refresh\\n\"}");
    auto read = store.readCredentials();
    ASSERT_TRUE(read.ok());
    EXPECT_EQ(*read, pair);

    ASSERT_TRUE(store.deleteCredentials().ok());
    EXPECT_EQ(*store.readCredentials(), std::nullopt);
    EXPECT_TRUE(store.deleteCredentials().ok());
}

TEST_F(KeychainCredentialStoreTest, ReadsStoredTexts) {
    struct Case {
        std::string stored;
        std::optional<AuthCredentialPair> pair;  // nothing: malformedCredentials
    };
    const std::vector<Case> cases = {
        {R"({"access_token":"","refresh_token":""})", AuthCredentialPair("", "")},
        {R"({"refresh_token":"r","extra":1,"access_token":"a"})", AuthCredentialPair("a", "r")},
        {R"( {"access_token":"\u00e9","refresh_token":"r"} )", AuthCredentialPair("é", "r")},
        {"{}", std::nullopt},
        {R"({"access_token":"a"})", std::nullopt},
        {R"({"access_token":"a","refresh_token":null})", std::nullopt},
        {R"({"access_token":1,"refresh_token":"r"})", std::nullopt},
        {R"(["a","r"])", std::nullopt},
        {R"("text")", std::nullopt},
        {"not json", std::nullopt},
        {R"({"access_token":"a","refresh_token":"r"} trailing)", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stored);
        ASSERT_TRUE(secrets->write(svc, acct, c.stored).isSuccess());
        auto read = store.readCredentials();
        if (c.pair) {
            ASSERT_TRUE(read.ok()) << read.error().localizedDescription;
            EXPECT_EQ(*read, c.pair);
        } else {
            ASSERT_FALSE(read.ok());
            EXPECT_EQ(keychainError(read.error()), KeychainCredentialError::malformedCredentials());
            EXPECT_EQ(secrets->itemCount(), 1u);  // left for the vault to decide
        }
    }
}

TEST_F(KeychainCredentialStoreTest, StoreFailuresAndUnencodableTokens) {
    // The bytes c0 af are an overlong form of the slash, which UTF-8 forbids. The failure is
    // status 0 and not malformedCredentials, because the text check comes before the JSON is
    // looked at.
    ASSERT_TRUE(secrets->write(svc, acct, "\xc0\xaf").isSuccess());
    auto notText = store.readCredentials();
    ASSERT_FALSE(notText.ok());
    EXPECT_EQ(keychainError(notText.error()), KeychainCredentialError::status(0));

    secrets->failNextRead(-25308);
    auto locked = store.readCredentials();
    ASSERT_FALSE(locked.ok());
    EXPECT_EQ(keychainError(locked.error()), KeychainCredentialError::status(-25308));

    secrets->failNextWrite(-36);
    auto written = store.writeCredentials(AuthCredentialPair("a", "r"));
    ASSERT_FALSE(written.ok());
    EXPECT_EQ(keychainError(written.error()), KeychainCredentialError::status(-36));

    secrets->failNextRemove(-25291);
    auto deleted = store.deleteCredentials();
    ASSERT_FALSE(deleted.ok());
    EXPECT_EQ(keychainError(deleted.error()), KeychainCredentialError::status(-25291));

    // Counted after the failed write above, so that only the next call could change the number.
    const std::size_t writes = secrets->writeCount();
    // The byte 0xff makes the token impossible to encode as text. The pair is refused before the
    // secret store is asked to write, so an existing item cannot be replaced by a damaged one.
    auto bad = store.writeCredentials(AuthCredentialPair("a", "r\xff"));
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(keychainError(bad.error()), KeychainCredentialError::malformedCredentials());
    EXPECT_EQ(secrets->writeCount(), writes);
}

// Having no legacy item is an ordinary result: reading gives nullopt and deleting succeeds, so a
// caller needs no special case.
TEST(LegacyMacAuthCredentialStore, HoldsNothingAndDeletesSucceed) {
    LegacyMacAuthCredentialStore legacy;
    auto read = legacy.readLegacyCredentials();
    ASSERT_TRUE(read.ok());
    EXPECT_EQ(*read, std::nullopt);
    EXPECT_TRUE(legacy.deleteLegacyCredentials().ok());
}

}  // namespace
}  // namespace tavrin
