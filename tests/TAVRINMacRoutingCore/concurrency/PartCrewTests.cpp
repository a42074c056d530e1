/*
 * Checks PartCrew::run, which calls a function once for each index below a part count, using up to
 * a given number of helpers. The tests count calls per index, throw from chosen indices and run
 * crews from eight threads at once, so a lost, repeated or misplaced part shows as a wrong count
 * or sum.
 */
#include "TAVRINMacRoutingCore/concurrency/PartCrew.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace tavrin::concurrency {
namespace {

TEST(PartCrew, EveryPartRunsOnceWhateverTheHelpers) {
    struct Case {
        std::size_t parts;
        std::size_t helpers;
    };
    // The rows include no parts, no helpers, and more helpers than parts.
    for (const Case c :
         {Case{0, 3}, Case{1, 3}, Case{2, 0}, Case{5, 1}, Case{64, 3}, Case{3, 16}}) {
        std::vector<std::atomic<int>> runs(c.parts);
        PartCrew::run(c.parts, c.helpers, [&](std::size_t i) { runs[i].fetch_add(1); });
        for (std::size_t i = 0; i < c.parts; ++i) {
            EXPECT_EQ(runs[i].load(), 1)
                << c.parts << " parts, " << c.helpers << " helpers, part " << i;
        }
    }
}

TEST(PartCrew, TheFirstFailureInThePartsOrderIsThrownAfterEveryPartIsDone) {
    std::atomic<int> finished{0};
    try {
        PartCrew::run(40, 3, [&](std::size_t i) {
            finished.fetch_add(1);
            // Part 30 may fail earlier in time, yet part 7 must win. Counting comes before the
            // throw, so failed parts are included in the 40.
            if (i == 7 || i == 30) throw std::runtime_error("part " + std::to_string(i));
        });
        FAIL() << "no failure thrown";
    } catch (const std::runtime_error& failure) {
        EXPECT_STREQ(failure.what(), "part 7");
    }
    EXPECT_EQ(finished.load(), 40);
}

TEST(PartCrew, CrewsFromManyThreadsAtOnceKeepTheirOwnParts) {
    std::vector<std::thread> callers;
    std::vector<long> sums(8, 0);
    for (std::size_t t = 0; t < sums.size(); ++t) {
        callers.emplace_back([&sums, t] {
            for (int round = 0; round < 20; ++round) {
                std::vector<long> parts(50, 0);
                PartCrew::run(parts.size(), 3,
                              [&](std::size_t i) { parts[i] = static_cast<long>(i + t); });
                for (const long part : parts) sums[t] += part;
            }
        });
    }
    for (auto& caller : callers) caller.join();
    for (std::size_t t = 0; t < sums.size(); ++t) {
        // Indices 0 to 49 add up to 1225, so caller 2 expects 20 * (1225 + 100) = 26500.
        EXPECT_EQ(sums[t], 20 * (49 * 50 / 2 + 50 * static_cast<long>(t))) << "caller " << t;
    }
}

}  // namespace
}  // namespace tavrin::concurrency
