// Failure names, the hosts the program relies on, state overrides and the getters.
#include <gtest/gtest.h>

#include <string>

#include "platform/url.h"

namespace {

using platform::url::Failure;
using platform::url::HostKind;
using platform::url::State;
using platform::url::Url;

Url must_parse(std::string_view input, const Url* base = nullptr) {
    auto result = platform::url::parse(input, base);
    EXPECT_TRUE(result.ok()) << input << ": " << (result ? "" : result.error().message);
    return result ? std::move(*result) : Url{};
}

TEST(UrlFailures, NamesTheFailure) {
    struct Case {
        const char* input;
        const char* base;
        const char* failure;
    };
    const Case cases[] = {
        {"", nullptr, "relative URL without a base"},
        {"app.tovira.example", nullptr, "relative URL without a base"},
        {"/chemin", nullptr, "relative URL without a base"},
        {"https://", nullptr, "empty host"},
        {"https://user@/x", nullptr, "empty host"},
        {"http://:80/", nullptr, "empty host"},
        {"http://a:99999", nullptr, "invalid port number"},
        {"http://a:8o", nullptr, "invalid port number"},
        {"http://a b/", nullptr, "invalid domain character"},
        {"http://a%25b/", nullptr, "invalid domain character"},
        {"foo://a<b/", nullptr, "invalid domain character"},
        {"http://\xC2\xAD/", nullptr, "invalid international domain name"},
        {"http://xn--a\xC3\xA9.com/", nullptr, "invalid international domain name"},
        {"http://1.2.3.256/", nullptr, "invalid IPv4 address"},
        {"http://1.2.3.4.5/", nullptr, "invalid IPv4 address"},
        {"http://0x100000000/", nullptr, "invalid IPv4 address"},
        {"http://[::1/", nullptr, "invalid IPv6 address"},
        {"http://[1:2:3:4:5:6:7:8:9]/", nullptr, "invalid IPv6 address"},
        {"http://[::1.2.3]/", nullptr, "invalid IPv6 address"},
        {"page", "mailto:someone@example.com", "relative URL with a cannot-be-a-base base"},
    };
    for (const Case& c : cases) {
        std::optional<Url> base;
        if (c.base) base = must_parse(c.base);
        auto result = platform::url::parse(c.input, base ? &*base : nullptr);
        ASSERT_FALSE(result.ok()) << c.input << " parsed as " << result->href();
        EXPECT_EQ(result.error().message, c.failure) << c.input;
    }
    auto detailed = platform::url::parse_detailed("https://a:70000/");
    EXPECT_FALSE(detailed.url);
    EXPECT_EQ(detailed.failure, Failure::InvalidPort);
}

TEST(UrlHosts, HostsAsTheProgramReadsThem) {
    struct Case {
        const char* input;
        std::optional<std::string> host;
        HostKind kind;
        const char* href;
    };
    const Case cases[] = {
        {"https://App.Tovira.EXAMPLE:8443/x", "app.tovira.example", HostKind::Domain,
         "https://app.tovira.example:8443/x"},
        {"https://app.tovira.example.", "app.tovira.example.", HostKind::Domain,
         "https://app.tovira.example./"},
        {"https://app.tovira.example:443", "app.tovira.example", HostKind::Domain,
         "https://app.tovira.example/"},
        {"file:///tmp/x", "", HostKind::Empty, "file:///tmp/x"},
        {"file://localhost/tmp/x", "", HostKind::Empty, "file:///tmp/x"},
        {"https://b\xC3\xBC" "cher.example/", "xn--bcher-kva.example", HostKind::Domain,
         "https://xn--bcher-kva.example/"},
        {"https://\xE2\x98\x83.example/", "xn--n3h.example", HostKind::Domain,
         "https://xn--n3h.example/"},
        {"http://%41pp.example/", "app.example", HostKind::Domain, "http://app.example/"},
        {"http://0x7f.1/", "127.0.0.1", HostKind::Ipv4, "http://127.0.0.1/"},
        {"http://3232235777/", "192.168.1.1", HostKind::Ipv4, "http://192.168.1.1/"},
        {"http://[0:0:0:0:0:FFFF:c000:0280]:8080/", "[::ffff:c000:280]", HostKind::Ipv6,
         "http://[::ffff:c000:280]:8080/"},
        {"http://[1:0:0:2:0:0:0:3]/", "[1:0:0:2::3]", HostKind::Ipv6, "http://[1:0:0:2::3]/"},
        {"sc://Opaque.Host/", "Opaque.Host", HostKind::Opaque, "sc://Opaque.Host/"},
        {"about:blank", std::nullopt, HostKind::Empty, "about:blank"},
        {"mailto:Someone@Example.com", std::nullopt, HostKind::Empty, "mailto:Someone@Example.com"},
        {"data:text/html,<p>Salut</p>", std::nullopt, HostKind::Empty,
         "data:text/html,<p>Salut</p>"},
        {"tovira://localhost/index.html", "localhost", HostKind::Opaque,
         "tovira://localhost/index.html"},
    };
    for (const Case& c : cases) {
        Url url = must_parse(c.input);
        EXPECT_EQ(url.host, c.host) << c.input;
        EXPECT_EQ(url.host_kind, c.kind) << c.input;
        EXPECT_EQ(url.href(), c.href) << c.input;
    }
}

TEST(UrlGetters, ComponentsOfAFullUrl) {
    Url url = must_parse("HTTPS://us%65r:p@ss@App.Tovira.example:8443/a/./b/../c?q=1 2#fr ag");
    EXPECT_EQ(url.protocol(), "https:");
    EXPECT_EQ(url.username, "us%65r");
    EXPECT_EQ(url.password, "p%40ss");
    EXPECT_EQ(url.host_text(), "app.tovira.example:8443");
    EXPECT_EQ(url.hostname(), "app.tovira.example");
    EXPECT_EQ(url.port_text(), "8443");
    EXPECT_EQ(url.pathname(), "/a/c");
    EXPECT_EQ(url.search(), "?q=1%202");
    EXPECT_EQ(url.hash(), "#fr%20ag");
    EXPECT_EQ(url.origin(), "https://app.tovira.example:8443");
    EXPECT_EQ(url.href(true), "https://us%65r:p%40ss@app.tovira.example:8443/a/c?q=1%202");

    Url relative = must_parse("../d?x#y", &url);
    EXPECT_EQ(relative.href(), "https://us%65r:p%40ss@app.tovira.example:8443/d?x#y");

    Url empty_parts = must_parse("https://h/?#");
    EXPECT_EQ(empty_parts.search(), "");
    EXPECT_EQ(empty_parts.hash(), "");
    EXPECT_EQ(empty_parts.href(), "https://h/?#");

    EXPECT_EQ(must_parse("blob:https://h:1/uuid").origin(), "https://h:1");
    EXPECT_EQ(must_parse("blob:file:///x").origin(), "null");
    EXPECT_EQ(must_parse("file:///x").origin(), "null");
}

TEST(UrlOverrides, SettersOfTheUrlApi) {
    struct Case {
        const char* start;
        const char* input;
        State state;
        bool ok;
        const char* href;
    };
    const Case cases[] = {
        {"http://h/p", "HTTPS:", State::SchemeStart, true, "https://h/p"},
        {"http://h:443/p", "https:", State::SchemeStart, true, "https://h/p"},
        {"http://h/p", "foo:", State::SchemeStart, true, "http://h/p"},
        {"foo://h/p", "http:", State::SchemeStart, true, "foo://h/p"},
        {"http://u@h/p", "file:", State::SchemeStart, true, "http://u@h/p"},
        {"http://h/p", "https", State::SchemeStart, false, "http://h/p"},
        {"http://h/p", "1x:", State::SchemeStart, false, "http://h/p"},
        {"http://h/p", "Other.Example", State::Hostname, true, "http://other.example/p"},
        {"http://h/p", "x:1", State::Hostname, false, "http://h/p"},
        {"http://h/p", "x:1", State::Host, true, "http://x:1/p"},
        {"http://h/p", "", State::Hostname, false, "http://h/p"},
        {"http://h/p", "8080", State::Port, true, "http://h:8080/p"},
        {"http://h:1/p", "80", State::Port, true, "http://h/p"},
        {"http://h/p", "12ab", State::Port, true, "http://h:12/p"},
        {"http://h/p", "99999", State::Port, false, "http://h/p"},
        {"http://h/p", "a/b c?d", State::PathStart, true, "http://h/a/b%20c%3Fd"},
        {"http://h/p", "a=b c#d", State::Query, true, "http://h/p?a=b%20c%23d"},
        {"http://h/p", "a b#c", State::Fragment, true, "http://h/p#a%20b#c"},
        {"file:///p", "server", State::Host, true, "file://server/p"},
        {"file://server/p", "localhost", State::Host, true, "file:///p"},
        // States that need a base fail instead of reading one that is not there.
        {"http://h/p", "x", State::Relative, false, "http://h/p"},
        {"http://h/p", "x", State::RelativeSlash, false, "http://h/p"},
        {"http://h/p", "/x", State::SpecialRelativeOrAuthority, false, "http://h/p"},
        {"http://h/p", "x", State::NoScheme, false, "http://h/p"},
    };
    for (const Case& c : cases) {
        Url url = must_parse(c.start);
        // The setters start the query and the fragment afresh before the parse.
        if (c.state == State::Query) url.query.emplace();
        if (c.state == State::Fragment) url.fragment.emplace();
        if (c.state == State::PathStart) url.path.clear();
        EXPECT_EQ(platform::url::parse_with_override(c.input, url, c.state), c.ok)
            << c.start << " <- " << c.input;
        EXPECT_EQ(url.href(), c.href) << c.start << " <- " << c.input;
    }
}

TEST(UrlParse, InputIsCleanedBeforeParsing) {
    // Leading and trailing controls and spaces go, tabs and newlines anywhere, and
    // ill-formed UTF-8 becomes U+FFFD.
    EXPECT_EQ(must_parse(" \x01https://h/a\tb\nc\r \x1f").href(), "https://h/abc");
    EXPECT_EQ(must_parse("https://h/\xFF\xC3").href(), "https://h/%EF%BF%BD%EF%BF%BD");
    EXPECT_EQ(must_parse("https://h/\xE2\x82").href(), "https://h/%EF%BF%BD");
    EXPECT_EQ(must_parse(std::string_view("https://h/\0x", 12)).href(), "https://h/%00x");
}

}  // namespace
