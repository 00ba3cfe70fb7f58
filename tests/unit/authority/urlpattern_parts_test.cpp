#include <gtest/gtest.h>

#include "authority/urlpattern_internal.h"

namespace {

using namespace platform::urlpattern;

TEST(RegexpTranslation, KeepsEcmaScriptMeaning) {
    const struct {
        const char* regexp;
        std::string_view subject;
        bool matches;
    } cases[] = {
        {"^a.c$", "abc", true},
        {"^a.c$", "a\nc", false},
        {"^a.c$", "a\u2028c", false},  // a line terminator in ECMAScript only
        {"^a.c$", "a\u0085c", true},
        {"^a.c$", "a\u00e9c", true},   // one code point, two bytes
        {"^abc$", "abc\n", false},     // "$" never matches before a final newline
        {"^\\s$", "\u00a0", true},
        {"^\\s$", "\ufeff", true},
        {"^\\s$", "\u0085", false},
        {"^\\S$", "x", true},
        {"^\\v$", "\v", true},
        {"^\\v$", "\n", false},  // PCRE2 would read \\v as any vertical space
        {"^\\d+$", "0123", true},
        {"^\\d$", "\u0663", false},  // ASCII digits only
        {"^\\w$", "\u00e9", false},
        {"^\\u{1F600}$", "\U0001F600", true},
        {"^\\ud83d\\ude00$", "\U0001F600", true},
        {"^\\x41\\u0042$", "AB", true},
        {"^\\cJ$", "\n", true},
        {"^\\0$", std::string_view("\0", 1), true},
        {"^[^]$", "\n", true},
        {"^[]$", "", false},
        {"^[]?$", "", true},
        {"^[[a-z]--[aeiou]]+$", "bcd", true},
        {"^[[a-z]--[aeiou]]+$", "bad", false},
        {"^[\\w&&\\d]+$", "42", true},
        {"^[\\w&&\\d]+$", "4x", false},
        {"^[^[a-c][x-z]]$", "d", true},
        {"^[^[a-c][x-z]]$", "y", false},
        {"^[\\q{abc|d}]$", "abc", true},
        {"^[\\q{abc|d}]$", "d", true},
        {"^[\\q{abc|d}]$", "ab", false},
        {"^[\\q{|x}]y$", "xy", true},
        {"^[\\q{|x}]y$", "y", true},
        {"^(a)\\1$", "aa", true},
        {"^(?<x>a)\\k<x>$", "aa", true},
        {"^a{2,3}$", "aaa", true},
        {"^a{2,3}$", "aaaa", false},
        {"^(?:ab)+?$", "abab", true},
        {"(?<=a)b", "ab", true},
        {"^\\p{Lu}$", "\u00c9", true},
        {"^\\p{Script=Greek}$", "\u03b1", true},
        {"^\\P{L}$", "1", true},
        {"^\\/\\.\\*$", "/.*", true},
    };
    for (const auto& c : cases) {
        auto result = regexp_test(c.regexp, c.subject);
        ASSERT_TRUE(result) << c.regexp << ": " << result.error().message;
        EXPECT_EQ(result.value(), c.matches) << c.regexp << " on \"" << c.subject << '"';
    }
}

TEST(RegexpTranslation, RefusesWhatEcmaScriptRefusesInItsUnicodeModes) {
    const char* refused[] = {
        "\\m",      "\\H",       "(?R)",   "a**",     "a*+",   "*a",     "a{",    "a}",
        "]",        "(a",        "a)",     "[a",      "[(]",   "[a-]",   "[a&&&b]", "[z-a]",
        "a{3,2}",   "(?=a)*",    "\\u{110000}", "\\c1", "\\01", "[a--b&&c]", "[^\\q{ab}]",
        "\\p{Nope=X}",
    };
    for (const char* regexp : refused) EXPECT_FALSE(regexp_test(regexp, "a")) << regexp;
}

TEST(RegexpTranslation, EmptyIterationsOfQuantifiedGroupsLeaveTheGroupUnmatched) {
    // In ECMAScript the optional group after a greedy (.*) stays unset rather than empty.
    platform::UrlPatternInit init;
    init.pathname = "/:first(.*):second(.*)?";
    auto pattern = platform::UrlPattern::compile(init);
    ASSERT_TRUE(pattern) << pattern.error().message;
    platform::UrlPatternInit input;
    input.pathname = "/foo";
    auto result = pattern->exec(input);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->pathname.groups.at("first"), std::optional<std::string>("foo"));
    EXPECT_EQ(result->pathname.groups.at("second"), std::nullopt);
}

TEST(RegexpTranslation, IgnoreCaseFoldsUnicode) {
    auto result = regexp_test("^\u00e9T\u00c9$", "\u00c9t\u00e9", true);
    ASSERT_TRUE(result);
    EXPECT_TRUE(result.value());
}

TEST(Tokenizer, StrictRefusesWhatLenientMarksInvalid) {
    for (const char* input : {"a\\", ":", "(", "()", "(?x)", "(a(b))", "(\u00e9)"}) {
        EXPECT_FALSE(tokenize(input, Policy::Strict)) << input;
        auto lenient = tokenize(input, Policy::Lenient);
        ASSERT_TRUE(lenient) << input;
        const bool marked = std::any_of(lenient->begin(), lenient->end(), [](const Token& t) {
            return t.type == TokenType::InvalidChar;
        });
        EXPECT_TRUE(marked) << input;
    }
}

TEST(Tokenizer, ReadsNamesRegexpsAndEscapes) {
    auto tokens = tokenize("/:caf\u00e9(\\d+)\\:*{x}?", Policy::Strict);
    ASSERT_TRUE(tokens);
    const std::vector<std::pair<TokenType, std::string>> expected = {
        {TokenType::Char, "/"},          {TokenType::Name, "caf\u00e9"},
        {TokenType::Regexp, "\\d+"},     {TokenType::EscapedChar, ":"},
        {TokenType::Asterisk, "*"},      {TokenType::Open, "{"},
        {TokenType::Char, "x"},          {TokenType::Close, "}"},
        {TokenType::OtherModifier, "?"}, {TokenType::End, ""},
    };
    ASSERT_EQ(tokens->size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ((*tokens)[i].type, expected[i].first) << i;
        EXPECT_EQ((*tokens)[i].value, expected[i].second) << i;
    }
}

TEST(PatternParser, GeneratesTheStandardsRegexpAndPatternString) {
    const EncodingCallback identity = [](std::string_view v) -> platform::Result<std::string> {
        return std::string(v);
    };
    const struct {
        const char* pattern;
        const char* regexp;
        const char* normalised;
        std::vector<std::string> names;
    } cases[] = {
        {"/foo/:bar", "^\\/foo(?:\\/([^\\/]+?))$", "/foo/:bar", {"bar"}},
        {"/foo/:bar?", "^\\/foo(?:\\/([^\\/]+?))?$", "/foo/:bar?", {"bar"}},
        {"/foo/:bar+", "^\\/foo(?:\\/((?:[^\\/]+?)(?:\\/(?:[^\\/]+?))*))$", "/foo/:bar+", {"bar"}},
        {"/foo/*", "^\\/foo(?:\\/(.*))$", "/foo/*", {"0"}},
        {"/(\\d+)/(.*)", "^(?:\\/(\\d+))(?:\\/(.*))$", "/(\\d+)/*", {"0", "1"}},
        {"{/a}?/b", "^(?:\\/a)?\\/b$", "{/a}?/b", {}},
        {"/:a{-:b}", "^(?:\\/([^\\/]+?))(?:-([^\\/]+?))$", "/:a{-:b}", {"a", "b"}},
    };
    for (const auto& c : cases) {
        auto parts = parse_pattern_string(c.pattern, pathname_options(), identity);
        ASSERT_TRUE(parts) << c.pattern << ": " << parts.error().message;
        const GeneratedRegexp generated = generate_regexp(parts.value(), pathname_options());
        EXPECT_EQ(generated.source, c.regexp) << c.pattern;
        EXPECT_EQ(generated.names, c.names) << c.pattern;
        EXPECT_EQ(generate_pattern_string(parts.value(), pathname_options()), c.normalised) << c.pattern;
    }
    EXPECT_FALSE(parse_pattern_string("/:a/:a", pathname_options(), identity));  // duplicate name
    EXPECT_FALSE(parse_pattern_string("/{a", pathname_options(), identity));     // unclosed group
}

}  // namespace
