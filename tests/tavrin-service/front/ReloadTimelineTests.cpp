/*
 * Checks how a timeline turns named marks into one line of text and adds that line to a file. The
 * first two tests let the timeline go out of scope before they read the file, so they see what is
 * on disk once the object is gone. The last test covers the static function that decides, from a
 * value and a privilege flag, whether there is a file to write at all.
 */
#include "tavrin-service/front/ReloadTimeline.hpp"

#include "support/TempDir.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace tavrin::service::front {
namespace {

std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

TEST(ReloadTimeline, AppendsOneLineOfMarksPerReloadToAPrivateFile) {
    testing::TempDir dir;
    const auto file = dir / "marks";
    for (int reload = 0; reload < 2; ++reload) {
        // Each pass builds and destroys its own timeline on the same path, so the second must
        // append to the first one's line, not replace it.
        ReloadTimeline timeline(file);
        timeline.mark("header");
        timeline.mark("planned");
        timeline.mark("relayed");
    }
    const auto lines = linesOf(testing::readFile(file));
    ASSERT_EQ(lines.size(), 2u);
    for (const auto& line : lines) {
        // The starting values of planned and relayed would fail the checks below, so a value that
        // was not read cannot pass as a good one.
        long long start = 0, planned = -1, relayed = -1;
        ASSERT_EQ(std::sscanf(line.c_str(), "header=%lld planned=%lld relayed=%lld", &start,
                              &planned, &relayed),
                  3)
            << line;
        EXPECT_GT(start, 0);
        EXPECT_GE(planned, 0);
        // Equal values are allowed, since two marks can fall within the same unit of the clock.
        EXPECT_GE(relayed, planned);
    }
    EXPECT_EQ(testing::modeOf(file), 0600u);
}

TEST(ReloadTimeline, NeverWritesThroughALinkAndKeepsOnlyItsFirstMarks) {
    testing::TempDir dir;
    testing::writeFile(dir / "target", "kept\n");
    std::filesystem::create_symlink(dir / "target", dir / "marks");
    {
        ReloadTimeline timeline(dir / "marks");
        // Goes three marks past the limit. Each kept mark adds one '=' to the line, so counting
        // that character counts the marks.
        for (std::size_t i = 0; i < ReloadTimeline::kMarks + 3; ++i) timeline.mark("m");
        // The added newline ends the line; a newline inside line() would make the count two.
        EXPECT_EQ(linesOf(timeline.line() + "\n").size(), 1u);
        std::size_t marks = 0;
        for (const char c : timeline.line()) marks += c == '=' ? 1 : 0;
        EXPECT_EQ(marks, ReloadTimeline::kMarks);
    }
    EXPECT_EQ(testing::readFile(dir / "target"), "kept\n");
}

// Only an unprivileged service takes the switch: a root one would append to whatever file the
// environment it was started with names.
TEST(ReloadTimeline, TheSwitchNamesAnAbsoluteFileAndIsIgnoredByARootService) {
    struct Case {
        const char* value;
        bool privileged;
        std::optional<std::string> file;
    };
    const std::vector<Case> cases = {
        {"/tmp/marks", false, "/tmp/marks"}, {"/etc/passwd", true, std::nullopt},
        {"marks", false, std::nullopt},      {"", false, std::nullopt},
        {nullptr, false, std::nullopt},
    };
    for (const auto& c : cases) {
        const auto file = ReloadTimeline::switchedFile(c.value, c.privileged);
        EXPECT_EQ(file.has_value(), c.file.has_value()) << (c.value ? c.value : "(unset)");
        // Both sides are checked so that a mismatch is reported above and an empty optional is not
        // dereferenced here.
        if (file && c.file) {
            EXPECT_EQ(file->string(), *c.file);
        }
    }
}

}  // namespace
}  // namespace tavrin::service::front
