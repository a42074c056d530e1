/*
 * Checks the rules that decide which URLs the web view may load and which script messages are
 * believed, against a real folder tree on disk. The fixture lays out a `web` folder with decoys
 * around it and passes its resolved path as `root`; passing `std::nullopt` instead stands for
 * having no folder. The last test needs no folder and only compares generated strings.
 */
#include "TAVRINMac/webview/WebViewPolicy.hpp"

#include "support/TempDir.hpp"

#include <gtest/gtest.h>

namespace tavrin::webview {
namespace {

namespace fs = std::filesystem;

class WebViewPolicyTest : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(dir.path() / "web/sub");
        // The name starts with `web`, so comparing paths as plain text prefixes would wrongly take
        // this sibling for a part of the root.
        fs::create_directories(dir.path() / "web-extra");
        testing::writeFile(dir.path() / "web/tesk-app.html", "x");
        testing::writeFile(dir.path() / "web/app.js", "x");
        testing::writeFile(dir.path() / "web/sub/img.png", "x");
        testing::writeFile(dir.path() / "web-extra/tesk-app.html", "x");
        testing::writeFile(dir.path() / "secret.txt", "x");
        // The link's own path lies below the root but its target does not, so a check has to
        // resolve links to refuse it.
        fs::create_symlink(dir.path() / "secret.txt", dir.path() / "web/link.txt");
        // The temporary folder may itself be reached through a link. Resolving it here lets
        // resolved file paths be compared with the root.
        root = fs::canonical(dir.path() / "web");
    }
    testing::TempDir dir;
    AllowedDirectory root;
};

TEST_F(WebViewPolicyTest, BundledResourceIsAFileBelowTheRealFolder) {
    // Besides the path, the rest of the URL has to match: the host is exactly `app`, with no user
    // and no port. Escapes are covered too: `%2e%2e` must be refused just like `..`, and an
    // encoded zero byte is refused.
    const struct {
        const char* url;
        bool bundled;
    } cases[] = {
        {"tavrin-app://app/tesk-app.html", true},
        {"tavrin-app://app/tesk-app.html#page=nodes", true},
        {"tavrin-app://app/sub/img.png", true},
        {"tavrin-app://app/missing.js", true},  // below the folder, served only if it exists
        {"tavrin-app://app/", false},           // the folder itself
        {"tavrin-app://app", false},
        {"tavrin-app://app/../secret.txt", false},
        {"tavrin-app://app/%2e%2e/secret.txt", false},
        {"tavrin-app://app/link.txt", false},  // a link inside pointing outside
        {"tavrin-app://app/../web-extra/tesk-app.html", false},
        {"tavrin-app://other/tesk-app.html", false},
        {"tavrin-app://user@app/tesk-app.html", false},
        {"tavrin-app://app:80/tesk-app.html", false},
        {"tavrin-app://app/a%00b", false},
        {"file:///etc/passwd", false},
        {"https://example.org/tesk-app.html", false},
        {"about:blank", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(isBundledResource(std::string_view(c.url), root), c.bundled) << c.url;
    EXPECT_FALSE(isBundledResource(std::nullopt, root));
    EXPECT_FALSE(
        isBundledResource(std::string_view("tavrin-app://app/tesk-app.html"), std::nullopt));
}

TEST_F(WebViewPolicyTest, BlankPageOnlyWithoutAFolder) {
    // The two modes exclude each other: with a folder its bundled files may be opened and the
    // blank page may not, without one it is the other way round.
    EXPECT_FALSE(isNavigationAllowed(std::string_view("about:blank"), root));
    EXPECT_TRUE(isNavigationAllowed(std::string_view("about:blank"), std::nullopt));
    EXPECT_FALSE(
        isNavigationAllowed(std::string_view("tavrin-app://app/tesk-app.html"), std::nullopt));
    EXPECT_TRUE(isNavigationAllowed(std::string_view("tavrin-app://app/app.js"), root));
}

TEST_F(WebViewPolicyTest, TrustNeedsEveryTest) {
    // Starts from an origin that passes, then each copy below spoils one property, so a failure
    // points at the check that is missing.
    MessageOrigin good{true, true, "tavrin-app://app/tesk-app.html#page=dashboard",
                       "tavrin-app://app/tesk-app.html#page=dashboard"};
    EXPECT_TRUE(isTrustedMessage(good, root));
    auto notMain = good;
    notMain.fromMainFrame = false;
    auto otherView = good;
    otherView.fromOurWebView = false;
    auto otherFile = good;
    // Both URLs change together, so the refusal comes from the file and not from a mismatch
    // between them. The same `app.js` is allowed as a navigation target, which shows that trust is
    // narrower than navigation.
    otherFile.frameURL = otherFile.currentURL = "tavrin-app://app/app.js";
    auto network = good;
    // Host and path stay those of the real page; only the scheme differs.
    network.frameURL = network.currentURL = "https://app/tesk-app.html";
    auto noURL = good;
    // An absent current URL means no trust, even though the frame URL is still right.
    noURL.currentURL.reset();
    for (const auto& o : {notMain, otherView, otherFile, network, noURL})
        EXPECT_FALSE(isTrustedMessage(o, root));
    EXPECT_FALSE(isTrustedMessage(good, std::nullopt));  // the replacement page trusts nothing
}

TEST(WebViewPolicy, PageURLCarriesThePageInTheFragment) {
    // The page name sits after `#`, so the path stays `tesk-app.html` and the URL still maps to
    // the same bundled file whatever the page is.
    EXPECT_EQ(pageURL("test"), "tavrin-app://app/tesk-app.html#page=test");
    EXPECT_NE(missingResourceHTML().find("TAVRIN startup resource missing: tesk-app.html"),
              std::string::npos);
    // A plain call with a JSON argument: JavaScriptCore reads that form with its JSON parser.
    EXPECT_EQ(snapshotScript("{}"), "window.TAVRINNative.apply({});");
}

}  // namespace
}  // namespace tavrin::webview
