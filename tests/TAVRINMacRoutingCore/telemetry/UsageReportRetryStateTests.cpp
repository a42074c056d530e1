/*
 * Follows a usage report through its life: make turns counters and baselines into byte deltas,
 * isValid guards the result, persist and load move it through a storage, requestBody shapes what
 * is sent, and acknowledgedBaselines gives the totals to count from afterwards. Older reports
 * without a nonce are moved to a new key and can get a token derived from their exact bytes, which
 * is why many checks compare bytes and not just decoded values. Storage is an in-memory map with
 * switchable failures, or the settings store in one test.
 */
#include "TAVRINMacRoutingCore/telemetry/UsageReportRetryState.hpp"

#include "TAVRINMacRoutingCore/settings/SettingsStore.hpp"
#include "TAVRINMacRoutingCore/telemetry/UserDefaultsUsageReportRetryStorage.hpp"

#include "TAVRINMacRoutingCore/common/Base64.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <map>
#include <string>

namespace tavrin {
namespace {

// An outbox in memory that can be told to fail or to keep other bytes than it was given.
class MemoryStorage : public UsageReportRetryStorage {
public:
    std::map<std::string, std::string, std::less<>> values;
    // Each failure, once set, is returned before the map is touched, so a failed call leaves
    // values as they were.
    std::optional<Error> failReads;
    std::optional<Error> failWrites;
    std::optional<Error> failRemoves;
    // Adds one space after the bytes. JSON allows trailing white space, so the altered copy of a
    // report still decodes to the same report, and it takes a byte comparison to tell them apart.
    bool corruptWrites = false;

    // An absent key is a success holding an empty optional, which callers must keep apart from an
    // error.
    Result<std::optional<std::string>> data(std::string_view key) override {
        if (failReads) return *failReads;
        auto found = values.find(key);
        if (found == values.end()) return std::optional<std::string>();
        return std::optional<std::string>(found->second);
    }
    // The bytes come first and the key second; both are string views, so swapping them would still
    // compile.
    Status set(std::string_view bytes, std::string_view key) override {
        if (failWrites) return *failWrites;
        values[std::string(key)] = corruptWrites ? std::string(bytes) + " " : std::string(bytes);
        return {};
    }
    // Erasing a missing key does nothing and succeeds, which lets clear run twice.
    Status removeObject(std::string_view key) override {
        if (failRemoves) return *failRemoves;
        values.erase(std::string(key));
        return {};
    }
};

// The deltas are 1100 - 1000 = 100 up and 2200 - 2000 = 200 down, 300 in total; many expectations
// below rest on these numbers.
UsageReportRetryState validReport() {
    return *UsageReportRetryState::make(1100, 2200, 1000, 2000, "Tokyo 1", "client-macos", "DEV-1",
                                        "2026-03-01T08:05:09Z", "E1", "N-1");
}

// A report of the older form as an earlier version stored it: no nonce.
const std::string legacyFixture =
    R"({"nodeName":"Tokyo 1","source":"client-macos","deviceID":"DEV-1","uploadBytes":100,)"
    R"("downloadBytes":200,"totalBytes":300,"recordedAt":"2026-03-01T08:05:09Z",)"
    R"("runtimeEpoch":"E1","reportedUploadTotal":1100,"reportedDownloadTotal":2200})";

bool isReportError(const Error& error, UsageReportRetryStorageError kind) {
    return isUsageReportRetryStorageError(error, kind);
}

TEST(UsageReportRetryStateTest, MakeReportsWholeBytesSinceTheBaselines) {
    constexpr double nan = std::numeric_limits<double>::quiet_NaN();
    constexpr double inf = std::numeric_limits<double>::infinity();
    // Rows give the two counters, the two baselines and the expected upload and download deltas,
    // or nothing if no report is due. A counter below its baseline is taken as restarted and
    // counts in full: 100 against 500 gives 100. Fractions are cut, so 101.9 - 100 gives 1. A
    // delta of 2^63 is one past the largest signed 64-bit integer, while two of 6e18 fit singly
    // but their sum, 1.2e19, does not.
    const struct {
        const char* name;
        double u, d, bu, bd;
        std::optional<std::pair<std::int64_t, std::int64_t>> expected;
    } cases[] = {
        {"plain deltas", 1100, 2200, 1000, 2000, std::pair<std::int64_t, std::int64_t>{100, 200}},
        {"nothing new", 500, 700, 500, 700, std::nullopt},
        {"fractions round down to nothing", 100.9, 200.9, 100, 200, std::nullopt},
        {"fractions round down", 101.9, 200, 100, 200, std::pair<std::int64_t, std::int64_t>{1, 0}},
        {"upload counter restarted", 100, 700, 500, 700,
         std::pair<std::int64_t, std::int64_t>{100, 0}},
        {"download counter restarted", 500, 30, 500, 700,
         std::pair<std::int64_t, std::int64_t>{0, 30}},
        {"negative", -1, 700, 0, 0, std::nullopt},
        {"negative baseline", 10, 700, 0, -5, std::nullopt},
        {"NaN", nan, 700, 0, 0, std::nullopt},
        {"infinite baseline", 10, 700, inf, 0, std::nullopt},
        {"a delta of 2^63", 9223372036854775808.0, 0, 0, 0, std::nullopt},
        {"a sum past the range", 6e18, 6e18, 0, 0, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto report = UsageReportRetryState::make(c.u, c.d, c.bu, c.bd, "n", "client-macos", "D",
                                                  "2026-03-01T08:05:09Z", "E", "N");
        ASSERT_EQ(report.has_value(), c.expected.has_value());
        if (!report) continue;
        EXPECT_EQ(report->uploadBytes, c.expected->first);
        EXPECT_EQ(report->downloadBytes, c.expected->second);
        EXPECT_EQ(report->totalBytes, c.expected->first + c.expected->second);
        // The raw counters are kept, 101.9 and not 101, because they are the baselines that
        // acknowledgedBaselines hands back.
        EXPECT_EQ(report->reportedUploadTotal, c.u);
        EXPECT_EQ(report->reportedDownloadTotal, c.d);
        EXPECT_EQ(report->nonce, std::optional<std::string>("N"));
    }
}

TEST(UsageReportRetryStateTest, ValidityRules) {
    std::string deviceOf128;
    for (int i = 0; i < 128; ++i) deviceOf128 += "e\u0301";  // 128 characters, 256 scalars
    // Each row bends the valid report in one way. The limit of 128 counts characters after
    // trimming, so neither padding nor the 256 scalars matter; the epoch is not held to it, and
    // 1000 characters pass. A reported total may not be below its delta, so 99 against 100 fails.
    // Times need seconds without a fraction, and an offset is accepted in place of Z.
    const struct {
        const char* name;
        std::function<void(UsageReportRetryState&)> change;
        bool valid;
    } cases[] = {
        {"as made", [](auto&) {}, true},
        {"128-character device id", [&](auto& r) { r.deviceID = deviceOf128; }, true},
        {"129-character device id", [&](auto& r) { r.deviceID = deviceOf128 + "x"; }, false},
        {"device id padded past 128", [&](auto& r) { r.deviceID = " " + deviceOf128 + "\n"; },
         true},
        {"device id of spaces", [](auto& r) { r.deviceID = " \t\n"; }, false},
        {"empty epoch", [](auto& r) { r.runtimeEpoch = "\u2028 "; }, false},
        {"long epoch", [](auto& r) { r.runtimeEpoch = std::string(1000, 'e'); }, true},
        {"nonce of white space", [](auto& r) { r.nonce = "  "; }, false},
        {"no nonce", [](auto& r) { r.nonce.reset(); }, true},
        {"129-character nonce", [](auto& r) { r.nonce = std::string(129, 'n'); }, false},
        {"negative upload",
         [](auto& r) {
             // The total follows, 200 - 1 = 199, so the sum is right and the negative count has to
             // be what fails.
             r.uploadBytes = -1;
             r.totalBytes = 199;
         },
         false},
        {"total not the sum", [](auto& r) { r.totalBytes = 299; }, false},
        {"nothing to report", [](auto& r) { r.uploadBytes = r.downloadBytes = r.totalBytes = 0; },
         false},
        {"sum overflows",
         [](auto& r) {
             // Twice the largest value wraps to -2 in two's complement, so a check that added
             // without looking for overflow would find this total matching.
             r.uploadBytes = r.downloadBytes = std::numeric_limits<std::int64_t>::max();
             r.totalBytes = -2;
         },
         false},
        {"reported upload below the delta", [](auto& r) { r.reportedUploadTotal = 99; }, false},
        {"reported download not finite",
         [](auto& r) { r.reportedDownloadTotal = std::numeric_limits<double>::infinity(); }, false},
        {"fractional seconds", [](auto& r) { r.recordedAt = "2026-03-01T08:05:09.5Z"; }, false},
        {"an offset zone", [](auto& r) { r.recordedAt = "2026-03-01T10:05:09+02:00"; }, true},
        {"no seconds", [](auto& r) { r.recordedAt = "2026-03-01T08:05Z"; }, false},
        {"date alone", [](auto& r) { r.recordedAt = "2026-03-01"; }, false},
        {"node and source unchecked", [](auto& r) { r.nodeName = r.source = ""; }, true},
    };
    for (const auto& c : cases) {
        UsageReportRetryState report = validReport();
        c.change(report);
        EXPECT_EQ(report.isValid(), c.valid) << c.name;
    }
}

TEST(UsageReportRetryStateTest, RequestBodySendsTheTrimmedNonceOnly) {
    UsageReportRetryState report = validReport();
    report.nonce = "  abc\n";
    const boost::json::object body = report.requestBody();
    // Seven fields plus the nonce. The exact count shows that the runtime epoch and the reported
    // totals, which are stored, are not sent.
    EXPECT_EQ(body.size(), 8u);
    EXPECT_EQ(body.at("nonce"), "abc");
    EXPECT_EQ(body.at("node_name"), "Tokyo 1");
    EXPECT_EQ(body.at("source"), "client-macos");
    EXPECT_EQ(body.at("device_id"), "DEV-1");
    EXPECT_EQ(body.at("upload_bytes"), 100);
    EXPECT_EQ(body.at("download_bytes"), 200);
    EXPECT_EQ(body.at("total_bytes"), 300);
    EXPECT_EQ(body.at("recorded_at"), "2026-03-01T08:05:09Z");
    // A missing nonce and a blank one both leave the key out, instead of sending null or an empty
    // string.
    for (const std::optional<std::string>& nonce :
         {std::optional<std::string>(), std::optional<std::string>(" \t")}) {
        report.nonce = nonce;
        const boost::json::object plain = report.requestBody();
        EXPECT_EQ(plain.size(), 7u);
        EXPECT_FALSE(plain.contains("nonce"));
    }
}

TEST(UsageReportRetryStateTest, StoredFormRoundTripsAndBadBytesAreInvalid) {
    for (const std::optional<std::string>& nonce :
         {std::optional<std::string>("N-1"), std::optional<std::string>()}) {
        UsageReportRetryState report = validReport();
        report.nonce = nonce;
        // The fraction checks that the counters survive the trip through text without rounding.
        report.reportedUploadTotal = 1100.5;
        const std::string stored = report.storedData();
        EXPECT_EQ(stored.find("\"nonce\"") != std::string::npos, nonce.has_value());
        auto decoded = UsageReportRetryState::decodeStoredData(stored);
        ASSERT_TRUE(decoded);
        EXPECT_EQ(*decoded, report);
    }
    auto legacy = UsageReportRetryState::decodeStoredData(legacyFixture);
    ASSERT_TRUE(legacy);
    EXPECT_FALSE(legacy->nonce);
    EXPECT_EQ(legacy->totalBytes, 300);

    // from must occur in the fixture: otherwise find returns npos and replace throws. Replacing
    // "{" hits the first brace, so it inserts keys at the front.
    const auto replaced = [](std::string_view from, std::string_view to) {
        std::string bytes = legacyFixture;
        bytes.replace(bytes.find(from), from.size(), to);
        return bytes;
    };
    // Values are not coerced: a number as text or a count of 100.5 is refused. A body that parses
    // is then held to the validity rules, so a total of 301 for a sum of 300 fails. The unknown
    // key x would be ignored like extra, which leaves its six nested arrays as the reason to
    // refuse it.
    const struct {
        const char* name;
        std::string bytes;
        bool valid;
    } cases[] = {
        {"unknown keys and a null nonce", replaced("{", R"({"extra":[1],"nonce":null,)"), true},
        {"a required key missing", replaced(R"("nodeName":"Tokyo 1",)", ""), false},
        {"not JSON", "{", false},
        {"an array", "[]", false},
        {"empty", "", false},
        {"a count as text", replaced(R"("uploadBytes":100)", R"("uploadBytes":"100")"), false},
        {"a count as a fraction", replaced(R"("uploadBytes":100)", R"("uploadBytes":100.5)"),
         false},
        {"a total as text",
         replaced(R"("reportedUploadTotal":1100)", R"("reportedUploadTotal":"1100")"), false},
        {"a nonce that is a number", replaced("{", R"({"nonce":5,)"), false},
        {"valid JSON, invalid report", replaced(R"("totalBytes":300)", R"("totalBytes":301)"),
         false},
        {"fractional seconds", replaced("09Z", "09.000Z"), false},
        {"nested past the limit",
         replaced(R"("nodeName":"Tokyo 1")", R"("nodeName":"Tokyo 1","x":[[[[[[1]]]]]])"), false},
    };
    for (const auto& c : cases) {
        auto decoded = UsageReportRetryState::decodeStoredData(c.bytes);
        EXPECT_EQ(decoded.ok(), c.valid) << c.name;
        if (!decoded.ok()) {
            EXPECT_TRUE(
                isReportError(decoded.error(), UsageReportRetryStorageError::invalidPendingReport))
                << c.name;
        }
    }
    // Keys in any order read alike.
    auto reordered = UsageReportRetryState::decodeStoredData(
        replaced(R"("nodeName":"Tokyo 1",)", "").replace(1, 0, R"("nodeName":"Tokyo 1",)"));
    EXPECT_TRUE(reordered);
}

TEST(UsageReportRetryStateTest, LegacyRetryTokenCoversTheExactStoredBytes) {
    auto legacy = UsageReportRetryState::decodeStoredData(legacyFixture);
    ASSERT_TRUE(legacy);
    UsageReportSessionScope scope;
    scope.normalizedAPIOrigin = "https://api.example.com";
    scope.userID = 42;
    scope.deviceID = "DEV-1";
    const std::string identity = usageReportScopeIdentity(scope);
    // The parts are joined with NUL: 23 + 1 + 2 + 1 + 5 = 32 bytes, a length passed explicitly
    // because the literal holds NULs. The split before 42 matters, as \0 followed directly by 42
    // would be read as the octal escape \042.
    EXPECT_EQ(identity, std::string("https://api.example.com\0"
                                    "42\0"
                                    "DEV-1",
                                    32));
    const std::optional<std::string> token = legacy->legacyRetryToken(legacyFixture, identity);
    ASSERT_TRUE(token);
    // A 13-character prefix and 64 hex digits make the 77 checked below. The text is fixed because
    // a changed derivation would give the same stored report another token.
    EXPECT_EQ(*token,
              "legacy-macos:021a68e97e87f0266d209330954160f012c7de08373d3c9f9c85edbf629b61a1");
    EXPECT_EQ(token->size(), 77u);
    EXPECT_EQ(legacy->legacyRetryToken(legacyFixture, identity), token);
    // The added space leaves the JSON meaning alone but changes the token, so code that moves a
    // stored report must keep its bytes exactly.
    EXPECT_NE(legacy->legacyRetryToken(legacyFixture + " ", identity), token);

    // Empty bytes or a blank identity give no token. A real nonce also rules it out, while a blank
    // one counts as none.
    EXPECT_FALSE(legacy->legacyRetryToken("", identity));
    EXPECT_FALSE(legacy->legacyRetryToken(legacyFixture, " \n"));
    UsageReportRetryState nonced = *legacy;
    nonced.nonce = "N";
    EXPECT_FALSE(nonced.legacyRetryToken(legacyFixture, identity));
    nonced.nonce = " ";
    EXPECT_TRUE(nonced.legacyRetryToken(legacyFixture, identity));
}

TEST(UsageReportRetryStateTest, AcknowledgedBaselinesBelongToTheReportsEpoch) {
    const UsageReportRetryState report = validReport();
    EXPECT_EQ(report.acknowledgedBaselines("E1"), (std::pair<double, double>{1100, 2200}));
    // Another epoch gets zeros, so a later make against them counts that epoch's counters in full.
    EXPECT_EQ(report.acknowledgedBaselines("E2"), (std::pair<double, double>{0, 0}));
}

TEST(UsageReportRetryStateTest, LoadPersistAndClearThroughTheStorage) {
    MemoryStorage storage;
    auto empty = UsageReportRetryState::load(storage, "k");
    ASSERT_TRUE(empty);
    EXPECT_FALSE(*empty);

    const UsageReportRetryState report = validReport();
    ASSERT_TRUE(report.persist(storage, "k"));
    EXPECT_EQ(storage.values.at("k"), report.storedData());
    auto loaded = UsageReportRetryState::load(storage, "k");
    ASSERT_TRUE(loaded);
    EXPECT_EQ(*loaded, std::optional<UsageReportRetryState>(report));

    UsageReportRetryState invalid = report;
    invalid.totalBytes = 0;
    // The total of 0 no longer matches 100 + 200, and persist checks validity before it stores, so
    // no entry appears under the key.
    Status refused = invalid.persist(storage, "other");
    ASSERT_FALSE(refused);
    EXPECT_TRUE(isReportError(refused.error(), UsageReportRetryStorageError::invalidPendingReport));
    EXPECT_FALSE(storage.values.contains("other"));

    // Undecodable bytes stay where they are.
    storage.values["bad"] = "{";
    auto bad = UsageReportRetryState::load(storage, "bad");
    ASSERT_FALSE(bad);
    EXPECT_TRUE(isReportError(bad.error(), UsageReportRetryStorageError::invalidPendingReport));
    EXPECT_EQ(storage.values.at("bad"), "{");

    // A storage error comes through unchanged, so it can be told from a report that does not
    // decode.
    storage.failReads = posixError(EACCES);
    auto failed = UsageReportRetryState::load(storage, "k");
    ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.error().is(posixErrorDomain, EACCES));
    storage.failReads.reset();

    ASSERT_TRUE(UsageReportRetryState::clear(storage, "k"));
    ASSERT_TRUE(UsageReportRetryState::clear(storage, "k"));
    EXPECT_FALSE(storage.values.contains("k"));
}

TEST(UsageReportRetryStateTest, SettingsStoreKeepsTheBytesAsBase64Text) {
    SettingsStore defaults;
    UserDefaultsUsageReportRetryStorage storage(defaults);
    ASSERT_TRUE(UsageReportRetryState::migrateLegacy(storage, "L", "S"));
    EXPECT_TRUE(defaults.snapshot().empty());

    // The two leading bytes, a NUL and one that is not valid UTF-8, show why the value is kept as
    // base64: it carries arbitrary bytes through a JSON string unchanged.
    const std::string bytes = std::string("\0\xFF", 2) + legacyFixture;
    ASSERT_TRUE(storage.set(bytes, "k"));
    EXPECT_EQ(defaults.string("k"), base64::encode(bytes));
    EXPECT_EQ(*storage.data("k"), std::optional<std::string>(bytes));
    // What is not base64 text was not written by this store and reads as nothing.
    for (boost::json::value other : {boost::json::value("not base64!"), boost::json::value(5)}) {
        defaults.set("k", other);
        EXPECT_EQ(*storage.data("k"), std::nullopt);
    }
    ASSERT_TRUE(storage.removeObject("k"));
    EXPECT_FALSE(defaults.contains("k"));

    // Reports kept there by an earlier version move to the scoped key unchanged.
    defaults.set("L", boost::json::value(base64::encode(legacyFixture)));
    auto migrated = UsageReportRetryState::migrateLegacy(storage, "L", "S");
    ASSERT_TRUE(migrated);
    ASSERT_TRUE(*migrated);
    // Unchanged bytes matter because the retry token is derived from them.
    EXPECT_EQ(*storage.data("S"), std::optional<std::string>(legacyFixture));
    EXPECT_FALSE(defaults.contains("L"));
}

TEST(UsageReportRetryStateTest, MigrateLegacy) {
    const std::string scopedBytes = validReport().storedData();
    // Together the rows fix the order: copy, read back, compare, then remove. A failed comparison
    // therefore keeps the legacy entry, and bad bytes under either key stop the move with both
    // entries as they were. If the removal fails, the migration still succeeds with both copies in
    // place; a later run meets equal bytes under both keys and can remove the legacy one. Where
    // the two keys hold different bytes, neither entry is changed.
    const struct {
        const char* name;
        std::string legacyKey, scopedKey;
        std::optional<std::string> legacy, scoped;
        bool corruptWrites;
        bool removalFails;
        // What is expected.
        bool ok;
        std::optional<std::int64_t> reportTotal;
        std::optional<std::string> legacyAfter, scopedAfter;
    } cases[] = {
        {"no legacy key", "", "S", legacyFixture, std::nullopt, false, false, true, std::nullopt,
         legacyFixture, std::nullopt},
        {"equal keys", "S", "S", legacyFixture, std::nullopt, false, false, true, std::nullopt,
         legacyFixture, std::nullopt},
        {"nothing anywhere", "L", "S", std::nullopt, std::nullopt, false, false, true, std::nullopt,
         std::nullopt, std::nullopt},
        {"equal bytes under both", "L", "S", scopedBytes, scopedBytes, false, false, true, 300,
         std::nullopt, scopedBytes},
        {"different bytes: legacy kept", "L", "S", legacyFixture, scopedBytes, false, false, true,
         300, legacyFixture, scopedBytes},
        {"only legacy: moved unchanged", "L", "S", legacyFixture, std::nullopt, false, false, true,
         300, std::nullopt, legacyFixture},
        {"moved, removal fails", "L", "S", legacyFixture, std::nullopt, false, true, true, 300,
         legacyFixture, legacyFixture},
        {"copy reads back otherwise", "L", "S", legacyFixture, std::nullopt, true, false, false,
         std::nullopt, legacyFixture, legacyFixture + " "},
        {"bad legacy bytes", "L", "S", std::string("{"), std::nullopt, false, false, false,
         std::nullopt, std::string("{"), std::nullopt},
        {"bad scoped bytes", "L", "S", legacyFixture, std::string("[]"), false, false, false,
         std::nullopt, legacyFixture, std::string("[]")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        MemoryStorage storage;
        // Seeding the map directly goes round set, so corruptWrites alters what the migration
        // writes and not the starting bytes.
        if (c.legacy) storage.values[c.legacyKey] = *c.legacy;
        if (c.scoped) storage.values[c.scopedKey] = *c.scoped;
        storage.corruptWrites = c.corruptWrites;
        if (c.removalFails) storage.failRemoves = posixError(EIO);
        auto migrated = UsageReportRetryState::migrateLegacy(storage, c.legacyKey, c.scopedKey);
        ASSERT_EQ(migrated.ok(), c.ok);
        if (migrated) {
            ASSERT_EQ(migrated->has_value(), c.reportTotal.has_value());
            if (*migrated) {
                EXPECT_EQ((*migrated)->totalBytes, *c.reportTotal);
            }
        }
        // With equal keys one entry serves as both, so the two separate after-values could not
        // hold at once.
        if (c.legacyKey.empty() || c.legacyKey == c.scopedKey) continue;
        const auto valueOf = [&](const std::string& key) {
            auto found = storage.values.find(key);
            return found == storage.values.end() ? std::optional<std::string>()
                                                 : std::optional<std::string>(found->second);
        };
        EXPECT_EQ(valueOf(c.legacyKey), c.legacyAfter);
        EXPECT_EQ(valueOf(c.scopedKey), c.scopedAfter);
    }

    // The legacy bytes are valid and the altered copy would decode too, so this must end in the
    // verification error and not in invalidPendingReport.
    MemoryStorage verification;
    verification.values["L"] = legacyFixture;
    verification.corruptWrites = true;
    auto failed = UsageReportRetryState::migrateLegacy(verification, "L", "S");
    ASSERT_FALSE(failed);
    EXPECT_TRUE(
        isReportError(failed.error(), UsageReportRetryStorageError::migrationVerificationFailed));

    MemoryStorage unwritable;
    unwritable.values["L"] = legacyFixture;
    unwritable.failWrites = posixError(ENOSPC);
    // The write fails before anything is removed, so the legacy report survives a full disk.
    auto full = UsageReportRetryState::migrateLegacy(unwritable, "L", "S");
    ASSERT_FALSE(full);
    EXPECT_TRUE(full.error().is(posixErrorDomain, ENOSPC));
    EXPECT_EQ(unwritable.values.at("L"), legacyFixture);
}

TEST(UsageReportRetryStateTest, OutboxKeysEncodeEverythingButLettersMarksAndNumbers) {
    // Letters beyond ASCII, combining marks and digits such as ٣ stay; other characters become one
    // escape per UTF-8 byte, so the emoji gives four. A byte that is not valid UTF-8 is escaped
    // alone, \xFF as %FF. Dots, hyphens, underscores and tildes are escaped too, unlike in
    // ordinary URL encoding, so an encoded origin adds no dots to the dot-separated key.
    const struct {
        const char* origin;
        const char* encoded;
    } cases[] = {
        {"https://api.example.com", "https%3A%2F%2Fapi%2Eexample%2Ecom"},
        {"https://bücher.example:8443", "https%3A%2F%2Fbücher%2Eexample%3A8443"},
        {"https://пример.рф", "https%3A%2F%2Fпример%2Eрф"},
        {"http://e\u0301x", "http%3A%2F%2Fe\u0301x"},
        {"https://a_b-c~d", "https%3A%2F%2Fa%5Fb%2Dc%7Ed"},
        {"https://\U0001F600.example", "https%3A%2F%2F%F0%9F%98%80%2Eexample"},
        {"x y\xFF", "x%20y%FF"},
        {"٣", "٣"},
        {"", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(encodedUsageReportOrigin(c.origin), c.encoded) << c.origin;
    }

    UsageReportSessionScope scope;
    scope.apiBase = "HTTPS://Bücher.Example/api/v1/";
    scope.normalizedAPIOrigin = "https://bücher.example";
    scope.userID = 42;
    scope.normalizedAccount = "user@example.com";
    // The key takes the encoded normalizedAPIOrigin and the user number; apiBase, though spelled
    // differently, does not show in it.
    EXPECT_EQ(usageReportRetryStorageKey(scope),
              "tavrin.usage_report.pending.v2.https%3A%2F%2Fbücher%2Eexample.42");
    EXPECT_EQ(usageReportStorageKey("https://api.example.com/path", "42"),
              "tavrin.usage_report.pending.v2.https%3A%2F%2Fapi%2Eexample%2Ecom.42");
    // The legacy key holds the account as it stands, with @ and the dot unescaped.
    EXPECT_EQ(legacyUsageReportRetryStorageKey(scope),
              "tavrin.usage_report.pending.v1.user@example.com");

    // Without an account there is no legacy key, and migration is skipped.
    scope.normalizedAccount.clear();
    EXPECT_EQ(legacyUsageReportRetryStorageKey(scope), "");
    MemoryStorage storage;
    // A report under the empty key shows that migration skips such a key and does not look it up:
    // the entry stays and no report is returned.
    storage.values[""] = legacyFixture;
    auto migrated = UsageReportRetryState::migrateLegacy(
        storage, legacyUsageReportRetryStorageKey(scope), usageReportRetryStorageKey(scope));
    ASSERT_TRUE(migrated);
    EXPECT_FALSE(*migrated);
    EXPECT_EQ(storage.values.size(), 1u);
}

}  // namespace
}  // namespace tavrin
