/*
 * Checks the two pieces of data built into the program, the window icon and the fallback page,
 * against the files at ICON_PATH and PAGE_PATH. The icon file is decoded into RGBA bytes and
 * compared with the embedded pixels; the page is read through the asset table, which hands back
 * decompressed bytes, and compared with the file on disk. The other tests fix the size, opacity
 * and sharing of the pixels and the exact path under which the page is found.
 */
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "application_context.h"
#include "embedded.h"

namespace {

std::string as_text(const std::vector<std::uint8_t>& bytes) { return {bytes.begin(), bytes.end()}; }

}  // namespace

TEST(DefaultWindowIcon, IsAnOpaque32x32ImageReferringToFixedData) {
    const auto icon = default_window_icon();
    EXPECT_EQ(icon.width(), 32u);
    EXPECT_EQ(icon.height(), 32u);
    ASSERT_EQ(icon.rgba().size(), 4096u);
    EXPECT_TRUE(icon.is_borrowed());
    // Two records refer to the same bytes: nothing was copied.
    EXPECT_EQ(default_window_icon().rgba().data(), icon.rgba().data());
    // Alpha is the fourth byte of each pixel, so the walk starts at 3 and steps by 4: byte 7 is
    // the alpha of pixel 1.
    for (std::size_t i = 3; i < icon.rgba().size(); i += 4)
        ASSERT_EQ(icon.rgba()[i], 255) << "pixel " << i / 4;
}

TEST(DefaultWindowIcon, PixelsAreThoseOfTheBundleIcon) {
    GError* error = nullptr;
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_file(ICON_PATH, &error);
    ASSERT_NE(pixbuf, nullptr) << (error ? error->message : "");
    ASSERT_EQ(gdk_pixbuf_get_width(pixbuf), 32);
    ASSERT_EQ(gdk_pixbuf_get_height(pixbuf), 32);
    const int channels = gdk_pixbuf_get_n_channels(pixbuf);
    const int stride = gdk_pixbuf_get_rowstride(pixbuf);
    const guint8* pixels = gdk_pixbuf_read_pixels(pixbuf);
    std::vector<std::uint8_t> decoded;
    for (int y = 0; y < 32; ++y)
        for (int x = 0; x < 32; ++x) {
            // Rows may be padded, so row y starts at y * stride and not at y * 32 * channels.
            const guint8* p = pixels + y * stride + x * channels;
            // A three-channel image has no alpha byte to read; 255 takes its place, so both
            // layouts give four bytes per pixel.
            decoded.insert(decoded.end(), {p[0], p[1], p[2], channels == 4 ? p[3] : guint8{255}});
        }
    // pixels points into the pixbuf, so the release has to wait until the copy is complete.
    g_object_unref(pixbuf);

    const auto icon = default_window_icon();
    EXPECT_TRUE(std::equal(decoded.begin(), decoded.end(), icon.rgba().begin(), icon.rgba().end()));
    // Dark tones: the corner, which the rounded square leaves to the background, is dark.
    EXPECT_LT(icon.rgba()[0] + icon.rgba()[1] + icon.rgba()[2], 3 * 64);
}

TEST(FallbackPage, DecompressesToTheDescribedDocument) {
    const auto table = make_asset_table();
    const auto page = table.get("/index.html");
    ASSERT_TRUE(page.has_value());
    const std::string html = as_text(*page);
    EXPECT_EQ(html.size(), 440u);

    std::ifstream source(PAGE_PATH, std::ios::binary);
    const std::string on_disk{std::istreambuf_iterator<char>(source), {}};
    EXPECT_EQ(html, on_disk);

    // In order: doctype, charset, title, comment, styled body, paragraph.
    const std::vector<std::string> parts{
        "<!doctype html>", "<meta charset=\"utf-8\">", "<title>Tovira</title>", "<!--",
        "-->", "<body style=\"", "\">", "<p>Ouverture de Tovira\u2026</p>"};
    std::size_t at = 0;
    for (const auto& part : parts) {
        const auto found = html.find(part, at);
        ASSERT_NE(found, std::string::npos) << part;
        // Going on from the end of the part just found makes the loop check the order as well as
        // the presence.
        at = found + part.size();
    }
    EXPECT_TRUE(html.starts_with("<!doctype html>"));

    // The 7 skips the search text itself, so the style runs from inside the opening quote to just
    // before the closing one.
    const auto style_start = html.find("style=\"") + 7;
    const std::string style = html.substr(style_start, html.find('"', style_start) - style_start);
    for (const char* member : {"margin:0", "background:#0d1117", "color:#e9eef5",
                               "font-family:system-ui", "display:grid", "place-items:center",
                               "height:100vh"})
        EXPECT_NE(style.find(member), std::string::npos) << member;

    const auto comment = html.substr(html.find("<!--"), html.find("-->") - html.find("<!--"));
    for (const char* words : {"secours", "programme natif", "site web déployé", "racine de contenu locale"})
        EXPECT_NE(comment.find(words), std::string::npos) << words;
}

TEST(FallbackPage, IsTheOnlyAssetAndStaysCompressed) {
    const auto table = make_asset_table();
    const auto entries = table.entries();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].first, "/index.html");
    // entries() gives the stored bytes, which must be fewer than the 440 that get() returns.
    EXPECT_LT(entries[0].second.size(), 440u);
    // Lookup is by exact path: no default document for a folder, no case folding, no removal of a
    // query.
    for (const char* path : {"", "/", "index.html", "/index.htm", "/Index.html", "/index.html?x=1",
                             "/shell/index.html", "/favicon.ico"})
        EXPECT_FALSE(table.get(path).has_value()) << path;
    for (const char* path : {"/index.html", "/", "/other.html"})
        EXPECT_TRUE(table.csp_hashes(path).empty()) << path;
}
