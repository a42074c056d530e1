#include "TAVRINMacRoutingCore/settings/SettingsStore.hpp"

#include "TAVRINMacRoutingCore/concurrency/SerialExecutor.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <condition_variable>
#include <cstdint>
#include <limits>
#include <mutex>
#include <thread>
#include <vector>

namespace tavrin {
namespace {

namespace json = boost::json;

// A backend in memory that records each batch and can hold a batch or fail it.
class RecordingBackend : public SettingsBackend {
public:
    json::object stored;
    std::vector<SettingsChanges> batches;
    std::optional<Error> loadError;

    Result<json::object> load() override {
        if (loadError) return *loadError;
        return stored;
    }

    Status apply(const SettingsChanges& changes) override {
        std::unique_lock lock(mutex_);
        entered_ = true;
        changed_.notify_all();
        changed_.wait(lock, [&] { return !held_; });
        batches.push_back(changes);
        if (failures_ > 0) {
            --failures_;
            return Error("File", 5, "disk on fire");
        }
        for (const auto& [key, value] : changes) {
            if (value) {
                stored[key] = *value;
            } else {
                stored.erase(key);
            }
        }
        return {};
    }

    // The next batches wait in apply until release().
    void hold() {
        std::lock_guard lock(mutex_);
        held_ = true;
        entered_ = false;
    }
    void waitUntilApplying() {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return entered_; });
    }
    void release() {
        std::lock_guard lock(mutex_);
        held_ = false;
        changed_.notify_all();
    }
    void failNext(int count) {
        std::lock_guard lock(mutex_);
        failures_ = count;
    }
    std::size_t batchCount() {
        std::lock_guard lock(mutex_);
        return batches.size();
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool held_ = false;
    bool entered_ = false;
    int failures_ = 0;
};

struct Coercion {
    const char* stored;  // JSON text of the stored value
    std::int64_t integer;
    double doubleValue;
    bool boolean;
};

TEST(SettingsStore, TypedReadsCoerceLikeAPreferencesDatabase) {
    const Coercion cases[] = {
        {"42", 42, 42.0, true},
        {"-7", -7, -7.0, true},
        {"0", 0, 0.0, false},
        {"18446744073709551615", std::numeric_limits<std::int64_t>::max(), 18446744073709551615.0,
         true},
        {"2.9", 2, 2.9, true},
        {"-2.9", -2, -2.9, true},
        {"0.25", 0, 0.25, true},
        {"1e300", std::numeric_limits<std::int64_t>::max(), 1e300, true},
        {"true", 1, 1.0, true},
        {"false", 0, 0.0, false},
        {"\"20260\"", 20260, 20260.0, true},
        {"\" 15\\n\"", 15, 15.0, true},
        {"\"+3\"", 3, 3.0, true},
        {"\"2.5\"", 2, 2.5, true},
        {"\"0\"", 0, 0.0, false},
        {"\"YES\"", 0, 0.0, true},
        {"\"True\"", 0, 0.0, true},
        {"\"no\"", 0, 0.0, false},
        {"\"12abc\"", 0, 0.0, false},
        {"\"0x10\"", 0, 0.0, false},
        {"\"inf\"", 0, 0.0, false},
        {"\"\"", 0, 0.0, false},
        {"null", 0, 0.0, false},
        {"[1]", 0, 0.0, false},
        {"{\"a\":1}", 0, 0.0, false},
    };
    SettingsStore store;
    for (const auto& c : cases) {
        store.set("key", json::parse(c.stored));
        EXPECT_EQ(store.integer("key"), c.integer) << c.stored;
        EXPECT_DOUBLE_EQ(store.doubleValue("key"), c.doubleValue) << c.stored;
        EXPECT_EQ(store.boolean("key"), c.boolean) << c.stored;
    }
}

TEST(SettingsStore, AbsentKeysReadAsEmptyZeroAndFalse) {
    SettingsStore store;
    EXPECT_FALSE(store.contains("missing"));
    EXPECT_FALSE(store.value("missing"));
    EXPECT_EQ(store.string("missing"), "");
    EXPECT_FALSE(store.optionalString("missing"));
    EXPECT_EQ(store.integer("missing"), 0);
    EXPECT_EQ(store.doubleValue("missing"), 0.0);
    EXPECT_FALSE(store.boolean("missing"));
    EXPECT_FALSE(store.isBoolean("missing"));
    EXPECT_FALSE(store.dictionary("missing"));
    EXPECT_FALSE(store.array("missing"));
}

TEST(SettingsStore, TextReadsAndTypeTestsTellKindsApart) {
    SettingsStore store;
    store.set("text", "");
    store.set("flag", true);
    store.set("number", 1);
    store.set("word", "true");
    store.set("null", nullptr);

    EXPECT_EQ(store.optionalString("text"), std::optional<std::string>(""));
    EXPECT_FALSE(store.optionalString("number"));
    EXPECT_EQ(store.string("number"), "");
    EXPECT_TRUE(store.isBoolean("flag"));
    EXPECT_FALSE(store.isBoolean("number"));
    EXPECT_FALSE(store.isBoolean("word"));
    // A stored null is still an object under the key.
    EXPECT_TRUE(store.contains("null"));
    EXPECT_FALSE(store.isBoolean("null"));
}

TEST(SettingsStore, KeepsValuesExactlyAsWritten) {
    SettingsStore store;
    const std::int64_t beyondDouble = (std::int64_t{1} << 53) + 1;
    store.set("sequence", beyondDouble);
    store.set("negative", -9007199254740993LL);
    store.set("routing", json::parse(R"({"rules":[{"app":"a","mode":"direct"}],"v":1})"));
    store.set("favorites", json::parse(R"(["n1","n2"])"));

    EXPECT_EQ(store.integer("sequence"), beyondDouble);
    EXPECT_TRUE(store.value("sequence")->is_int64());
    EXPECT_EQ(store.integer("negative"), -9007199254740993LL);
    ASSERT_TRUE(store.dictionary("routing"));
    EXPECT_EQ(*store.dictionary("routing"),
              json::parse(R"({"rules":[{"app":"a","mode":"direct"}],"v":1})").as_object());
    EXPECT_FALSE(store.array("routing"));
    ASSERT_TRUE(store.array("favorites"));
    EXPECT_EQ(store.array("favorites")->size(), 2u);
    EXPECT_FALSE(store.dictionary("favorites"));

    store.remove("sequence");
    EXPECT_FALSE(store.contains("sequence"));
}

TEST(SettingsStore, StartsFromWhatTheBackendLoads) {
    auto backend = std::make_shared<RecordingBackend>();
    backend->stored = json::parse(R"({"language":"de","mixed_port":7890})").as_object();

    SettingsStore store(backend);

    EXPECT_EQ(store.string("language"), "de");
    EXPECT_EQ(store.integer("mixed_port"), 7890);
}

TEST(SettingsStore, AnUnreadableBackendStartsEmptyAndStillStoresWrites) {
    auto backend = std::make_shared<RecordingBackend>();
    backend->stored = json::parse(R"({"kept":"by another process"})").as_object();
    backend->loadError = Error("File", 13, "denied");

    SettingsStore store(backend);
    EXPECT_FALSE(store.contains("kept"));
    store.set("language", "fr");
    ASSERT_TRUE(store.flush());

    EXPECT_EQ(backend->stored, json::parse(R"({"kept":"by another process","language":"fr"})"));
}

TEST(SettingsStore, WritesShowAtOnceAndManyWritesShareOneFlush) {
    auto backend = std::make_shared<RecordingBackend>();
    SettingsStore store(backend);
    backend->hold();
    store.set("first", 1);
    backend->waitUntilApplying();

    // The first batch is stuck in the backend; reads and writes must not wait for it.
    for (int i = 0; i < 100; ++i) store.set("k" + std::to_string(i), i);
    store.remove("k7");
    EXPECT_EQ(store.integer("k99"), 99);
    EXPECT_FALSE(store.contains("k7"));

    backend->release();
    ASSERT_TRUE(store.flush());

    ASSERT_EQ(backend->batches.size(), 2u);
    EXPECT_EQ(backend->batches[0].size(), 1u);
    const auto& second = backend->batches[1];
    EXPECT_EQ(second.size(), 100u);
    ASSERT_TRUE(second.count("k7"));
    EXPECT_FALSE(second.at("k7").has_value());
    EXPECT_EQ(backend->stored.size(), 100u);
    EXPECT_EQ(backend->stored, store.snapshot());
}

TEST(SettingsStore, AWriteThenARemovalOfOneKeyReachesTheBackendAsARemoval) {
    auto backend = std::make_shared<RecordingBackend>();
    backend->stored = json::parse(R"({"email":"a@b.c"})").as_object();
    SettingsStore store(backend);
    backend->hold();
    store.set("other", 1);
    backend->waitUntilApplying();
    store.set("email", "x@y.z");
    store.remove("email");
    backend->release();

    ASSERT_TRUE(store.flush());

    EXPECT_FALSE(backend->stored.contains("email"));
    EXPECT_EQ(backend->batches.back().size(), 1u);
}

TEST(SettingsStore, AFailedFlushIsReportedAndItsChangesAreTriedAgain) {
    auto backend = std::make_shared<RecordingBackend>();
    SettingsStore store(backend);
    backend->failNext(1000);  // every attempt fails until the disk recovers
    store.set("a", 1);
    store.set("b", 1);

    auto failed = store.flush();
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().domain, "File");
    EXPECT_TRUE(backend->stored.empty());

    backend->failNext(0);
    store.set("b", 2);  // newer than the failed batch: must win
    ASSERT_TRUE(store.flush());
    EXPECT_EQ(backend->stored, json::parse(R"({"a":1,"b":2})"));
}

TEST(SettingsStore, FlushWithNothingWrittenSucceedsWithoutCallingTheBackend) {
    auto backend = std::make_shared<RecordingBackend>();
    SettingsStore store(backend);
    EXPECT_TRUE(store.flush());
    EXPECT_EQ(backend->batchCount(), 0u);

    SettingsStore inMemory;
    inMemory.set("a", 1);
    EXPECT_TRUE(inMemory.flush());
}

TEST(SettingsStore, DestroyingTheStoreStoresWhatIsPending) {
    auto backend = std::make_shared<RecordingBackend>();
    {
        SettingsStore store(backend);
        backend->hold();
        store.set("first", 1);
        backend->waitUntilApplying();
        store.set("last", 2);
        backend->release();
    }
    EXPECT_EQ(backend->stored, json::parse(R"({"first":1,"last":2})"));
}

TEST(SettingsStore, FlushOnItsOwnQueueStoresInline) {
    auto backend = std::make_shared<RecordingBackend>();
    auto queue = std::make_shared<SerialExecutor>("com.tavrin.test");
    SettingsStore store(backend, queue);
    Status fromQueue = Error("Test", 1);
    queue->post([&] {
        store.set("a", 1);
        fromQueue = store.flush();
        EXPECT_EQ(backend->stored, json::parse(R"({"a":1})"));
    });
    queue->drain();
    EXPECT_TRUE(fromQueue);
}

TEST(SettingsStore, WritersOnSeveralThreadsEndWithMemoryAndBackendAlike) {
    auto backend = std::make_shared<RecordingBackend>();
    SettingsStore store(backend);
    std::vector<std::thread> writers;
    for (int t = 0; t < 4; ++t) {
        writers.emplace_back([&store, t] {
            for (int i = 0; i < 200; ++i) {
                const std::string key = "t" + std::to_string(t) + "." + std::to_string(i % 20);
                if (i % 3 == 0) {
                    store.remove(key);
                } else {
                    store.set(key, i);
                }
                (void)store.integer(key);
                if (i % 50 == 0) (void)store.flush();
            }
        });
    }
    for (auto& writer : writers) writer.join();
    ASSERT_TRUE(store.flush());
    EXPECT_EQ(backend->stored, store.snapshot());
}

TEST(SettingsStore, TheStandardStoreCanBeReplaced) {
    auto replacement = std::make_shared<SettingsStore>();
    replacement->set("language", "ja");
    SettingsStore::setStandard(replacement);
    EXPECT_EQ(SettingsStore::standard().string("language"), "ja");

    SettingsStore::setStandard(nullptr);
    EXPECT_FALSE(SettingsStore::standard().contains("language"));
}

}  // namespace
}  // namespace tavrin
