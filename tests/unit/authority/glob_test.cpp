#include <gtest/gtest.h>

#include "platform/glob.h"

namespace {

struct GlobCase {
    const char* pattern;
    const char* text;
    bool matches;
};

TEST(GlobPattern, MatchesLikeTheShell) {
    const GlobCase cases[] = {
        {"main", "main", true},
        {"main", "main2", false},
        {"main", "mai", false},
        {"main", "", false},
        {"", "", true},
        {"", "a", false},
        {"m?in", "main", true},
        {"m?in", "min", false},
        {"?", "é", true},  // one character, not one byte
        {"??", "é", false},
        {"*", "", true},
        {"*", "anything/at all", true},
        {"ma*", "main", true},
        {"*in", "main", true},
        {"m*n", "mn", true},
        {"m*n", "main", true},
        {"m*n", "mainx", false},
        {"*a*b*c*", "xaxxbxxxcx", true},
        {"*a*b*c*", "xaxxcxxxbx", false},
        {"a**b", "ab", true},
        {"*/*", "a/b", true},  // no special treatment of slashes
        {"[abc]", "b", true},
        {"[abc]", "d", false},
        {"[a-c]x", "bx", true},
        {"[a-c]x", "dx", false},
        {"[!a-c]", "d", true},
        {"[!a-c]", "a", false},
        {"[^a-c]", "a", false},
        {"[]]", "]", true},
        {"[!]]", "]", false},
        {"[!]]", "a", true},
        {"[a-]", "-", true},
        {"[é]", "é", true},
        {"[[:digit:]]", "7", true},
        {"[[:digit:]]", "x", false},
        {"[[:upper:][:digit:]]", "Q", true},
        {"[\\]]", "]", true},
        {"\\*", "*", true},
        {"\\*", "a", false},
        {"\\?", "?", true},
        {"\\[", "[", true},
        {"\\a", "a", true},
        {"win-[0-9]*", "win-42", true},
        {"win-[0-9]*", "win-", false},
    };
    for (const auto& c : cases) {
        auto pattern = platform::GlobPattern::compile(c.pattern);
        ASSERT_TRUE(pattern) << c.pattern << ": " << pattern.error().message;
        EXPECT_EQ(pattern->matches(c.text), c.matches) << c.pattern << " on \"" << c.text << '"';
        EXPECT_EQ(pattern->source(), c.pattern);
    }
}

TEST(GlobPattern, RefusesMalformedPatternsWithPositionAndProblem) {
    struct Bad {
        const char* pattern;
        const char* message;
    };
    const Bad cases[] = {
        {"ab[cd", "invalid glob pattern at position 2: unclosed bracket expression"},
        {"[", "invalid glob pattern at position 0: unclosed bracket expression"},
        {"[]", "invalid glob pattern at position 0: unclosed bracket expression"},
        {"abc\\", "invalid glob pattern at position 3: dangling escape"},
        {"[z-a]", "invalid glob pattern at position 2: range out of order"},
        {"[[:nope:]]", "invalid glob pattern at position 1: unknown character class \"nope\""},
    };
    for (const auto& c : cases) {
        auto pattern = platform::GlobPattern::compile(c.pattern);
        ASSERT_FALSE(pattern) << c.pattern;
        EXPECT_EQ(pattern.error().message, c.message);
    }
}

TEST(GlobPattern, SurvivesMoves) {
    auto compiled = platform::GlobPattern::compile("ma?n");
    ASSERT_TRUE(compiled);
    platform::GlobPattern moved = std::move(compiled.value());
    EXPECT_TRUE(moved.matches("main"));
    EXPECT_EQ(moved.source(), "ma?n");
}

}  // namespace
