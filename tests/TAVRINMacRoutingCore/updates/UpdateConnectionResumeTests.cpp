/*
 * Tests the record that lets a connection be resumed after an update: when the version counts as
 * changed, when a record matches the current account and API base, and how it is stored. The first
 * two are plain comparisons run from tables. The last saves to a settings store and loads back,
 * then overwrites the same preference with bad values, each of which must load as no record.
 */
#include "TAVRINMacRoutingCore/updates/UpdateConnectionResume.hpp"

#include "TAVRINMacRoutingCore/common/Base64.hpp"
#include "TAVRINMacRoutingCore/settings/SettingsStore.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace tavrin {
namespace {

TEST(UpdateConnectionResumeVersion, ChangesOnlyAgainstAKnownEarlierVersionOrBuild) {
    using Text = std::optional<std::string>;
    struct Case {
        Text version;
        Text build;
        bool changed;
    };
    // The running version is 1.2.3 build 42. A missing or empty earlier version gives no change
    // even when the build differs, as "" with 41 shows. A missing or empty build leaves the
    // version alone to decide.
    const Case cases[] = {
        {std::nullopt, std::nullopt, false},  // first launch
        {"", "41", false},
        {"1.2.0", std::nullopt, true},
        {"1.2.3", std::nullopt, false},
        {"1.2.3", "", false},
        {"1.2.3", "42", false},
        {"1.2.3", "41", true},
        {"1.2.3 ", "42", true},  // compared exactly
    };
    for (const auto& c : cases) {
        EXPECT_EQ(UpdateConnectionResume::versionChanged(c.version, c.build, "1.2.3", "42"),
                  c.changed)
            << c.version.value_or("<none>") << "/" << c.build.value_or("<none>");
    }
}

TEST(UpdateConnectionResumeMatch, TheAccountIsComparedFoldedTheBaseExactly) {
    const std::string base = "https://api.tavrin.test/api/v1";
    const UpdateConnectionResume record{"n1", "rule", "automatic", "a@b.test", base};
    struct Case {
        UpdateConnectionResume record;
        std::string email;
        std::string apiBase;
        bool matches;
    };
    const Case cases[] = {
        {record, "a@b.test", base, true},
        {record, "  A@B.Test\n", base, true},
        {record, "c@b.test", base, false},
        {record, "a@b.test", base + "/", false},
        {record, "a@b.test", "https://API.tavrin.test/api/v1", false},
        {{"", "rule", "automatic", "a@b.test", base}, "a@b.test", base, false},
        // The stored account is not folded again: it was written folded.
        {{"n1", "rule", "automatic", "A@b.test", base}, "a@b.test", base, false},
        {{"n1", "rule", "automatic", "", base}, "", base, true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.record.matches(c.email, c.apiBase), c.matches)
            << c.record.account << " vs " << c.email << " on " << c.apiBase;
    }
}

TEST(UpdateConnectionResumeCoding, RoundTripsThroughTheStoreAndRefusesOtherShapes) {
    SettingsStore store;
    const UpdateConnectionResume record{"n1", "global", "game", "a@b.test", "https://x.test"};
    record.save(store);
    EXPECT_EQ(UpdateConnectionResume::load(store), record);

    // All five keys must be present and hold texts: the last three entries lack apiBase, have a
    // number for nodeID and a null scene.
    const std::string refused[] = {
        "",
        "[]",
        "{}",
        "not json",
        R"({"nodeID":"n1","mode":"rule","scene":"automatic","account":"a"})",
        R"({"nodeID":1,"mode":"rule","scene":"automatic","account":"a","apiBase":"b"})",
        R"({"nodeID":"n1","mode":"rule","scene":null,"account":"a","apiBase":"b"})",
    };
    for (const auto& json : refused) {
        EXPECT_EQ(UpdateConnectionResume::decoded(json), std::nullopt) << json;
        // Wrapped in base64, the form load expects, so that it is the JSON inside that gets
        // refused.
        store.set(UpdateConnectionResume::preferenceKey, boost::json::value(base64::encode(json)));
        EXPECT_EQ(UpdateConnectionResume::load(store), std::nullopt) << json;
    }
    // Extra keys are ignored.
    EXPECT_EQ(UpdateConnectionResume::decoded(
                  R"({"nodeID":"n","mode":"m","scene":"s","account":"a","apiBase":"b","x":1})"),
              (UpdateConnectionResume{"n", "m", "s", "a", "b"}));
    store.set(UpdateConnectionResume::preferenceKey, boost::json::value("%%% not base64"));
    EXPECT_EQ(UpdateConnectionResume::load(store), std::nullopt);
    // A preference that is not text at all also reads as no record.
    store.set(UpdateConnectionResume::preferenceKey, boost::json::value(7));
    EXPECT_EQ(UpdateConnectionResume::load(store), std::nullopt);
}

}  // namespace
}  // namespace tavrin
