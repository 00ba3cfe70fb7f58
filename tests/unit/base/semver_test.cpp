/*
 * Pins down how version text is parsed, which message each kind of malformed text produces and
 * that a pre-release takes part in equality. Parsing returns a result that holds either the
 * version or an error, so the tests check ok() before they look inside. The error cases compare
 * whole messages, so a change of wording in the parser must be matched here.
 */
#include <gtest/gtest.h>

#include <string>

#include "platform/context.h"

using platform::SemVer;

TEST(SemVer, ParsesPlainVersion) {
    auto v = SemVer::parse("1.0.0");
    ASSERT_TRUE(v.ok()) << v.error().message;
    EXPECT_EQ(v->major, 1u);
    EXPECT_EQ(v->minor, 0u);
    EXPECT_EQ(v->patch, 0u);
    EXPECT_TRUE(v->pre_release.empty());
    EXPECT_TRUE(v->build.empty());
    EXPECT_EQ(*v, (SemVer{1, 0, 0, {}, {}}));
}

TEST(SemVer, ParsesPreReleaseAndBuild) {
    // Only the first hyphen opens the pre-release: "x-y" stays one identifier. Build metadata is
    // kept as one string, dots included, and "007" may have leading zeros there.
    auto v = SemVer::parse("10.20.30-rc.1.x-y+build.007.sha-5");
    ASSERT_TRUE(v.ok()) << v.error().message;
    EXPECT_EQ(v->major, 10u);
    EXPECT_EQ(v->minor, 20u);
    EXPECT_EQ(v->patch, 30u);
    EXPECT_EQ(v->pre_release, (std::vector<std::string>{"rc", "1", "x-y"}));
    EXPECT_EQ(v->build, "build.007.sha-5");

    auto only_build = SemVer::parse("0.0.1+20240101");
    ASSERT_TRUE(only_build.ok());
    EXPECT_TRUE(only_build->pre_release.empty());
    EXPECT_EQ(only_build->build, "20240101");

    // This is 2^64 - 1, the largest value that fits; the last malformed case below is one higher
    // and must be refused, not wrapped.
    auto max = SemVer::parse("18446744073709551615.0.0");
    ASSERT_TRUE(max.ok());
    EXPECT_EQ(max->major, UINT64_MAX);
}

TEST(SemVer, RejectsMalformedVersionsWithNamedErrors) {
    struct Case {
        const char* text;
        const char* message;
    };
    // The message names the part being read when parsing stopped: "1.0" lacks its patch, while
    // "1,0.0" has a complete major followed by a wrong separator.
    const Case cases[] = {
        {"", "empty string, expected a semver version"},
        {"1.0", "unexpected end of input while parsing patch version number"},
        {"1", "unexpected end of input while parsing minor version number"},
        {"1.", "unexpected end of input while parsing minor version number"},
        {"01.0.0", "invalid leading zero in major version number"},
        {"1.00.0", "invalid leading zero in minor version number"},
        {"1.0.0-", "empty identifier segment in pre-release identifier"},
        {"1.0.0-a..b", "empty identifier segment in pre-release identifier"},
        {"1.0.0-01", "invalid leading zero in pre-release identifier"},
        {"1.0.0+", "empty identifier segment in build metadata"},
        {"1.0.x", "unexpected character 'x' while parsing patch version number"},
        {"v1.0.0", "unexpected character 'v' while parsing major version number"},
        {"1,0.0", "unexpected character ',' after major version number"},
        {"1.0.0 ", "unexpected character ' ' after patch version number"},
        {"1.0.0-a_b", "unexpected character '_' in pre-release identifier"},
        {"1.0.0+a+b", "unexpected character '+' in build metadata"},
        {"18446744073709551616.0.0", "value of major version number exceeds u64::MAX"},
    };
    for (const auto& c : cases) {
        auto v = SemVer::parse(c.text);
        ASSERT_FALSE(v.ok()) << '"' << c.text << '"';
        EXPECT_EQ(v.error().message, c.message) << '"' << c.text << '"';
    }
}

TEST(SemVer, PreReleaseMakesVersionsDiffer) {
    auto release = SemVer::parse("1.0.0");
    auto pre = SemVer::parse("1.0.0-alpha");
    ASSERT_TRUE(release.ok() && pre.ok());
    EXPECT_NE(*release, *pre);
}
