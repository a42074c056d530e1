#include "TAVRINMacRoutingCore/api/APIEndpointStateStore.hpp"

#include "TAVRINMacRoutingCore/settings/SettingsStore.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <memory>

namespace tavrin {
namespace {

using Clock = APIEndpointStateStore::Clock;
using Store = UserDefaultsAPIEndpointStateStore;

// 2024-05-06T07:08:09.123456Z
const Clock::time_point sampleTime = Clock::time_point(std::chrono::microseconds(1714979289123456));

void expectAllAbsent(const APIEndpointStateStore& store) {
    EXPECT_EQ(store.lastKnownGoodHost(), std::nullopt);
    EXPECT_EQ(store.cachedDocument(), std::nullopt);
    EXPECT_EQ(store.acceptedSequence(), std::nullopt);
    EXPECT_EQ(store.lastRefreshAt(), std::nullopt);
    EXPECT_EQ(store.country(), std::nullopt);
}

// Both implementations keep every value exactly and clear each one alone.
class EndpointStateStoreContract : public ::testing::TestWithParam<const char*> {
protected:
    std::shared_ptr<SettingsStore> defaults = std::make_shared<SettingsStore>();
    std::unique_ptr<APIEndpointStateStore> store =
        std::string(GetParam()) == "defaults"
            ? std::unique_ptr<APIEndpointStateStore>(std::make_unique<Store>(defaults))
            : std::make_unique<InMemoryAPIEndpointStateStore>();
};

TEST_P(EndpointStateStoreContract, StartsEmptyAndKeepsEachValueExactly) {
    expectAllAbsent(*store);

    // Document bytes that are not text at all.
    const std::string document("{\"format\":\"x\"}\0\xff\xfe\n", 19);
    store->setLastKnownGoodHost("api-b.tavrin.test");
    store->setCachedDocument(document);
    store->setAcceptedSequence(7);
    store->setLastRefreshAt(sampleTime);
    store->setCountry(" cn ");

    EXPECT_EQ(store->lastKnownGoodHost(), "api-b.tavrin.test");
    EXPECT_EQ(store->cachedDocument(), document);
    EXPECT_EQ(store->acceptedSequence(), 7);
    EXPECT_EQ(store->lastRefreshAt(), sampleTime);
    EXPECT_EQ(store->country(), " cn ");
}

TEST_P(EndpointStateStoreContract, SequencesKeepEverySixtyFourBitValue) {
    for (const std::int64_t sequence :
         {std::int64_t{0}, std::int64_t{-42}, (std::int64_t{1} << 53) + 1,
          std::numeric_limits<std::int64_t>::max(), std::numeric_limits<std::int64_t>::min()}) {
        store->setAcceptedSequence(sequence);
        EXPECT_EQ(store->acceptedSequence(), sequence);
    }
}

TEST_P(EndpointStateStoreContract, ClearingOneValueLeavesTheOthers) {
    struct Case {
        const char* name;
        std::function<void(APIEndpointStateStore&)> clear;
        std::function<bool(const APIEndpointStateStore&)> isAbsent;
    };
    const std::vector<Case> cases = {
        {"host", [](auto& s) { s.setLastKnownGoodHost(std::nullopt); },
         [](const auto& s) { return !s.lastKnownGoodHost(); }},
        {"document", [](auto& s) { s.setCachedDocument(std::nullopt); },
         [](const auto& s) { return !s.cachedDocument(); }},
        {"sequence", [](auto& s) { s.setAcceptedSequence(std::nullopt); },
         [](const auto& s) { return !s.acceptedSequence(); }},
        {"time", [](auto& s) { s.setLastRefreshAt(std::nullopt); },
         [](const auto& s) { return !s.lastRefreshAt(); }},
        {"country", [](auto& s) { s.setCountry(std::nullopt); },
         [](const auto& s) { return !s.country(); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        store->setLastKnownGoodHost("h");
        store->setCachedDocument("d");
        store->setAcceptedSequence(1);
        store->setLastRefreshAt(sampleTime);
        store->setCountry("US");

        c.clear(*store);
        EXPECT_TRUE(c.isAbsent(*store));
        const int present = (store->lastKnownGoodHost() ? 1 : 0) +
                            (store->cachedDocument() ? 1 : 0) +
                            (store->acceptedSequence() ? 1 : 0) + (store->lastRefreshAt() ? 1 : 0) +
                            (store->country() ? 1 : 0);
        EXPECT_EQ(present, 4);
    }
}

INSTANTIATE_TEST_SUITE_P(Implementations, EndpointStateStoreContract,
                         ::testing::Values("defaults", "memory"),
                         [](const auto& param) { return std::string(param.param); });

TEST(UserDefaultsAPIEndpointStateStore, WritesTheNamedKeysInPlainJSON) {
    auto defaults = std::make_shared<SettingsStore>();
    Store store(defaults);
    store.setLastKnownGoodHost("api-a.tavrin.test");
    store.setCachedDocument(std::string("\x00\x01\xff", 3));
    store.setAcceptedSequence((std::int64_t{1} << 53) + 1);
    store.setLastRefreshAt(sampleTime);
    store.setCountry("CN");

    const auto stored = defaults->snapshot();
    EXPECT_EQ(stored.size(), 5u);
    EXPECT_EQ(stored.at("tavrin.api_endpoints.last_known_good_host"), "api-a.tavrin.test");
    EXPECT_EQ(stored.at("tavrin.api_endpoints.signed_document"), "AAH/");
    EXPECT_EQ(stored.at("tavrin.api_endpoints.accepted_sequence"),
              boost::json::value(std::int64_t{9007199254740993}));
    EXPECT_DOUBLE_EQ(stored.at("tavrin.api_endpoints.last_refresh_at").as_double(),
                     1714979289.123456);
    EXPECT_EQ(stored.at("tavrin.api_endpoints.country"), "CN");

    store.setCachedDocument(std::nullopt);
    EXPECT_FALSE(defaults->contains("tavrin.api_endpoints.signed_document"));
}

TEST(UserDefaultsAPIEndpointStateStore, ReadsAnyNumberAsSequenceOrTime) {
    auto defaults = std::make_shared<SettingsStore>();
    Store store(defaults);
    struct Case {
        boost::json::value stored;
        std::int64_t sequence;
        std::int64_t timeMicros;
    };
    const std::vector<Case> cases = {
        {boost::json::value(std::int64_t{1700000000}), 1700000000, 1700000000000000},
        {boost::json::value(std::uint64_t{12}), 12, 12000000},
        {boost::json::value(41.9), 41, 41900000},
        {boost::json::value(-2.5), -2, -2500000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(boost::json::serialize(c.stored));
        defaults->set(Store::acceptedSequenceKey, c.stored);
        defaults->set(Store::lastRefreshAtKey, c.stored);
        EXPECT_EQ(store.acceptedSequence(), c.sequence);
        EXPECT_EQ(store.lastRefreshAt(),
                  Clock::time_point(std::chrono::microseconds(c.timeMicros)));
    }
}

TEST(UserDefaultsAPIEndpointStateStore, AValueOfAnotherKindReadsAsAbsentAndStays) {
    struct Case {
        std::string_view key;
        boost::json::value stored;
    };
    const std::vector<Case> cases = {
        {Store::acceptedSequenceKey, "12"},
        {Store::acceptedSequenceKey, true},
        {Store::lastRefreshAtKey, "2024-05-06"},
        {Store::lastRefreshAtKey, boost::json::object{}},
        {Store::lastRefreshAtKey, 1e300},
        {Store::cachedDocumentKey, 12},
        {Store::cachedDocumentKey, "not base64!"},
        {Store::lastKnownGoodHostKey, 5},
        {Store::countryKey, boost::json::array{"CN"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.key) + " = " + boost::json::serialize(c.stored));
        auto defaults = std::make_shared<SettingsStore>();
        defaults->set(c.key, c.stored);
        Store store(defaults);
        expectAllAbsent(store);
        EXPECT_EQ(defaults->value(c.key), c.stored);
    }
}

TEST(UserDefaultsAPIEndpointStateStore, TwoStoresOverOneDatabaseSeeEachOthersWrites) {
    auto defaults = std::make_shared<SettingsStore>();
    Store first(defaults);
    Store second(defaults);
    first.setLastKnownGoodHost("api-c.tavrin.test");
    first.setAcceptedSequence(3);
    EXPECT_EQ(second.lastKnownGoodHost(), "api-c.tavrin.test");
    EXPECT_EQ(second.acceptedSequence(), 3);
    second.setLastKnownGoodHost(std::nullopt);
    EXPECT_EQ(first.lastKnownGoodHost(), std::nullopt);
}

TEST(InMemoryAPIEndpointStateStore, ReturnsItsInitialValuesUntilWritten) {
    InMemoryAPIEndpointStateStore store("h.test", std::string("doc"), -9, sampleTime, "us");
    EXPECT_EQ(store.lastKnownGoodHost(), "h.test");
    EXPECT_EQ(store.cachedDocument(), "doc");
    EXPECT_EQ(store.acceptedSequence(), -9);
    EXPECT_EQ(store.lastRefreshAt(), sampleTime);
    EXPECT_EQ(store.country(), "us");

    store.setCountry("CN");
    EXPECT_EQ(store.country(), "CN");
    EXPECT_EQ(store.lastKnownGoodHost(), "h.test");
}

}  // namespace
}  // namespace tavrin
