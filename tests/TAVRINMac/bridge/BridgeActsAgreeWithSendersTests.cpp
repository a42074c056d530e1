// The page and the menus against the dispatcher: every act they send has a handler, and every
// handler has a sender. Read from the page's and the GUI's own sources, so neither side can drift.
#include "TAVRINMac/bridge/BridgeDispatcher.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace tavrin {
namespace {

using bridge::BridgeDispatcher;
using Names = std::set<std::string>;

const std::filesystem::path sourceDir{TAVRIN_TEST_SOURCE_DIR};

std::string readFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

bool isNameChar(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// The names quoted with `quote` right after each `opening` in `text`; `other` collects what
// follows an opening that is not a quoted name.
void namesAfter(std::string_view text, std::string_view opening, char quote, Names& names,
                std::vector<std::string>* other = nullptr) {
    for (auto at = text.find(opening); at != std::string_view::npos;
         at = text.find(opening, at + 1)) {
        auto pos = at + opening.size();
        if (pos >= text.size() || text[pos] != quote) {
            if (other != nullptr) other->emplace_back(text.substr(at, opening.size() + 12));
            continue;
        }
        const auto begin = ++pos;
        while (pos < text.size() && isNameChar(text[pos])) ++pos;
        if (pos < text.size() && text[pos] == quote && pos > begin) {
            names.emplace(text.substr(begin, pos - begin));
        }
    }
}

std::vector<std::filesystem::path> pageScripts() {
    std::vector<std::filesystem::path> scripts;
    for (const auto& entry : std::filesystem::directory_iterator(sourceDir / "resources/web")) {
        if (entry.path().extension() == ".js") scripts.push_back(entry.path());
    }
    return scripts;
}

// The acts the page names: its controls' data-act values, the acts its scripts post, and "nav",
// which the click script sends for a control that carries only data-page.
struct PageActs {
    Names named;
    Names local;
    std::vector<std::string> unreadable;
};

PageActs pageActs() {
    PageActs acts;
    for (const auto& script : pageScripts()) {
        const auto text = readFile(script);
        namesAfter(text, "'data-act': ", '\'', acts.named, &acts.unreadable);
        namesAfter(text, "act: ", '\'', acts.named);
        for (const std::string_view helper : {"actBtn(", "localBtn(", "chip("}) {
            std::vector<std::string> other;
            namesAfter(text, helper, '\'', acts.named, &other);
            for (auto& call : other) acts.unreadable.push_back(std::move(call));
        }
    }
    // The helpers' own definitions pass their parameter on; any other unquoted act is a
    // name this reading cannot see.
    std::erase_if(acts.unreadable, [](const std::string& s) {
        return s.starts_with("'data-act': act") || s.starts_with("actBtn(act,") ||
               s.starts_with("localBtn(act,") || s.starts_with("chip(act,");
    });

    const auto app = readFile(sourceDir / "resources/web/app.js");
    const auto start = app.find("var LOCAL_ACTS = [");
    const auto end = app.find("];", start);
    if (start != std::string::npos && end != std::string::npos) {
        const std::string_view list = std::string_view(app).substr(start, end - start);
        for (auto open = list.find('\''); open != std::string_view::npos;) {
            const auto close = list.find('\'', open + 1);
            if (close == std::string_view::npos) break;
            acts.local.emplace(list.substr(open + 1, close - open - 1));
            open = list.find('\'', close + 1);
        }
    }
    const auto clickScript = readFile(sourceDir / "TAVRINMac/webview/WebViewPolicy.cpp");
    if (clickScript.find("d.page != null ? 'nav'") != std::string::npos) acts.named.insert("nav");
    return acts;
}

Names menuActs() {
    Names names;
    namesAfter(readFile(sourceDir / "TAVRINMac/gui/DesktopApplication.cpp"),
               "sendNativeAct({{\"act\", ", '"', names);
    return names;
}

Names asNames(const std::vector<std::string_view>& list) {
    return {list.begin(), list.end()};
}

Names minus(const Names& a, const Names& b) {
    Names out;
    for (const auto& name : a) {
        if (!b.contains(name)) out.insert(name);
    }
    return out;
}

TEST(BridgeActsAgreeWithSenders, EveryPageActHasAHandlerAndEveryHandlerASender) {
    const auto page = pageActs();
    EXPECT_EQ(page.unreadable, std::vector<std::string>{}) << "acts the reading cannot name";
    ASSERT_FALSE(page.local.empty()) << "the page's list of its own acts was not found";
    ASSERT_TRUE(page.named.contains("nav")) << "the click script no longer sends nav";

    const auto handled = asNames(BridgeDispatcher::actNames());
    const auto sent = minus(page.named, page.local);
    EXPECT_EQ(minus(sent, handled), Names{}) << "sent by the page, handled by nobody";
    EXPECT_EQ(minus(handled, sent), Names{}) << "handled, but the page never sends it";
    EXPECT_EQ(minus(page.local, page.named), Names{}) << "page-local acts without a control";
    for (const auto& local : page.local) {
        EXPECT_FALSE(handled.contains(local)) << local << " is both page-local and handled";
    }
}

TEST(BridgeActsAgreeWithSenders, EveryMenuActHasAHandlerAndEveryHandlerASender) {
    const auto sent = menuActs();
    ASSERT_FALSE(sent.empty()) << "no menu act found in the GUI's sources";
    const auto handled = asNames(BridgeDispatcher::statusMenuActNames());
    EXPECT_EQ(minus(sent, handled), Names{}) << "sent by a menu, handled by nobody";
    EXPECT_EQ(minus(handled, sent), Names{}) << "handled, but no menu sends it";
}

}  // namespace
}  // namespace tavrin
