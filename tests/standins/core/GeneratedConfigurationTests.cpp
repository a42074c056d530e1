// Generated configurations of a few proxies and groups that name each other in order, out of
// order, twice, not at all and in loops: the reading's checks against a plain check written
// here, and the proxy table made from a reading's own index of names against one that indexes
// the names itself.
#include "standins/core/CoreConfig.hpp"
#include "standins/core/ProxyTable.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace tavrin::standins::core {
namespace {

struct Generated {
    std::vector<std::string> proxies;
    std::vector<std::pair<std::string, std::vector<std::string>>> groups;
    std::string ruleTarget;

    std::string text() const {
        std::string out = "mode: rule\nproxies:\n";
        for (const auto& name : proxies) out += "  - {name: " + name + ", type: direct}\n";
        out += "proxy-groups:\n";
        for (const auto& [name, members] : groups) {
            out += "  - name: " + name + "\n    type: select\n    proxies:\n";
            for (const auto& member : members) out += "      - " + member + "\n";
        }
        return out + "rules:\n  - MATCH," + ruleTarget + "\n";
    }
};

Generated generate(std::mt19937& random) {
    const auto below = [&random](std::size_t n) { return std::size_t{random()} % n; };
    const std::vector<std::string> odd{"DIRECT", "REJECT", "GLOBAL", "PASS", "missing"};
    Generated out;
    const std::size_t proxyCount = below(6);
    for (std::size_t i = 0; i < proxyCount; ++i) {
        // Now and then a name taken already, or one the core keeps for itself.
        out.proxies.push_back(below(12) == 0            ? odd[below(3)]
                              : below(10) == 0 && i > 0 ? out.proxies[below(i)]
                                                        : "p" + std::to_string(i));
    }
    const std::size_t groupCount = 1 + below(6);
    std::vector<std::string> groupNames;
    for (std::size_t i = 0; i < groupCount; ++i) {
        groupNames.push_back(below(15) == 0                     ? "GLOBAL"
                             : below(15) == 0 && proxyCount > 0 ? out.proxies[below(proxyCount)]
                                                                : "g" + std::to_string(i));
    }
    std::vector<std::string> all(odd.begin(), odd.end());
    all.insert(all.end(), out.proxies.begin(), out.proxies.end());
    all.insert(all.end(), groupNames.begin(), groupNames.end());
    for (std::size_t i = 0; i < groupCount; ++i) {
        std::vector<std::string> members;
        const std::size_t memberCount = 1 + below(5);
        // Runs of entries in their written order, as rendered configurations have them, broken
        // by picks from anywhere.
        std::size_t next = below(all.size());
        for (std::size_t m = 0; m < memberCount; ++m) {
            if (below(3) == 0) next = below(all.size());
            members.push_back(all[next % all.size()]);
            ++next;
        }
        out.groups.emplace_back(groupNames[i], std::move(members));
    }
    out.ruleTarget = all[below(all.size())];
    return out;
}

// The refusal the references of `config` call for, by the rules written out plainly: empty when
// none.
std::string plainCheck(const Generated& config) {
    std::set<std::string> names{"DIRECT", "REJECT", "REJECT-DROP", "PASS", "COMPATIBLE"};
    for (const auto& name : config.proxies) {
        if (name == "GLOBAL" || !names.insert(name).second) {
            return "proxy " + name + " is the duplicate name";
        }
    }
    std::map<std::string, std::size_t> groupNumbers;
    for (std::size_t i = 0; i < config.groups.size(); ++i) {
        const auto& name = config.groups[i].first;
        if (!names.insert(name).second) return "proxy group " + name + ": the duplicate name";
        groupNumbers[name] = i;
    }
    for (const auto& [name, members] : config.groups) {
        for (const auto& member : members) {
            if (!names.count(member) && member != "GLOBAL") {
                return "proxy group " + name + ": '" + member + "' not found";
            }
        }
    }
    enum { unseen, onPath, done };
    std::vector<int> state(config.groups.size(), unseen);
    const std::function<bool(std::size_t)> loops = [&](std::size_t group) {
        state[group] = onPath;
        for (const auto& member : config.groups[group].second) {
            const auto found = groupNumbers.find(member);
            if (found == groupNumbers.end()) continue;
            if (state[found->second] == onPath) return true;
            if (state[found->second] == unseen && loops(found->second)) return true;
        }
        state[group] = done;
        return false;
    };
    for (std::size_t root = 0; root < config.groups.size(); ++root) {
        if (state[root] == unseen && loops(root)) {
            return "loop is detected in ProxyGroup, please check following ProxyGroups: " +
                   config.groups[root].first;
        }
    }
    if (!names.count(config.ruleTarget) && config.ruleTarget != "GLOBAL") {
        return "rules[0] [MATCH] error: proxy [" + config.ruleTarget + "] not found";
    }
    return {};
}

TEST(GeneratedConfiguration, TheReadingRefusesWhatThePlainCheckRefuses) {
    std::mt19937 random(20261220);
    int accepted = 0;
    for (int round = 0; round < 3000; ++round) {
        const auto config = generate(random);
        const auto text = config.text();
        SCOPED_TRACE(text);
        const auto expected = plainCheck(config);
        const auto read = parseCoreConfig(text);
        if (expected.empty()) {
            ASSERT_TRUE(read.ok()) << read.error().localizedDescription;
            ++accepted;
        } else {
            ASSERT_FALSE(read.ok()) << expected;
            ASSERT_EQ(read.error().localizedDescription, expected);
        }
    }
    // Both kinds of outcome are met often.
    EXPECT_GT(accepted, 100);
    EXPECT_LT(accepted, 2700);
}

// A reading's table takes the reading's index of names; a copy of the configuration makes its
// own. Both must show the same entries and find the same ones.
TEST(GeneratedConfiguration, ATableOnTheReadingsIndexFindsWhatItsOwnIndexFinds) {
    std::mt19937 random(7);
    int compared = 0;
    for (int round = 0; compared < 500 && round < 20000; ++round) {
        const auto config = generate(random);
        if (!plainCheck(config).empty()) continue;
        ++compared;
        const auto text = config.text();
        SCOPED_TRACE(text);
        const auto read = parseCoreConfig(text);
        ASSERT_TRUE(read.ok()) << read.error().localizedDescription;
        const ProxyTable fromReading(*read);
        const CoreConfig copy = *read;
        const ProxyTable ofItsOwn(copy);
        EXPECT_EQ(boost::json::value(fromReading.allToJSON()),
                  boost::json::value(ofItsOwn.allToJSON()));
        ASSERT_EQ(fromReading.entries().size(), ofItsOwn.entries().size());
        std::vector<std::string> asked{"DIRECT",  "REJECT-DROP", "COMPATIBLE", "GLOBAL",
                                       "missing", "p",           "g"};
        for (const auto& entry : ofItsOwn.entries()) asked.emplace_back(entry.name);
        for (const auto& name : asked) {
            const ProxyState* a = fromReading.find(name);
            const ProxyState* b = ofItsOwn.find(name);
            ASSERT_EQ(a == nullptr, b == nullptr) << name;
            if (!a) continue;
            EXPECT_EQ(a->name, name);
            EXPECT_EQ(a - fromReading.entries().data(), b - ofItsOwn.entries().data()) << name;
            EXPECT_EQ(fromReading.chainOf(name), ofItsOwn.chainOf(name)) << name;
        }
    }
    EXPECT_EQ(compared, 500);
}

}  // namespace
}  // namespace tavrin::standins::core
