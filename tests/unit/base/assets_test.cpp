/*
 * Exercises Brotli decompression, a lookup table of compressed assets and an icon image that
 * either borrows or shares its pixels. The tests make their own compressed input with the Brotli
 * encoder, pass it through the platform code and compare the result as text. Pointer comparisons
 * then show who owns the bytes: the table and a borrowed image refer to the caller's memory, while
 * copies of an owned image share one buffer.
 */
#include <brotli/encode.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/context.h"

namespace {

std::vector<std::uint8_t> compress(const std::string& text) {
    // The vector starts at an upper bound for the compressed length. size enters the encoder as
    // the capacity and leaves as the number of bytes written, so the resize has to come last.
    std::vector<std::uint8_t> out(BrotliEncoderMaxCompressedSize(text.size()) + 16);
    std::size_t size = out.size();
    EXPECT_TRUE(BrotliEncoderCompress(BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_TEXT,
                                      text.size(), reinterpret_cast<const std::uint8_t*>(text.data()),
                                      &size, out.data()));
    out.resize(size);
    return out;
}

std::string as_text(const std::vector<std::uint8_t>& bytes) { return {bytes.begin(), bytes.end()}; }

}  // namespace

TEST(BrotliDecompress, RoundTripsSmallAndLargeData) {
    // The large text outgrows the decoder's output chunk several times.
    std::string large;
    for (int i = 0; i < 20000; ++i) large += std::to_string(i * 7919 % 10007) + ',';
    // Compressing the empty string still yields at least one byte, which must decode to an empty
    // result; zero bytes of input are a failure instead, as the next test shows.
    for (const std::string& text : {std::string("<p>bonjour</p>"), std::string(), large}) {
        auto out = platform::brotli_decompress(compress(text));
        ASSERT_TRUE(out.has_value());
        EXPECT_EQ(as_text(*out), text);
    }
}

TEST(BrotliDecompress, RejectsInvalidTruncatedAndTrailingData) {
    const auto good = compress(std::string(1000, 'a') + "fin");
    std::vector<std::uint8_t> truncated(good.begin(), good.end() - 1);
    std::vector<std::uint8_t> trailing = good;
    trailing.push_back(0x42);
    const std::vector<std::uint8_t> garbage{0xff, 0xff, 0xff, 0xff, 0x00};
    EXPECT_FALSE(platform::brotli_decompress(truncated).has_value());
    EXPECT_FALSE(platform::brotli_decompress(trailing).has_value());
    EXPECT_FALSE(platform::brotli_decompress(garbage).has_value());
    EXPECT_FALSE(platform::brotli_decompress({}).has_value());
}

TEST(AssetTable, LooksUpExactPathsAndDecompresses) {
    const auto page = compress("<!doctype html><p>page</p>");
    const auto script = compress("console.log(1)");
    platform::AssetTable table({{"/index.html", page}, {"/app.js", script}});

    auto got = table.get("/index.html");
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(as_text(*got), "<!doctype html><p>page</p>");
    // Decompression happens on every call; the stored bytes stay compressed.
    EXPECT_EQ(table.get("/index.html"), got);

    for (const char* path : {"", "index.html", "/index.htm", "/index.html/", "/INDEX.HTML", "/"})
        EXPECT_FALSE(table.get(path).has_value()) << path;

    const auto entries = table.entries();
    ASSERT_EQ(entries.size(), 2u);
    // Entries come out sorted by path, although /index.html was given first.
    EXPECT_EQ(entries[0].first, "/app.js");
    EXPECT_EQ(entries[1].first, "/index.html");
    // Equal pointers mean the table holds no copy, so page and script must outlive it.
    EXPECT_EQ(entries[1].second.data(), page.data());
    EXPECT_EQ(entries[1].second.size(), page.size());
}

TEST(AssetTable, CspHashesCombineGlobalAndPageHashes) {
    platform::AssetTable empty({});
    EXPECT_TRUE(empty.csp_hashes("/index.html").empty());

    // Global hashes come first, then the page's own; a path without an entry gets the global ones
    // alone.
    platform::AssetTable table({}, {"'sha256-g'"}, {{"/index.html", {"'sha256-p'"}}});
    EXPECT_EQ(table.csp_hashes("/index.html"),
              (std::vector<std::string_view>{"'sha256-g'", "'sha256-p'"}));
    EXPECT_EQ(table.csp_hashes("/other.html"), (std::vector<std::string_view>{"'sha256-g'"}));
}

TEST(IconImage, BorrowedRefersToDataAndOwnedSharesOnCopy) {
    static constexpr std::uint8_t pixels[2 * 1 * 4] = {1, 2, 3, 255, 4, 5, 6, 255};
    auto borrowed = platform::IconImage::borrowed(2, 1, pixels);
    EXPECT_TRUE(borrowed.is_borrowed());
    EXPECT_EQ(borrowed.rgba().data(), pixels);
    auto borrowed_copy = borrowed;
    EXPECT_EQ(borrowed_copy.rgba().data(), pixels);

    auto owned = platform::IconImage::owned(1, 2, {9, 8, 7, 255, 6, 5, 4, 255});
    EXPECT_FALSE(owned.is_borrowed());
    auto copy = owned;
    auto moved = std::move(owned);
    EXPECT_EQ(copy.width(), 1u);
    EXPECT_EQ(copy.height(), 2u);
    EXPECT_EQ(std::vector<std::uint8_t>(copy.rgba().begin(), copy.rgba().end()),
              (std::vector<std::uint8_t>{9, 8, 7, 255, 6, 5, 4, 255}));
    // The pixels survive the move out of owned because copy and moved hold the same buffer.
    EXPECT_EQ(copy.rgba().data(), moved.rgba().data());
}

TEST(IconImageDeathTest, SizeMismatchStops) {
    // Four bytes per pixel make 2 * 2 * 4 = 16, so 15 is one short.
    EXPECT_DEATH(platform::IconImage::owned(2, 2, std::vector<std::uint8_t>(15)),
                 "icon image of 2x2 needs 16 bytes");
}
