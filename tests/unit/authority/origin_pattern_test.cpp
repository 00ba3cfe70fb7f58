#include <gtest/gtest.h>

#include "platform/url.h"
#include "platform/urlpattern.h"

namespace {

using platform::UrlPattern;

bool origin_matches(const UrlPattern& pattern, const char* address) {
    auto url = platform::url::parse(address);
    EXPECT_TRUE(url) << address;
    return url && pattern.test(url.value());
}

TEST(OriginPattern, BothGrantFormsMatchExactlyTheHttpsPagesOfTheHost) {
    const struct {
        const char* address;
        bool matches;
    } cases[] = {
        {"https://app.tovira.example", true},
        {"https://app.tovira.example/", true},
        {"https://app.tovira.example/inbox/42", true},
        {"https://app.tovira.example/inbox?tab=unread#message-7", true},
        {"https://app.tovira.example:443/settings", true},  // the default port is no port
        {"https://APP.Tovira.Example/", true},
        {"https://user:pass@app.tovira.example/", true},  // credentials do not change the origin
        {"http://app.tovira.example/", false},
        {"wss://app.tovira.example/", false},
        {"https://app.tovira.example:8443/", false},
        {"https://eu.app.tovira.example/", false},
        {"https://tovira.example/", false},
        {"https://app.tovira.example.evil.test/", false},
        {"https://app.tovira.example.evil/", false},
        {"https://xapp.tovira.example/", false},
        {"https://app.tovira.example./", false},
        {"https://evil.test/https://app.tovira.example/", false},
        {"https://evil.test/?u=https://app.tovira.example", false},
        {"tovira://localhost/index.html", false},
    };
    for (const char* source : {"https://app.tovira.example", "https://app.tovira.example/*"}) {
        auto pattern = UrlPattern::compile_origin(source);
        ASSERT_TRUE(pattern) << source << ": " << pattern.error().message;
        EXPECT_EQ(pattern->source(), source);
        for (const auto& c : cases) {
            EXPECT_EQ(origin_matches(pattern.value(), c.address), c.matches)
                << source << " against " << c.address;
            // The URL text form runs the same matcher after parsing.
            EXPECT_EQ(pattern->test(c.address), c.matches) << source << " against " << c.address;
        }
    }
}

TEST(OriginPattern, EmptySearchHashAndRootPathAreRelaxed) {
    // Under plain compile() these would demand an empty query, fragment and the root path.
    auto plain = UrlPattern::compile("https://app.tovira.example/?#");
    ASSERT_TRUE(plain);
    EXPECT_FALSE(plain->test("https://app.tovira.example/inbox?tab=1#x"));
    auto relaxed = UrlPattern::compile_origin("https://app.tovira.example/?#");
    ASSERT_TRUE(relaxed);
    EXPECT_EQ(relaxed->pathname(), "*");
    EXPECT_EQ(relaxed->search(), "*");
    EXPECT_EQ(relaxed->hash(), "*");
    EXPECT_TRUE(relaxed->test("https://app.tovira.example/inbox?tab=1#x"));
}

TEST(OriginPattern, GivenPathsAndQueriesStillRestrict) {
    auto pattern = UrlPattern::compile_origin("https://app.tovira.example/inbox/:id/view?tab=unread");
    ASSERT_TRUE(pattern);
    EXPECT_TRUE(pattern->test("https://app.tovira.example/inbox/4/view?tab=unread#top"));
    EXPECT_FALSE(pattern->test("https://app.tovira.example/inbox/4/view?tab=all"));
    EXPECT_FALSE(pattern->test("https://app.tovira.example/settings?tab=unread"));
}

TEST(OriginPattern, RefusesPatternsThatDoNotCompile) {
    EXPECT_FALSE(UrlPattern::compile_origin("/relative/only"));
    EXPECT_FALSE(UrlPattern::compile_origin("https://app.tovira.example/(unclosed"));
    EXPECT_FALSE(UrlPattern::compile_origin("https://bad host/"));
}

}  // namespace

namespace {

TEST(UrlPatternApi, ReportsRegexpGroupsOnlyForRegexpParts) {
    const struct {
        const char* pattern;
        bool has_regexp_groups;
    } cases[] = {
        {"https://example.com/:id", false},
        {"https://*.example.com/*", false},
        {"https://example.com/(\\d+)", true},
        {"https://example.com/:id([a-z]+)", true},
        {"https://(www|api).example.com/", true},
        {"https://example.com/?q=(a|b)", true},
    };
    for (const auto& c : cases) {
        auto pattern = UrlPattern::compile(c.pattern);
        ASSERT_TRUE(pattern) << c.pattern << ": " << pattern.error().message;
        EXPECT_EQ(pattern->has_regexp_groups(), c.has_regexp_groups) << c.pattern;
    }
}

TEST(UrlPatternApi, ExecNamesGroupsAndIgnoreCaseSparesTheHost) {
    auto pattern = UrlPattern::compile("https://:sub.example.com/users/:id/*", std::nullopt,
                                       platform::UrlPatternOptions{true});
    ASSERT_TRUE(pattern) << pattern.error().message;
    auto result = pattern->exec("https://eu.example.com/USERS/42/photos/7");
    ASSERT_TRUE(result);
    EXPECT_EQ(result->inputs, std::vector<std::string>{"https://eu.example.com/USERS/42/photos/7"});
    EXPECT_EQ(result->hostname.groups.at("sub"), std::optional<std::string>("eu"));
    EXPECT_EQ(result->pathname.groups.at("id"), std::optional<std::string>("42"));
    EXPECT_EQ(result->pathname.groups.at("0"), std::optional<std::string>("photos/7"));
    // Hosts are lower-cased by the URL parser; a dotted host is not one segment.
    EXPECT_FALSE(pattern->test("https://a.b.example.com/users/1/x"));
    EXPECT_FALSE(pattern->test("https://eu.example.com/members/1/x"));
}

}  // namespace
