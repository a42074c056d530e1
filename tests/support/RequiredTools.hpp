#pragma once
// The outside programs a test needs. scripts/setup's `tools=(program:package ...)` list is the
// one list of them: a test may require only a listed program (else a fresh machine would lack
// it, and the test fails wherever it runs), and a listed one that is missing skips the test on
// a developer's machine but fails it under CI (CI=true), where scripts/setup has run.
#include "platform/process/ProcessOptions.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <initializer_list>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>

namespace tavrin::testing {

// Where the tests look for a program: root's tools (nft, ip) are in the sbin folders, which an
// unprivileged user's PATH may leave out.
inline constexpr const char* requiredToolFolders = "/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";

inline bool underCI() {
    const char* ci = std::getenv("CI");
    return ci != nullptr && std::string_view(ci) == "true";
}

// program -> package, from the text of scripts/setup's `tools=(...)` list.
inline std::map<std::string, std::string> setupTools(const std::string& setupText) {
    std::map<std::string, std::string> tools;
    const auto start = setupText.find("\ntools=(");
    if (start == std::string::npos) return tools;
    const auto end = setupText.find(')', start);
    std::istringstream words(setupText.substr(start + 8, end - start - 8));
    for (std::string word; words >> word;) {
        if (word.front() == '#') {
            std::getline(words, word);
            continue;
        }
        const auto colon = word.find(':');
        if (colon != std::string::npos) tools[word.substr(0, colon)] = word.substr(colon + 1);
    }
    return tools;
}

inline const std::map<std::string, std::string>& listedTools() {
    static const auto tools = [] {
        std::ifstream in(std::string(TAVRIN_TEST_SOURCE_DIR) + "/scripts/setup");
        std::ostringstream text;
        text << in.rdbuf();
        return setupTools(text.str());
    }();
    return tools;
}

struct MissingTool {
    std::string why;
    bool unlisted = false;  // not in scripts/setup's list: fails everywhere
};

// The first of `programs` that cannot run here, and why; nothing when all can.
inline std::optional<MissingTool> missingTool(std::initializer_list<std::string_view> programs,
                                              const std::map<std::string, std::string>& listed,
                                              const std::string& folders = requiredToolFolders) {
    for (const auto program : programs) {
        const auto entry = listed.find(std::string(program));
        if (entry == listed.end()) {
            return MissingTool{std::string(program) +
                                   " is not in scripts/setup's tools list, so a fresh machine "
                                   "would not have it",
                               true};
        }
        if (!platform::findExecutable(entry->first, folders)) {
            return MissingTool{std::string(program) + " is not installed (package " +
                               entry->second + "; scripts/setup installs it)"};
        }
    }
    return std::nullopt;
}

inline std::optional<MissingTool> missingTool(std::initializer_list<std::string_view> programs) {
    return missingTool(programs, listedTools());
}

}  // namespace tavrin::testing

// Skips the running test with `why` on a developer's machine; fails it under CI. Ends the
// function it is used in (SetUp or the test body).
#define TAVRIN_SKIP_UNLESS_CI(why)                               \
    do {                                                         \
        if (::tavrin::testing::underCI()) GTEST_FAIL() << (why); \
        GTEST_SKIP() << (why);                                   \
    } while (false)

// Requires the named programs (TAVRIN_REQUIRE_TOOLS("ip", "nft")): see the top of this file.
#define TAVRIN_REQUIRE_TOOLS(...)                                                       \
    do {                                                                                \
        if (const auto tavrinMissing = ::tavrin::testing::missingTool({__VA_ARGS__})) { \
            if (tavrinMissing->unlisted) GTEST_FAIL() << tavrinMissing->why;            \
            TAVRIN_SKIP_UNLESS_CI(tavrinMissing->why);                                  \
        }                                                                               \
    } while (false)
