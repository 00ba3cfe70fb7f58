#include <gtest/gtest.h>

#include "tovira.h"

TEST(ParseUnreadCount, ReadsTheLeadingCount) {
    struct Case {
        const char* title;
        std::uint32_t count;
    };
    const Case cases[] = {
        {"(3) Boîte de réception", 3},
        {"(99+) Messages", 99},
        {"(3++) x", 3},
        {"(+5) x", 0},
        {"  (7) x", 7},
        {"\u00a0\u2003(8) x\u3000", 8},  // Unicode white space, not only ASCII blanks
        {"(007)", 7},
        {"(4294967295)", 4294967295u},
        {"(4294967296)", 0},
        {"(99999999999999999999)", 0},
        {"(12)(5)", 12},
        {"( 3)", 0},
        {"(3 )", 0},
        {"(-1)", 0},
        {"(1+2)", 0},
        {"(++3)", 0},
        {"(+)", 0},
        {"()", 0},
        {"(3", 0},
        {"x (3)", 0},
        {"((3))", 0},
        {"(\u0663)", 0},  // an Arabic-Indic digit is not an ASCII digit
        {"", 0},
        {"   ", 0},
        {"\xff(3)", 0},  // invalid UTF-8 is not white space
    };
    for (const auto& c : cases) EXPECT_EQ(parse_unread_count(c.title), c.count) << "title: " << c.title;
}

TEST(UnreadTooltipText, FollowsTheCount) {
    EXPECT_EQ(unread_tooltip_text(0), "Tovira");
    EXPECT_EQ(unread_tooltip_text(1), "Tovira \xE2\x80\x94 1 message non lu");
    EXPECT_EQ(unread_tooltip_text(2), "Tovira \xE2\x80\x94 2 messages non lus");
    EXPECT_EQ(unread_tooltip_text(4294967295u), "Tovira \xE2\x80\x94 4294967295 messages non lus");
}
