/*
 * Feeds JSON texts to the release update reader and checks the level, fields and errors that come
 * out. The reading tests go through read(), which has payload() parse the text into an object and
 * hands that to fromPayload. The stored form is tested through encoded and decoded instead, and
 * the last test only builds a request path. The reading tables stop at the first case whose
 * success or failure is not the expected one, because the next check needs the error or the
 * fields.
 */
#include "TAVRINMacRoutingCore/updates/ReleaseUpdateDecision.hpp"

#include "TAVRINMacRoutingCore/json/JSONParse.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tavrin {
namespace {

// Text that does not parse to an object records a failure but still returns an empty object, since
// gtest's ASSERT macros cannot be used in a function that returns a value. The test then goes on
// with a payload that has no flag.
boost::json::object payload(std::string_view json) {
    auto parsed = json::parseJSON(json, 16);
    EXPECT_TRUE(parsed && parsed->is_object()) << json;
    return parsed && parsed->is_object() ? parsed->get_object() : boost::json::object{};
}

Result<ReleaseUpdateDecision> read(std::string_view json) {
    return ReleaseUpdateDecision::fromPayload(payload(json));
}

// A data member that is present must be an object: a text or null refuses the payload even with a
// good hasUpdate beside it. An empty data object hides the outer flag, so that case reports
// missingUpdateFlag, and a null hasUpdate hides has_update in the same way.
TEST(ReleaseUpdateDecisionReading, FailsOnlyForABadEnvelopeOrNoUsableFlag) {
    struct Case {
        std::string json;
        ReleaseUpdateDecisionError error;
    };
    const Case cases[] = {
        {R"({"data":"x","hasUpdate":true})", ReleaseUpdateDecisionError::invalidPayload},
        {R"({"data":null,"hasUpdate":true})", ReleaseUpdateDecisionError::invalidPayload},
        {R"({"data":{},"hasUpdate":true})", ReleaseUpdateDecisionError::missingUpdateFlag},
        {R"({"hasUpdate":null,"has_update":true})", ReleaseUpdateDecisionError::missingUpdateFlag},
        {R"({"hasUpdate":"on"})", ReleaseUpdateDecisionError::missingUpdateFlag},
        {R"({"hasUpdate":[true]})", ReleaseUpdateDecisionError::missingUpdateFlag},
        {R"({})", ReleaseUpdateDecisionError::missingUpdateFlag},
    };
    for (const auto& c : cases) {
        const auto decision = read(c.json);
        ASSERT_FALSE(decision) << c.json;
        // The domain is compared along with the code, as the number alone would not tell whose
        // error it is.
        EXPECT_TRUE(decision.error().is(releaseUpdateDecisionErrorDomain,
                                        static_cast<std::int64_t>(c.error)))
            << c.json << ": " << decision.error().localizedDescription;
    }
    EXPECT_EQ(read(R"({})").error().localizedDescription,
              "Release update response is missing hasUpdate/has_update");
}

// The flag alone chooses between none and recommended; a forcing key or the level text "required"
// lifts the result to required even when hasUpdate is false. "on" does not count as true, so
// forceUpdate "on" alone stays recommended, and in the case with both keys it is force_exit "true"
// that forces. A null updateLevel hides update_level, which leaves the flag to decide.
TEST(ReleaseUpdateDecisionReading, LevelComesFromTheFlagTheForcingKeysAndTheLevelText) {
    struct Case {
        std::string json;
        ReleaseUpdateLevel level;
    };
    const Case cases[] = {
        {R"({"hasUpdate":" Yes "})", ReleaseUpdateLevel::recommended},
        {R"({"has_update":0})", ReleaseUpdateLevel::none},
        {R"({"hasUpdate":"no"})", ReleaseUpdateLevel::none},
        {R"({"data":{"hasUpdate":1}})", ReleaseUpdateLevel::recommended},
        {R"({"hasUpdate":false,"mandatory":1})", ReleaseUpdateLevel::required},
        {R"({"hasUpdate":true,"forceUpdate":"on","force_exit":"true"})",
         ReleaseUpdateLevel::required},
        {R"({"hasUpdate":true,"forceUpdate":"on"})", ReleaseUpdateLevel::recommended},
        {R"({"hasUpdate":true,"forceUpdate":false,"updateLevel":"ReCommended"})",
         ReleaseUpdateLevel::recommended},
        {R"({"hasUpdate":true,"updateLevel":"  REQUIRED "})", ReleaseUpdateLevel::required},
        {R"({"hasUpdate":false,"update_level":"required"})", ReleaseUpdateLevel::required},
        {R"({"hasUpdate":true,"updateLevel":null,"update_level":"required"})",
         ReleaseUpdateLevel::recommended},
    };
    for (const auto& c : cases) {
        const auto decision = read(c.json);
        ASSERT_TRUE(decision) << c.json;
        EXPECT_EQ(decision->level, c.level) << c.json;
    }
}

TEST(ReleaseUpdateDecisionReading, ReadsFieldsByTheFirstPresentKey) {
    // Here the fields sit inside data, and latest_version is taken before version "9".
    const auto decision = read(R"({"data":{
        "hasUpdate":true,
        "latest_version":" 2.1.0 ","version":"9",
        "buildNumber":210,
        "releaseNotes":["First"," ","Third "],
        "message":"Please update",
        "url":"https://release.tavrin.test/p.zip",
        "checksum":"ABCDEF",
        "size":"12345"}})");
    ASSERT_TRUE(decision);
    EXPECT_EQ(decision->targetVersion, "2.1.0");
    // A numeric build is turned into text.
    EXPECT_EQ(decision->targetBuild, "210");
    // Each note is trimmed, blank ones are dropped and the rest are joined by line breaks, so
    // three entries give two lines.
    EXPECT_EQ(decision->releaseNotes, "First\nThird");
    EXPECT_EQ(decision->failureReason, "Please update");
    EXPECT_EQ(decision->downloadURL, "https://release.tavrin.test/p.zip");
    // The checksum is folded to lower case.
    EXPECT_EQ(decision->sha256, "abcdef");
    EXPECT_EQ(decision->fileSize, 12345);
    EXPECT_TRUE(decision->hasUpdate());
    EXPECT_FALSE(decision->isRequired());

    // A key that is present but unusable still ends the search: the null latestVersion hides
    // version "9", and the object in downloadUrl hides url. The field stays empty and the decision
    // itself still succeeds.
    const auto shadowed = read(R"({"hasUpdate":true,"latestVersion":null,"version":"9",
        "notes":{"a":1},"downloadUrl":{"x":1},"url":"https://r.test/p.zip"})");
    ASSERT_TRUE(shadowed);
    EXPECT_EQ(shadowed->targetVersion, "");
    EXPECT_EQ(shadowed->releaseNotes, "");
    EXPECT_EQ(shadowed->downloadURL, "");
    // One entry that is not text empties the whole list: ["a",1] gives no notes, not "a".
    const auto mixedNotes = read(R"({"hasUpdate":true,"changelog":["a",1]})");
    ASSERT_TRUE(mixedNotes);
    EXPECT_EQ(mixedNotes->releaseNotes, "");
}

TEST(ReleaseUpdateDecisionReading, SizesOutOfRangeOrMalformedReadAsZero) {
    struct Case {
        // Raw JSON pasted after the fileSize key, so entries with inner quotes are JSON texts and
        // the others are numbers, null, an array or a boolean.
        std::string size;
        std::int64_t expected;
    };
    // Numbers drop their fraction toward zero, so -3.5 gives -3. Texts must be whole decimal
    // integers with at most one sign, so "1e3" gives 0. 9223372036854775807 is the largest 64-bit
    // signed value; one more gives 0 and is neither wrapped nor clamped.
    const Case cases[] = {
        {"1048576", 1048576},
        {"1048576.9", 1048576},
        {"-3.5", -3},
        {R"("4096")", 4096},
        {R"("+4096")", 4096},
        {R"("-12")", -12},
        {R"("1e3")", 0},
        {R"(" 12 ")", 12},  // texts are trimmed first
        {R"("12a")", 0},
        {R"("")", 0},
        {R"("+-1")", 0},
        {R"("9223372036854775807")", 9223372036854775807},
        {R"("9223372036854775808")", 0},
        {"18446744073709551615", 0},
        {"1e300", 0},
        {"1e400", 0},  // the parser makes it infinite
        {"null", 0},
        {"[1]", 0},
        {"true", 1},
    };
    for (const auto& c : cases) {
        const auto decision = read(R"({"hasUpdate":true,"fileSize":)" + c.size + "}");
        // A bad size must not cost the user the update: the decision still succeeds.
        ASSERT_TRUE(decision) << c.size;
        EXPECT_EQ(decision->fileSize, c.expected) << c.size;
    }
}

TEST(ReleaseUpdateDecisionStoredForm, RoundTripsAllEightKeysAndRefusesOthers) {
    // The notes hold a line break, which JSON must escape, and the size is one above the largest
    // 32-bit signed value, so a narrower integer on the way would show.
    const ReleaseUpdateDecision decision{ReleaseUpdateLevel::required,
                                         "2.0.0",
                                         "200",
                                         "line 1\nline 2",
                                         "old",
                                         "https://release.tavrin.test/p.zip",
                                         std::string(64, 'a'),
                                         2147483648};
    EXPECT_EQ(ReleaseUpdateDecision::decoded(decision.encoded()), decision);
    EXPECT_EQ(ReleaseUpdateDecision::decoded(ReleaseUpdateDecision{}.encoded()),
              ReleaseUpdateDecision{});

    // The four texts after the first have all eight keys and one bad value each: an unknown level,
    // a size as text, a fractional size, a number for downloadURL. Decoding is stricter than
    // reading a response, which takes "4096" as a size.
    const std::string invalid[] = {
        // the earlier five-key form
        R"({"level":"none","targetVersion":"","targetBuild":"","releaseNotes":"","failureReason":""})",
        R"({"level":"urgent","targetVersion":"","targetBuild":"","releaseNotes":"","failureReason":"","downloadURL":"","sha256":"","fileSize":0})",
        R"({"level":"none","targetVersion":"","targetBuild":"","releaseNotes":"","failureReason":"","downloadURL":"","sha256":"","fileSize":"0"})",
        R"({"level":"none","targetVersion":"","targetBuild":"","releaseNotes":"","failureReason":"","downloadURL":"","sha256":"","fileSize":1.5})",
        R"({"level":"none","targetVersion":"","targetBuild":"","releaseNotes":"","failureReason":"","downloadURL":1,"sha256":"","fileSize":0})",
        "[]",
        "",
    };
    for (const auto& json : invalid) EXPECT_FALSE(ReleaseUpdateDecision::decoded(json)) << json;
}

TEST(ReleaseUpdateRequestPath, TrimsAndEncodesEveryValue) {
    EXPECT_EQ(ReleaseUpdateRequest::path(" linux ", "x64", "1.2.3", "45", "dev-1", "Debian 12"),
              "/releases/check-update?app=tavrin&platform=linux&arch=x64&channel=stable"
              "&currentVersion=1.2.3&currentBuild=45&clientId=dev-1&osVersion=Debian%2012");
    // Reserved characters are escaped so that a value cannot end early or start another parameter.
    // The two UTF-8 bytes of é are escaped one by one, while the lone byte FF, which is not valid
    // UTF-8, leaves the value empty. Empty values keep their key.
    EXPECT_EQ(ReleaseUpdateRequest::path("a&b+c=d?e", "x64", "", "", "\xC3\xA9", "\xFF"),
              "/releases/check-update?app=tavrin&platform=a%26b%2Bc%3Dd%3Fe&arch=x64"
              "&channel=stable&currentVersion=&currentBuild=&clientId=%C3%A9&osVersion=");
    const std::string_view arch = ClientReleaseArchitecture::current();
    EXPECT_TRUE(arch == "x64" || arch == "arm64") << arch;
}

}  // namespace
}  // namespace tavrin
