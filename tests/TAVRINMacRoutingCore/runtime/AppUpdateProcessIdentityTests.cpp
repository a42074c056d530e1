/*
 * Covers two pieces of the update flow: the stored form of a process identity, and the decision
 * whether the app may quit after its clean-up. The first is written to JSON and read back, then
 * fed altered documents; the second is checked against a full table of outcomes.
 */
#include "TAVRINMacRoutingCore/runtime/AppUpdateProcessIdentity.hpp"
#include "TAVRINMacRoutingCore/runtime/UpdateTerminationPolicy.hpp"

#include <boost/json/parse.hpp>

#include <gtest/gtest.h>

namespace tavrin {
namespace {

TEST(AppUpdateProcessIdentityForm, RoundTripsEveryFieldAndRefusesIncompleteDocuments) {
    // The start seconds exceed 32 bits, so a narrowed field would not survive the round trip, and
    // 999999 is the largest microsecond part of a second.
    const AppUpdateProcessIdentity identity{4242, "/opt/TAVRIN/bin/TAVRINMac", 5000000000u, 999999,
                                            "6f1c2d4e-8a1b-4c3d-9e5f-0a1b2c3d4e5f"};
    EXPECT_EQ(AppUpdateProcessIdentity::fromJSON(identity.toJSON()), identity);
    // A form stored before the boot id was kept still loads, with none.
    auto older = AppUpdateProcessIdentity::fromJSON(
        boost::json::parse(
            R"({"processID":7,"executablePath":"/x","startSeconds":2,"startMicroseconds":1})")
            .as_object());
    ASSERT_TRUE(older);
    EXPECT_EQ(*older, (AppUpdateProcessIdentity{7, "/x", 2, 1, ""}));
    // A missing boot id is accepted, but one of the wrong type is not. 2147483648 is one above the
    // largest signed 32-bit value, and must be refused rather than wrapped to a negative id.
    const char* refused[] = {
        R"({"processID":1,"executablePath":"/x","startSeconds":2,"startMicroseconds":1,"bootID":5})",
        R"({"processID":1,"executablePath":"/x","startSeconds":2})",
        R"({"processID":1,"executablePath":"/x","startSeconds":2,"startMicroseconds":-1})",
        R"({"processID":2147483648,"executablePath":"/x","startSeconds":2,"startMicroseconds":1})",
        R"({"processID":1,"executablePath":7,"startSeconds":2,"startMicroseconds":1})",
        R"({"processID":1.5,"executablePath":"/x","startSeconds":2,"startMicroseconds":1})",
        R"({"processID":"1","executablePath":"/x","startSeconds":2,"startMicroseconds":1})",
    };
    for (const char* text : refused)
        EXPECT_FALSE(AppUpdateProcessIdentity::fromJSON(boost::json::parse(text).as_object()))
            << text;
    // Boost.JSON stores an integer above the signed 64-bit range as unsigned and smaller ones as
    // signed, so the reader has to handle both kinds. The negative process id is accepted here
    // too.
    auto unsignedMax = AppUpdateProcessIdentity::fromJSON(
        boost::json::parse(
            R"({"processID":-3,"executablePath":"/x","startSeconds":18446744073709551615,"startMicroseconds":0})")
            .as_object());
    ASSERT_TRUE(unsignedMax);
    EXPECT_EQ(unsignedMax->startSeconds, 18446744073709551615u);
}

TEST(UpdateTerminationPolicyTable, OnlyAFailedCleanupWithoutAnUpdateRestartKeepsTheApp) {
    using Outcome = ApplicationTerminationCleanupOutcome;
    struct Case {
        Outcome outcome;
        bool updateRestart;
        bool terminate;
    };
    // A timeout lets the app go even without an update restart; a reported failure does not.
    const Case cases[] = {
        {Outcome::succeeded, false, true}, {Outcome::succeeded, true, true},
        {Outcome::failed, false, false},   {Outcome::failed, true, true},
        {Outcome::timedOut, false, true},  {Outcome::timedOut, true, true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(UpdateTerminationPolicy::shouldTerminate(c.outcome, c.updateRestart), c.terminate)
            << static_cast<int>(c.outcome) << c.updateRestart;
    // The overload taking a bool treats false like the failed row, not like the timed-out one.
    EXPECT_FALSE(UpdateTerminationPolicy::shouldTerminate(false, false));
    EXPECT_TRUE(UpdateTerminationPolicy::shouldTerminate(false, true));
    EXPECT_TRUE(UpdateTerminationPolicy::shouldTerminate(true, false));
}

}  // namespace
}  // namespace tavrin
