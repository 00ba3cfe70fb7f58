// The URL scope of the page's open_url command.
#include <gtest/gtest.h>

#include "platform/plugins/opener.h"
#include "platform/url.h"

namespace {

using platform::ScopeLists;
using platform::ScopeValue;
using platform::TypeStore;
using platform::opener::url_allowed;
using platform::opener::url_glob_matches;
using platform::opener::UrlScope;

ScopeValue url_entry(std::string pattern) {
    ScopeValue::Map map;
    map.emplace("url", ScopeValue::text(std::move(pattern)));
    return ScopeValue{std::move(map)};
}

// The scope most tests start from; they add deny or allow entries to their own copy.
ScopeLists open_url_scope() {
    ScopeLists lists;
    lists.allow = {url_entry("https://**"), url_entry("mailto:**")};
    return lists;
}

// The pattern has to cover the whole text. "*" and "?" stop at a slash, "**" crosses slashes and
// may match nothing, and a dot is an ordinary character.
TEST(UrlGlob, WildcardsAndLiterals) {
    struct Case {
        const char* pattern;
        const char* text;
        bool matches;
    };
    for (const Case& c : {
             // On "a/b//x/c", the pattern "a**b**c" matches with "/" for the first "**" and "//x/"
             // for the second; "a/c" fails because the literal b is missing.
             Case{"https://**", "https://x/y?z", true},
             Case{"https://**", "https://x/a/b/c#d", true},
             Case{"https://**", "https://", true},
             Case{"https://**", "http://x/", false},
             Case{"https://**", "https:/x", false},
             Case{"https://**", " https://x/", false},
             Case{"mailto:**", "mailto:a@b", true},
             Case{"mailto:**", "mailto:", true},
             Case{"mailto:**", "xmailto:a@b", false},
             Case{"https://*", "https://x", true},
             Case{"https://*", "https://x/y", false},
             Case{"https://*/y", "https://x/y", true},
             Case{"https://a?c/", "https://abc/", true},
             Case{"https://a?c/", "https://a/c/", false},
             Case{"https://a.b/**", "https://a.b/", true},
             Case{"https://a.b/**", "https://aXb/", false},
             Case{"**", "", true},
             Case{"", "", true},
             Case{"", "x", false},
             Case{"a**b**c", "a/b//x/c", true},
             Case{"a**b**c", "a/c", false},
         }) {
        EXPECT_EQ(url_glob_matches(c.pattern, c.text), c.matches) << c.pattern << " on " << c.text;
    }
}

TEST(UrlScopeOfTheCommand, AllowsHttpsAndMailtoAddressesOnly) {
    ScopeLists lists = open_url_scope();
    TypeStore store;
    // Each scope travels with the store that keeps its derived patterns; url_allowed takes a list
    // of such pairs.
    std::vector<std::pair<const ScopeLists*, TypeStore*>> scopes = {{&lists, &store}};
    struct Case {
        const char* input;  // what the page sends; the command tests its parsed form
        bool allowed;
    };
    for (const Case& c : {
             Case{"https://x/y?z", true},
             Case{"HTTPS://Example.ORG/Chemin", true},
             Case{"https:example.org", true},  // a special scheme: parsed as https://example.org/
             Case{"mailto:a@b", true},
             Case{"MAILTO:a@b?subject=x", true},
             Case{"http://x/y", false},
             Case{"tel:+33123456789", false},
             Case{"file:///etc/passwd", false},
             Case{"javascript:alert(1)", false},
             Case{"ftp://x/", false},
             Case{"data:text/html,<b>x</b>", false},
             Case{"tovira://localhost/index.html", false},
         }) {
        auto parsed = platform::url::parse(c.input);
        // The refused addresses must parse as well; that way their refusal comes from the scope
        // and not from the parser.
        ASSERT_TRUE(parsed.ok()) << c.input;
        EXPECT_EQ(url_allowed(parsed->href(), scopes), c.allowed) << c.input << " as " << parsed->href();
    }
    // "https:" and "https://" alone are no URL at all: the command refuses them unparsed.
    EXPECT_FALSE(platform::url::parse("https:").ok());
    EXPECT_FALSE(platform::url::parse("https://").ok());
}

TEST(UrlScopeOfTheCommand, DenyEntriesWinAndNoScopeAllowsNothing) {
    ScopeLists lists = open_url_scope();
    lists.deny = {url_entry("https://evil.example/**")};
    TypeStore store;
    EXPECT_TRUE(url_allowed("https://good.example/", {{&lists, &store}}));
    EXPECT_FALSE(url_allowed("https://evil.example/page", {{&lists, &store}}));

    // A deny entry of one scope also holds against another scope's allow entry.
    ScopeLists denying;
    denying.deny = {url_entry("mailto:**")};
    TypeStore other;
    // The first scope alone would allow this address; the second allows nothing and only denies,
    // and that is enough to refuse it.
    EXPECT_FALSE(url_allowed("mailto:a@b", {{&lists, &store}, {&denying, &other}}));

    // Nothing is allowed by default, whether there is no scope at all or, as below, one with empty
    // lists.
    EXPECT_FALSE(url_allowed("https://good.example/", {}));
    ScopeLists empty;
    TypeStore empty_store;
    EXPECT_FALSE(url_allowed("https://good.example/", {{&empty, &empty_store}}));
}

TEST(UrlScopeOfTheCommand, EntriesOtherThanUrlMapsAreIgnored) {
    ScopeLists lists;
    ScopeValue::Map path_map;
    path_map.emplace("path", ScopeValue::text("https://**"));
    ScopeValue::Map number_map;
    number_map.emplace("url", ScopeValue{1.0});
    // Three entries of the wrong shape come before a good one: bare text, a map with another key,
    // and a "url" that is a number. They are skipped without an error and do not stop the good
    // entry from being read.
    lists.allow = {ScopeValue::text("https://**"), ScopeValue{std::move(path_map)}, ScopeValue{std::move(number_map)},
                   url_entry("mailto:**")};
    UrlScope scope = platform::opener::derive_url_scope(lists);
    EXPECT_EQ(scope.allow, std::vector<std::string>{"mailto:**"});
    EXPECT_TRUE(scope.deny.empty());
}

TEST(UrlScopeOfTheCommand, IsDerivedOncePerScopeAndKeptInItsStore) {
    ScopeLists first = open_url_scope();
    ScopeLists second;
    second.allow = {url_entry("http://**")};
    TypeStore first_store, second_store;
    EXPECT_TRUE(first_store.empty());

    // The address is refused, yet the store is filled: the derivation is kept whatever the
    // verdict.
    EXPECT_FALSE(url_allowed("http://x/", {{&first, &first_store}}));
    EXPECT_FALSE(first_store.empty());
    // The maker runs only if the store has no UrlScope yet. Getting the two real patterns back
    // instead of "never" proves that url_allowed had put them there.
    auto kept = first_store.get_or_make<UrlScope>([] { return UrlScope{{"never"}, {}}; });
    EXPECT_EQ(kept->allow, (std::vector<std::string>{"https://**", "mailto:**"}));

    // Later calls use what the store holds, not the lists.
    first.allow.push_back(url_entry("http://**"));
    // The list now allows http, but the stored patterns decide. Changed lists therefore take
    // effect only with a fresh store.
    EXPECT_FALSE(url_allowed("http://x/", {{&first, &first_store}}));

    // Each scope id has its own store and its own entries.
    EXPECT_TRUE(url_allowed("http://x/", {{&first, &first_store}, {&second, &second_store}}));
    EXPECT_FALSE(second_store.empty());
}

}  // namespace
