// The desktop's icons and open panel on a real X server (xvfb-run): icons drawn from a
// temporary icon theme and from files, within the size limits; the open panel answered once
// however it ends.
#include "TAVRINMac/gui/FileChooserPanel.hpp"
#include "TAVRINMac/gui/IconRenderer.hpp"
#include "TAVRINMacRoutingCore/common/Base64.hpp"
#include "support/TempDir.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace tavrin::gui {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// Drains what is ready and returns without waiting. The panel tests call it after a cancel, so
// that work queued on the loop has run before the windows are counted.
void pump() {
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
}

// FALSE makes an iteration return at once when no event is ready, so the deadline is checked on
// every turn. A blocking iteration could sleep past the ten seconds.
bool pumpUntil(const std::function<bool()>& done) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!done()) {
        if (std::chrono::steady_clock::now() > until) return false;
        g_main_context_iteration(nullptr, FALSE);
    }
    return true;
}

// A plain picture of one colour.
void writePNG(const fs::path& path, int width, int height, guint32 rgba) {
    fs::create_directories(path.parent_path());
    GdkPixbuf* picture = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, width, height);
    // The fill colour is packed as 0xRRGGBBAA, so 0xff0000ff is opaque red.
    gdk_pixbuf_fill(picture, rgba);
    ASSERT_TRUE(gdk_pixbuf_save(picture, path.c_str(), "png", nullptr, nullptr));
    g_object_unref(picture);
}

struct Decoded {
    int width = 0;
    int height = 0;
    // Red, green, blue and alpha at the centre, and near the top of the middle column.
    guint32 centre = 0;
    guint32 top = 0;
};

// Undoes the data URL step by step: prefix, base64, then the PNG itself. A failure at any of them
// gives nullopt, so a test can tell a broken picture from one with wrong pixels.
std::optional<Decoded> decode(const std::string& dataURL) {
    const std::string prefix = "data:image/png;base64,";
    if (dataURL.rfind(prefix, 0) != 0) return std::nullopt;
    const auto bytes = base64::decode(dataURL.substr(prefix.size()));
    if (!bytes) return std::nullopt;
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
    // Closing tells the loader that no more bytes follow, which is where a picture that ends too
    // early is reported. A write that failed skips it.
    const bool written =
        gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(bytes->data()),
                                bytes->size(), nullptr) &&
        gdk_pixbuf_loader_close(loader, nullptr);
    std::optional<Decoded> out;
    // The loader owns this picture, so its size and pixels are copied into the result before the
    // loader is released.
    if (GdkPixbuf* picture = written ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr) {
        Decoded d;
        d.width = gdk_pixbuf_get_width(picture);
        d.height = gdk_pixbuf_get_height(picture);
        // Rows lie a rowstride apart, which can be more than width times channels. The four bytes
        // are packed in the order writePNG takes them, so a pixel filled with 0x00ff00ff reads
        // back as the same number. The fourth byte is read as alpha, so the picture must have an
        // alpha channel.
        const auto at = [picture](int x, int y) {
            const guchar* pixel = gdk_pixbuf_get_pixels(picture) +
                                  y * gdk_pixbuf_get_rowstride(picture) +
                                  x * gdk_pixbuf_get_n_channels(picture);
            return (guint32(pixel[0]) << 24) | (guint32(pixel[1]) << 16) |
                   (guint32(pixel[2]) << 8) | pixel[3];
        };
        d.centre = at(d.width / 2, d.height / 2);
        d.top = at(d.width / 2, 2);
        out = d;
    }
    g_object_unref(loader);
    return out;
}

class OnGtk : public ::testing::Test {
protected:
    // The check variant reports a missing display as false instead of ending the process, so it
    // shows up as a failed assertion with the hint.
    static void SetUpTestSuite() {
        ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "the gui tests run under xvfb-run";
    }
};

class IconRendererTest : public OnGtk {
protected:
    void SetUp() override {
        const fs::path hicolor = dir.path() / "icons" / "hicolor";
        fs::create_directories(hicolor);
        // The lookup goes by this index: a directory that is not listed under Directories would
        // not be searched, and its icon would look missing.
        std::ofstream(hicolor / "index.theme") << "[Icon Theme]\nName=Hicolor\n"
                                                  "Directories=48x48/apps,256x256/apps\n\n"
                                                  "[48x48/apps]\nSize=48\nType=Fixed\n\n"
                                                  "[256x256/apps]\nSize=256\nType=Fixed\n";
        writePNG(hicolor / "48x48/apps/fixture-editor.png", 48, 48, 0xff0000ff);
        writePNG(hicolor / "256x256/apps/fixture-large.png", 256, 256, 0x00ff00ff);
        writePNG(dir.path() / "wide.png", 64, 32, 0x0000ffff);
        // Few pixels and a small file, but 2000 rows: this one can be refused for its height and
        // not for its bytes.
        writePNG(dir.path() / "tall-strip.png", 8, 2000, 0x0000ffff);
        // A small picture behind a mebibyte of padding: its decoder would read it.
        fs::copy_file(dir.path() / "wide.png", dir.path() / "padded.png");
        // Appending keeps the picture at the front intact. The file is then the length of wide.png
        // plus a full mebibyte, so just over the limit.
        std::ofstream(dir.path() / "padded.png", std::ios::app) << std::string(1024 * 1024, '\0');
        std::ofstream(dir.path() / "not-a-picture.png") << "plain text";
        fs::create_directory(dir.path() / "folder.png");
    }
    IconRenderer renderer() { return IconRenderer({dir.path() / "icons"}, "hicolor"); }

    TempDir dir;
};

TEST_F(IconRendererTest, DrawsThemeAndFileIconsAsSquaresAndRefusesTheRest) {
    struct Case {
        std::string icon;
        // The centre colour of the 48 px square; none: no icon.
        std::optional<guint32> centre;
    };
    const std::string d = dir.path().string();
    // The themed-icon entry lists two names; the first does not exist, so the red of the second
    // shows that the names are tried in turn. /dev/zero has no end, so reading it to the end would
    // hang the test.
    const std::vector<Case> cases{
        {"fixture-editor", 0xff0000ff},
        {"fixture-large", 0x00ff00ff},  // scaled down from 256
        {". GThemedIcon missing-name fixture-editor", 0xff0000ff},
        {d + "/wide.png", 0x0000ffff},  // centred on a transparent ground
        {"file://" + d + "/wide.png", 0x0000ffff},
        {"no-such-icon", std::nullopt},
        {"", std::nullopt},
        {d + "/missing.png", std::nullopt},
        {d + "/padded.png", std::nullopt},      // over 1 MiB
        {d + "/tall-strip.png", std::nullopt},  // over 1024 px
        {d + "/not-a-picture.png", std::nullopt},
        {d + "/folder.png", std::nullopt},
        {"/dev/zero", std::nullopt},
        {"http://127.0.0.1:9/icon.png", std::nullopt},
    };
    IconRenderer icons = renderer();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.icon);
        const std::string url = icons.dataURL(c.icon);
        if (!c.centre) {
            EXPECT_EQ(url, "");
            continue;
        }
        const auto picture = decode(url);
        // An assertion, since the lines below dereference the picture. Only the start of the URL
        // is printed, as the rest is a long run of base64.
        ASSERT_TRUE(picture) << url.substr(0, 40);
        EXPECT_EQ(picture->width, IconRenderer::size);
        EXPECT_EQ(picture->height, IconRenderer::size);
        EXPECT_EQ(picture->centre, *c.centre);
    }
}

TEST_F(IconRendererTest, AWidePictureLeavesTransparentBands) {
    // 64 by 32 fits the square as 48 by 24: the rows above and below stay clear.
    const auto picture = decode(renderer().dataURL((dir.path() / "wide.png").string()));
    ASSERT_TRUE(picture);
    // The scale is 48/64 = 0.75, so 32 rows become 24 and leave (48 - 24) / 2 = 12 clear rows on
    // either side. The centre, row 24, falls inside the picture, and row 2 in the upper band. Only
    // the alpha byte is compared there, as the colour of a clear pixel does not matter.
    EXPECT_EQ(picture->centre, 0x0000ffffu);
    EXPECT_EQ(picture->top & 0xff, 0u) << "alpha above the picture";
}

// The open panels on screen now.
int visiblePanels() {
    int count = 0;
    // The list belongs to the caller but the windows in it do not, so only the list is freed.
    GList* windows = gtk_window_list_toplevels();
    for (GList* w = windows; w; w = w->next) {
        if (GTK_IS_FILE_CHOOSER(w->data) && gtk_widget_get_visible(GTK_WIDGET(w->data))) ++count;
    }
    g_list_free(windows);
    return count;
}

class FileChooserPanelTest : public OnGtk {
protected:
    // Keeps every answer in order, so a test can see a second one as well as a wrong one. The
    // callback from record() holds this object's address, so an Answers must outlive the panel
    // that may still call it.
    struct Answers {
        std::vector<std::optional<std::string>> paths;
        desktop::ChooseFileCompletion record() {
            return [this](std::optional<std::string> path) { paths.push_back(std::move(path)); };
        }
    };
};

TEST_F(FileChooserPanelTest, ACancelByCodeAnswersNoFileOnceAndLeavesNothingOpen) {
    FileChooserPanel panel;
    Answers answers;
    panel.open(nullptr, {}, answers.record());
    ASSERT_TRUE(pumpUntil([] { return visiblePanels() == 1; }));
    EXPECT_TRUE(panel.isOpen());

    // The answer is counted before the loop is pumped again: cancel must deliver it before it
    // returns.
    panel.cancel();
    ASSERT_EQ(answers.paths.size(), 1u);
    EXPECT_EQ(answers.paths[0], std::nullopt);
    pump();
    EXPECT_EQ(visiblePanels(), 0);
    EXPECT_FALSE(panel.isOpen());
    // With nothing open, a further cancel has nobody left to answer.
    panel.cancel();
    pump();
    EXPECT_EQ(answers.paths.size(), 1u) << "answered once";
}

TEST_F(FileChooserPanelTest, ASecondPanelOrTheOwnersEndCancelsTheOpenOne) {
    Answers first;
    Answers second;
    {
        FileChooserPanel panel;
        panel.open(nullptr, {"First", {}}, first.record());
        panel.open(nullptr, {"Second", {"desktop"}}, second.record());
        // Opening the second panel has already answered the first with no file, before the loop
        // ran.
        ASSERT_EQ(first.paths.size(), 1u);
        EXPECT_EQ(first.paths[0], std::nullopt);
        EXPECT_TRUE(second.paths.empty());
        // Exactly one: the second panel has come up and the first has gone.
        ASSERT_TRUE(pumpUntil([] { return visiblePanels() == 1; }));
    }
    // The panel was destroyed at the end of the block, and that alone answered the second request.
    // Both Answers are declared outside the block so that they are still there to receive it.
    ASSERT_EQ(second.paths.size(), 1u);
    EXPECT_EQ(second.paths[0], std::nullopt);
    pump();
    EXPECT_EQ(visiblePanels(), 0);
    EXPECT_EQ(first.paths.size(), 1u);
}

}  // namespace
}  // namespace tavrin::gui
