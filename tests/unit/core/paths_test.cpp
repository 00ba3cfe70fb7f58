/*
 * Checks how folders are worked out from environment variables and how a MIME type is read off an
 * asset's path. The environment is handed over as a lookup function, so the tests feed small maps
 * instead of changing the process's own variables.
 */
#include "core/paths.h"

#include <map>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "core/web_context.h"

namespace {

using platform::core::EnvLookup;

EnvLookup environment(std::map<std::string, std::string> values) {
    // The closure owns the map, so a returned pointer lasts as long as that closure does. A
    // missing name gives null, as getenv does.
    return [values = std::move(values)](const char* name) -> const char* {
        auto found = values.find(name);
        return found != values.end() ? found->second.c_str() : nullptr;
    };
}

TEST(Paths, TempDirTakesTmpdirAsItIs) {
    struct Case {
        std::optional<std::string> tmpdir;
        std::string expected;
    };
    // Unset and empty differ here: an unset TMPDIR gives "/tmp", an empty one gives an empty path.
    for (const Case& c : {Case{std::nullopt, "/tmp"}, Case{"", ""}, Case{"relative/tmp", "relative/tmp"},
                          Case{"/var/tmp/x", "/var/tmp/x"}}) {
        std::map<std::string, std::string> values{{"HOME", "/home/u"}};
        if (c.tmpdir) values["TMPDIR"] = *c.tmpdir;
        EXPECT_EQ(platform::core::temp_dir(environment(values)), c.expected) << c.tmpdir.value_or("(unset)");
    }
}

TEST(Paths, XdgFoldersMustBeAbsolute) {
    auto home_only = environment({{"HOME", "/home/u"}});
    EXPECT_EQ(platform::core::config_dir(home_only), "/home/u/.config");
    EXPECT_EQ(platform::core::data_dir(home_only), "/home/u/.local/share");
    EXPECT_EQ(platform::core::cache_dir(home_only), "/home/u/.cache");

    // A relative value and an empty one are both passed over, as if the variable were unset.
    auto relative = environment({{"HOME", "/home/u"}, {"XDG_CONFIG_HOME", "conf"}, {"XDG_DATA_HOME", ""}});
    EXPECT_EQ(platform::core::config_dir(relative), "/home/u/.config");
    EXPECT_EQ(platform::core::data_dir(relative), "/home/u/.local/share");

    auto absolute = environment({{"HOME", "/home/u"}, {"XDG_CONFIG_HOME", "/c"}, {"XDG_DATA_HOME", "/d/"}});
    EXPECT_EQ(platform::core::config_dir(absolute), "/c");
    EXPECT_EQ(platform::core::data_dir(absolute), "/d/");
    // The folder keeps its trailing slash, "/d/", and joining must not double it.
    EXPECT_EQ(platform::core::join_path(platform::core::data_dir(absolute), "id.x.desktop"), "/d/id.x.desktop");
}

TEST(Paths, RuntimeDirFallsBackToTheTempDir) {
    EXPECT_EQ(platform::core::runtime_dir(environment({{"XDG_RUNTIME_DIR", "/run/user/1"}, {"TMPDIR", "/t"}})),
              "/run/user/1");
    // Without XDG_RUNTIME_DIR the answer is TMPDIR, and without that "/tmp".
    EXPECT_EQ(platform::core::runtime_dir(environment({{"TMPDIR", "/t"}})), "/t");
    EXPECT_EQ(platform::core::runtime_dir(environment({})), "/tmp");
}

TEST(AssetMimeTypes, ComeFromTheExtension) {
    EXPECT_EQ(platform::core::asset_mime_type("/index.html"), "text/html");
    EXPECT_EQ(platform::core::asset_mime_type("/a/app.JS"), "text/javascript");
    EXPECT_EQ(platform::core::asset_mime_type("/style.css"), "text/css");
    EXPECT_EQ(platform::core::asset_mime_type("/icon.svg"), "image/svg+xml");
    // The dot belongs to the folder "v1.0", not to the file, so there is no extension and the
    // generic type is given.
    EXPECT_EQ(platform::core::asset_mime_type("/v1.0/README"), "application/octet-stream");
    EXPECT_EQ(platform::core::asset_mime_type("/blob.unknown"), "application/octet-stream");
}

}  // namespace
