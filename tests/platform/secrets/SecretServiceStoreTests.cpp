/*
 * Tests `SecretServiceStore` against two kinds of session bus. The keyring tests need a real,
 * unlocked keyring and cover round trips, separation of items, threads and, in a process of its
 * own, a locked keyring. The bus tests need a process that has not used the bus yet and point it
 * at an address where nobody listens or nobody answers. Environment variables decide which of the
 * two groups runs, and the other skips in `SetUp`. Through all of them runs one rule: "not found"
 * is reported only when the store could really look.
 */
#include "platform/secrets/SecretServiceStore.hpp"

#include "TAVRINMacRoutingCore/ownnodes/OwnNodeImportParser.hpp"
#include "support/TempDir.hpp"

#include <gtest/gtest.h>
#include <libsecret/secret.h>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace tavrin::platform {
namespace {

using namespace std::chrono_literals;

// The keyring tests run under tests/support/run-with-keyring.sh, which gives them a private bus
// and an unlocked gnome-keyring in a temporary HOME; run bare, they skip.
void skipWithoutKeyring() {
    // This variable is looked at first because it carries the reason, which then shows in the skip
    // message. GTEST_SKIP returns from this function only; it is the call from `SetUp` that keeps
    // the test body from running.
    if (const char* why = std::getenv("TAVRIN_KEYRING_UNAVAILABLE")) {
        GTEST_SKIP() << "no keyring to test against: " << why;
    }
    if (std::getenv("TAVRIN_KEYRING_TESTS") == nullptr) {
        GTEST_SKIP() << "needs the private keyring of tests/support/run-with-keyring.sh";
    }
}

// Gives each test a service name of its own, such as `com.tavrin.test.ManyItems`, so that tests
// sharing one keyring do not meet each other's items. It needs a running test: outside one,
// `current_test_info()` is null.
std::string testService() {
    return std::string("com.tavrin.test.") +
           ::testing::UnitTest::GetInstance()->current_test_info()->name();
}

class SecretServiceKeyringTest : public ::testing::Test {
protected:
    void SetUp() override { skipWithoutKeyring(); }

    // The lambda is called on the spot, to change one option and leave the others at their
    // defaults. Members are built before `SetUp` runs, so the store is constructed even for a test
    // that then skips.
    SecretServiceStore store{[] {
        SecretServiceStore::Options options;
        options.timeout = 30s;  // generous: the machine may be loaded
        return options;
    }()};
    std::string service = testService();
};

TEST_F(SecretServiceKeyringTest, ProbeFindsTheUnlockedDefaultCollection) {
    // The message comes from a second probe, which runs only if the first one failed.
    EXPECT_TRUE(store.probe().isSuccess()) << store.probe().description;
    EXPECT_TRUE(store.unlock().isSuccess());
}

TEST_F(SecretServiceKeyringTest, RoundTripsBytesExactly) {
    std::string large(64 * 1024, 'x');
    // Since 7 and 256 have no common factor, the pattern passes through all 256 byte values before
    // it repeats: 0, 7, 14, and so on, with 259 wrapping to 3 at index 37. NUL and bytes that are
    // not valid UTF-8 are thus included.
    for (std::size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>(i * 7 % 256);
    // Explicit lengths keep the bytes after a NUL. The byte 0xff never occurs in UTF-8, so that
    // value would not survive being treated as text, and the empty value must still be found.
    const std::vector<std::string> values = {
        "{\"access_token\":\"a\",\"refresh_token\":\"b\"}",
        std::string("nul\0inside", 10),
        std::string("\xff\xfe not text", 11),
        "",
        large,
    };
    for (std::size_t i = 0; i < values.size(); ++i) {
        // One account per value, so that a failed write cannot be hidden by what an earlier round
        // stored.
        const std::string account = "account-" + std::to_string(i);
        ASSERT_TRUE(store.write(service, account, values[i]).isSuccess()) << i;
        const auto read = store.read(service, account);
        ASSERT_TRUE(read.found()) << i << ": " << read.status.description;
        EXPECT_EQ(read.bytes, values[i]) << i;
    }
}

TEST_F(SecretServiceKeyringTest, MissingItemsAreNotFound) {
    EXPECT_TRUE(store.read(service, "never-written").status.isItemNotFound());
    EXPECT_TRUE(store.remove(service, "never-written").isItemNotFound());
}

TEST_F(SecretServiceKeyringTest, RemoveDeletesTheItem) {
    ASSERT_TRUE(store.write(service, "a", "secret").isSuccess());
    EXPECT_TRUE(store.remove(service, "a").isSuccess());
    EXPECT_TRUE(store.read(service, "a").status.isItemNotFound());
    EXPECT_TRUE(store.remove(service, "a").isItemNotFound());
}

TEST_F(SecretServiceKeyringTest, WriteReplacesWithoutLeavingACopy) {
    ASSERT_TRUE(store.write(service, "a", "first").isSuccess());
    ASSERT_TRUE(store.write(service, "a", "second").isSuccess());
    EXPECT_EQ(store.read(service, "a").bytes, "second");
    // One removal leaves nothing behind: the update did not add a second item.
    ASSERT_TRUE(store.remove(service, "a").isSuccess());
    EXPECT_TRUE(store.read(service, "a").status.isItemNotFound());
}

TEST_F(SecretServiceKeyringTest, ItemsAreKeptApartByServiceAndAccount) {
    struct Name {
        std::string service, account, bytes;
    };
    // The names are chosen to collide under careless matching. The last two both join to
    // `<service>abc`, the third shares its account with the first, and the first service is a
    // prefix of three others.
    const std::vector<Name> names = {
        {service, "a", "1"},        {service, "b", "2"},        {service + ".other", "a", "3"},
        {service + "ab", "c", "4"}, {service + "a", "bc", "5"},
    };
    // All items are written before any is read, so one that overwrote another shows up in the next
    // loop.
    for (const auto& n : names) ASSERT_TRUE(store.write(n.service, n.account, n.bytes).isSuccess());
    for (const auto& n : names) EXPECT_EQ(store.read(n.service, n.account).bytes, n.bytes);
    ASSERT_TRUE(store.remove(service, "a").isSuccess());
    EXPECT_TRUE(store.read(service, "a").status.isItemNotFound());
    // Starts at 1, as item 0 is the one just removed.
    for (std::size_t i = 1; i < names.size(); ++i) {
        EXPECT_EQ(store.read(names[i].service, names[i].account).bytes, names[i].bytes);
    }
}

TEST_F(SecretServiceKeyringTest, ManyItems) {
    constexpr int count = 60;
    for (int i = 0; i < count; ++i) {
        ASSERT_TRUE(store.write(service, "item-" + std::to_string(i), "value-" + std::to_string(i))
                        .isSuccess());
    }
    for (int i = 0; i < count; ++i) {
        const auto read = store.read(service, "item-" + std::to_string(i));
        ASSERT_TRUE(read.found()) << i;
        EXPECT_EQ(read.bytes, "value-" + std::to_string(i));
    }
    // Removes the items with even numbers. Of the 60, the 30 odd ones must remain: item 4 is gone,
    // item 5 is still found.
    for (int i = 0; i < count; i += 2) {
        ASSERT_TRUE(store.remove(service, "item-" + std::to_string(i)).isSuccess());
    }
    for (int i = 0; i < count; ++i) {
        EXPECT_EQ(store.read(service, "item-" + std::to_string(i)).found(), i % 2 == 1) << i;
    }
}

// An own-node record keeps its source text (up to 4 MiB) beside its nodes.
TEST_F(SecretServiceKeyringTest, AnOwnNodeRecordOverFourMiBRoundTrips) {
    OwnNodeImportRecord record;
    // The source is filled to the parser's limit with # characters, and the line with the node
    // comes on top of that.
    record.source = std::string(OwnNodeImportParser::maximumConfigurationBytes, '#') +
                    "\ntrojan://pw@t.example:443";
    record.nodes.push_back(*OwnNodeImportParser::parseShareURI("trojan://pw@t.example:443", ""));
    const auto text = boost::json::serialize(toJSON(record));
    // Makes sure that the record really exceeds the limit; otherwise the round trip would prove
    // nothing about large items.
    ASSERT_GT(text.size(), OwnNodeImportParser::maximumConfigurationBytes);
    const std::string account = "nodes.v1.own-node-record";
    ASSERT_TRUE(store.write(service, account, text).isSuccess());
    const auto read = store.read(service, account);
    ASSERT_TRUE(read.found()) << read.status.description;
    // Compares the parsed records, so the check covers the JSON conversion both ways as well as
    // the stored bytes.
    EXPECT_EQ(ownNodeImportRecordFromJSON(boost::json::parse(read.bytes)), record);
    EXPECT_TRUE(store.remove(service, account).isSuccess());
}

TEST_F(SecretServiceKeyringTest, NamesThatTheBusCannotCarryAreRefused) {
    // A D-Bus string must be valid UTF-8 without NUL. The first pair breaks this in the service
    // and the second in the account, so both arguments have to be checked.
    const std::vector<std::pair<std::string, std::string>> names = {
        {std::string("nul\0service", 11), "a"},
        {service, "\xff"},
    };
    for (const auto& [s, a] : names) {
        EXPECT_EQ(store.write(s, a, "x").code, secret_status::invalidParameter);
        // A read or removal with such a name is a bad argument, not a missing item.
        EXPECT_EQ(store.read(s, a).status.code, secret_status::invalidParameter);
        EXPECT_EQ(store.remove(s, a).code, secret_status::invalidParameter);
    }
}

TEST_F(SecretServiceKeyringTest, CallsFromManyThreadsAtOnce) {
    std::vector<std::thread> threads;
    // One counter per thread, all allocated before the first thread starts. Each thread writes
    // only its own element, so no lock is needed.
    std::vector<int> failures(8, 0);
    for (std::size_t t = 0; t < failures.size(); ++t) {
        // `t` is captured by value because the loop goes on changing it. The rest is captured by
        // reference and stays alive until the joins below.
        threads.emplace_back([&, t] {
            const std::string account = "thread-" + std::to_string(t);
            // The account belongs to this thread alone, so each read must give back exactly the
            // value just written, whatever the other threads do.
            for (int i = 0; i < 5; ++i) {
                const std::string value = account + "-" + std::to_string(i);
                if (!store.write(service, account, value).isSuccess()) ++failures[t];
                if (store.read(service, account).bytes != value) ++failures[t];
            }
        });
    }
    // The counters may be read only after all threads have ended.
    for (auto& thread : threads) thread.join();
    for (std::size_t t = 0; t < failures.size(); ++t) EXPECT_EQ(failures[t], 0) << t;
}

// Locks the login keyring, so it runs in a process (and keyring) of its own.
class SecretServiceLockedKeyringTest : public SecretServiceKeyringTest {};

TEST_F(SecretServiceLockedKeyringTest, ALockedKeyringReadsAsFailureWithoutPrompting) {
    // Written while the keyring is still open, so that the reads below ask for an item that does
    // exist.
    ASSERT_TRUE(store.write(service, "a", "secret").isSuccess());

    // The keyring is locked through libsecret directly, as another program would do it, and not
    // through the store under test.
    GError* error = nullptr;
    SecretService* direct =
        secret_service_get_sync(SECRET_SERVICE_LOAD_COLLECTIONS, nullptr, &error);
    ASSERT_NE(direct, nullptr) << (error ? error->message : "");
    SecretCollection* login = secret_collection_for_alias_sync(
        direct, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &error);
    ASSERT_NE(login, nullptr) << (error ? error->message : "");
    // The list only borrows the collection: `g_list_free` frees the list's nodes, and `login` is
    // released separately below.
    GList* objects = g_list_append(nullptr, login);
    const gint locked = secret_service_lock_sync(direct, objects, nullptr, nullptr, &error);
    g_list_free(objects);
    // The call returns how many objects were locked, and one was passed.
    ASSERT_EQ(locked, 1) << (error ? error->message : "");
    g_object_unref(login);
    g_object_unref(direct);

    EXPECT_EQ(store.probe().code, secret_status::interactionNotAllowed);
    EXPECT_EQ(store.read(service, "a").status.code, secret_status::interactionNotAllowed);
    // Not "not found": a caller must not conclude that the item is gone.
    EXPECT_EQ(store.read(service, "never-written").status.code,
              secret_status::interactionNotAllowed);
    // Replacing an existing item and adding a new one must both be refused.
    EXPECT_EQ(store.write(service, "a", "other").code, secret_status::interactionNotAllowed);
    EXPECT_EQ(store.write(service, "new", "other").code, secret_status::interactionNotAllowed);
    EXPECT_EQ(store.remove(service, "a").code, secret_status::interactionNotAllowed);

    // No one can answer a prompt here: unlocking fails (dismissed, or out of time).
    SecretServiceStore::Options options;
    // A separate store with a short limit, so that an unanswered prompt does not hold up the test
    // for long.
    options.unlockTimeout = 3s;
    SecretServiceStore impatient(options);
    EXPECT_TRUE(impatient.unlock().isFailure());
    // The failed attempt must leave the keyring locked, as the first store sees it.
    EXPECT_EQ(store.read(service, "a").status.code, secret_status::interactionNotAllowed);
}

// A listening socket that never accepts or answers: a bus that hangs.
class SilentSocket {
public:
    // Listening is enough for the kernel to complete a connection. A client therefore connects and
    // then waits for a reply that does not come, which is a different case from an address where
    // nothing listens.
    explicit SilentSocket(const std::filesystem::path& path) {
        fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // Zeroing the address and copying at most one byte less than the field holds leaves the
        // path terminated.
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
        // The chain stops at the first call that fails. A constructor cannot use ASSERT, so the
        // outcome is kept for the test to check through `bound()`.
        bound_ = fd_ >= 0 &&
                 ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
                 ::listen(fd_, 16) == 0;
    }
    // Closing the descriptor does not remove the socket file; that goes with the temporary folder.
    ~SilentSocket() {
        if (fd_ >= 0) ::close(fd_);
    }
    bool bound() const { return bound_; }

private:
    int fd_ = -1;
    bool bound_ = false;
};

// Points the session bus at `address` for one test. Each test runs in a process of its own
// under CTest, before anything in it has touched the bus; run bare, the keyring tests (which
// would have) skip first.
class ScopedSessionBus {
public:
    explicit ScopedSessionBus(const std::string& address) {
        // The value is copied into a string because `setenv` may invalidate the pointer that
        // `getenv` returned.
        if (const char* old = std::getenv("DBUS_SESSION_BUS_ADDRESS")) saved_ = old;
        ::setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
    }
    ~ScopedSessionBus() {
        if (saved_) {
            ::setenv("DBUS_SESSION_BUS_ADDRESS", saved_->c_str(), 1);
        } else {
            ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
        }
    }

private:
    // Empty if the variable was not set, in which case the destructor removes it again; setting it
    // to "" would not be the same.
    std::optional<std::string> saved_;
};

// The reverse of the keyring fixture: it runs only outside the keyring script. GIO shares one
// session bus connection within a process, so a new address has no effect once that connection
// exists.
class SecretServiceStoreBusTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (std::getenv("TAVRIN_KEYRING_TESTS") != nullptr) {
            GTEST_SKIP() << "needs a process whose session bus is not in use yet";
        }
    }
    testing::TempDir dir;
};

TEST_F(SecretServiceStoreBusTest, AnAbsentBusIsNotAvailable) {
    // Must come before any call on the store, which would otherwise reach for the real bus. No
    // socket exists at this path, so connecting fails and nothing has to time out.
    ScopedSessionBus bus("unix:path=" + (dir / "no-bus").string());
    SecretServiceStore store;
    EXPECT_EQ(store.read("s", "a").status.code, secret_status::notAvailable);
    EXPECT_EQ(store.write("s", "a", "x").code, secret_status::notAvailable);
    EXPECT_EQ(store.remove("s", "a").code, secret_status::notAvailable);
    EXPECT_EQ(store.probe().code, secret_status::notAvailable);
}

TEST_F(SecretServiceStoreBusTest, ABusThatNeverAnswersFailsAtTheDeadline) {
    // The socket listens before the address is published, and being declared first it is closed
    // last, after the environment is restored.
    SilentSocket silent(dir / "bus");
    ASSERT_TRUE(silent.bound());
    ScopedSessionBus bus("unix:path=" + (dir / "bus").string());
    SecretServiceStore::Options options;
    options.timeout = 200ms;
    SecretServiceStore store(options);

    // The results are kept and compared after the time check, so the clock covers just the three
    // calls.
    const auto started = std::chrono::steady_clock::now();
    const auto read = store.read("s", "a");
    const auto write = store.write("s", "a", "x");
    const auto probe = store.probe();
    // Without the deadline these would wait forever; the bound is only a liveness check.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 60s);
    EXPECT_EQ(read.status.code, secret_status::notAvailable);
    EXPECT_EQ(write.code, secret_status::notAvailable);
    EXPECT_EQ(probe.code, secret_status::notAvailable);
}

}  // namespace
}  // namespace tavrin::platform
