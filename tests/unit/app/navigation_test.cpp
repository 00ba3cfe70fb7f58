#include <gtest/gtest.h>

#include "tovira.h"

namespace {

bool internal(const char* address, const char* allowed_host) {
    auto url = platform::url::parse(address);
    EXPECT_TRUE(url.ok()) << address;
    return url.ok() && is_internal_url(*url, allowed_host);
}

}  // namespace

TEST(IsInternalUrl, KeepsTheApplicationAndTheDefaultDomainInside) {
    struct Case {
        const char* address;
        const char* allowed_host;
        bool internal;
    };
    const Case cases[] = {
        {"https://app.tovira.example/boite", "app.tovira.example", true},
        {"https://tovira.example/", "app.tovira.example", true},
        {"https://sub.tovira.example/", "app.tovira.example", true},
        {"https://a.b.tovira.example/", "", true},
        {"https://TOVIRA.example/", "", true},              // the parser lowers the host
        {"https://xtovira.example/", "app.tovira.example", false},
        {"https://tovira.example./", "app.tovira.example", false},
        {"https://tovira.example.evil.test/", "app.tovira.example", false},
        {"https://foreign.test/", "app.tovira.example", false},
        {"http://app.tovira.example:8443/x", "app.tovira.example", true},  // port plays no part
        {"http://localhost:8080/", "localhost", true},
        {"http://127.0.0.1/", "127.0.0.1", true},
        {"http://[::1]/", "[::1]", true},
        {"https://foreign.test/", "", false},               // start URL without a host
        {"about:blank", "app.tovira.example", true},
        {"data:text/html,x", "app.tovira.example", true},
        {"mailto:a@b.example", "app.tovira.example", true},
        {"tel:+33123", "app.tovira.example", true},
        {"file:///tmp/x.html", "", true},
        {"tovira://localhost/index.html", "app.tovira.example", true},
        {"ftp://foreign.test/", "app.tovira.example", true},  // only http and https are policed
    };
    for (const auto& c : cases)
        EXPECT_EQ(internal(c.address, c.allowed_host), c.internal) << c.address << " / " << c.allowed_host;
}
