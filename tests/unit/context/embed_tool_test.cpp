/*
 * Runs the embedding tool as a child process and judges it by its exit status, its messages and
 * the C++ source it writes. Each test makes its input in a scratch folder, calls run_tool with a
 * mode and paths, and then searches the generated text for the expected pieces. In these runs 0
 * means success, 1 an input the tool refuses or cannot read, and 2 a malformed size argument.
 */
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <glib/gstdio.h>
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

namespace {

// A scratch folder removed with its files when the test ends.
class ScratchDir {
public:
    ScratchDir() {
        gchar* made = g_dir_make_tmp("embed-data-XXXXXX", nullptr);
        path_ = made ? made : "";
        g_free(made);
    }
    ~ScratchDir() {
        // g_dir_make_tmp gives null on failure, which leaves path_ empty; without this return the
        // loop would try to delete names directly under the root.
        if (path_.empty()) return;
        // g_rmdir removes only an empty folder, so a test that writes a file under another name
        // must add it here.
        for (const char* name : {"image.png", "page.html", "out.cpp"})
            g_remove((path_ + "/" + name).c_str());
        g_rmdir(path_.c_str());
    }
    std::string file(const char* name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

void write_png(const std::string& path, int width, int height, bool alpha, guint32 rgba) {
    GdkPixbuf* pixbuf = gdk_pixbuf_new(GDK_COLORSPACE_RGB, alpha, 8, width, height);
    gdk_pixbuf_fill(pixbuf, rgba);
    ASSERT_TRUE(gdk_pixbuf_save(pixbuf, path.c_str(), "png", nullptr, nullptr));
    g_object_unref(pixbuf);
}

struct ToolRun {
    int status;
    std::string output;
};

ToolRun run_tool(const std::string& arguments) {
    const std::string command = std::string(EMBED_DATA_TOOL) + " " + arguments + " 2>&1";
    ToolRun run{-1, {}};
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) return run;
    char buffer[512];
    while (std::fgets(buffer, sizeof buffer, pipe)) run.output += buffer;
    const int status = pclose(pipe);
    // pclose returns a wait status, not the exit code; -1 also marks a tool that was ended by a
    // signal.
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

std::string read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

}  // namespace

TEST(EmbedDataTool, EmbedsOpaqueImagesAndRefusesOthers) {
    ScratchDir dir;
    const std::string image = dir.file("image.png"), out = dir.file("out.cpp");
    const std::string args = "rgba 32x32 " + image + " " + out + " data.h ns::pixels";

    write_png(image, 32, 32, true, 0x0d1117ff);
    ToolRun ok = run_tool(args);
    ASSERT_EQ(ok.status, 0) << ok.output;
    const std::string generated = read(out);
    EXPECT_NE(generated.find("#include \"data.h\""), std::string::npos);
    EXPECT_NE(generated.find("namespace ns {"), std::string::npos);
    EXPECT_NE(generated.find("DATA[4096]"), std::string::npos);
    EXPECT_NE(generated.find("std::span<const std::uint8_t> pixels()"), std::string::npos);
    // The fill 0x0d1117ff byte by byte: 0x0d is 13, 0x11 is 17, 0x17 is 23 and 0xff is 255. The
    // array size above is 32 x 32 x 4 = 4096.
    EXPECT_NE(generated.find(" 13, 17, 23, 255,"), std::string::npos);

    // An image without an alpha channel is opaque by nature.
    write_png(image, 32, 32, false, 0x10203000);
    // The fill ends in 00, but gdk-pixbuf ignores that byte when the pixbuf has no alpha channel.
    EXPECT_EQ(run_tool(args).status, 0);

    write_png(image, 32, 32, true, 0x0d1117fe);
    ToolRun translucent = run_tool(args);
    EXPECT_EQ(translucent.status, 1);
    EXPECT_NE(translucent.output.find("pixel (0, 0) has alpha 254"), std::string::npos) << translucent.output;

    write_png(image, 16, 32, true, 0x0d1117ff);
    ToolRun wrong_size = run_tool(args);
    EXPECT_EQ(wrong_size.status, 1);
    EXPECT_NE(wrong_size.output.find("is 16x32, expected 32x32"), std::string::npos) << wrong_size.output;

    EXPECT_EQ(run_tool("rgba 32x32 " + dir.file("missing.png") + " " + out + " data.h ns::pixels").status, 1);
    EXPECT_EQ(run_tool("rgba nonsense " + image + " " + out + " data.h ns::pixels").status, 2);
}

TEST(EmbedDataTool, CompressesFilesWithBrotli) {
    ScratchDir dir;
    const std::string page = dir.file("page.html"), out = dir.file("out.cpp");
    std::ofstream(page, std::ios::binary) << std::string(2000, 'a');
    ToolRun ok = run_tool("brotli " + page + " " + out + " data.h page");
    ASSERT_EQ(ok.status, 0) << ok.output;
    const std::string generated = read(out);
    EXPECT_EQ(generated.find("namespace"), generated.find("namespace {"));  // no named namespace
    // Skips the five characters of the search text; stoul then reads the digits and stops at the
    // closing bracket. The 2000 equal letters must shrink to under 100 bytes.
    const auto size_at = generated.find("DATA[") + 5;
    EXPECT_LT(std::stoul(generated.substr(size_at)), 100u);

    EXPECT_EQ(run_tool("brotli " + dir.file("missing.html") + " " + out + " data.h page").status, 1);
}
