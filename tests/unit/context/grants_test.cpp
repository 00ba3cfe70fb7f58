/*
 * Checks the command authority that build_command_authority makes from the manifests: which
 * commands are granted, to which window and origins, and with what scope. The tests share one
 * authority and look first at its stored grants, then at how the patterns match labels and
 * addresses, and last at what platform::admit answers for whole calls. Each granted command has
 * three grants, one for local pages and two for the default server, so the number that applies
 * depends on where a call comes from.
 */
#include <gtest/gtest.h>

#include <string>
#include <variant>
#include <vector>

#include "grants.h"
#include "manifests.h"

namespace {

using platform::CommandAuthority;
using platform::CommandGrant;

const CommandAuthority& authority() {
    static const CommandAuthority built = build_command_authority(build_manifests());
    return built;
}

// Listed in the order in which the grants map is walked, since the first test compares the two
// sequences element by element. A new command must go in at its sorted place.
const std::vector<std::string> GRANTED{
    "plugin:notification|batch",
    "plugin:notification|cancel",
    "plugin:notification|check_permissions",
    "plugin:notification|create_channel",
    "plugin:notification|delete_channel",
    "plugin:notification|get_active",
    "plugin:notification|get_pending",
    "plugin:notification|is_permission_granted",
    "plugin:notification|list_channels",
    "plugin:notification|notify",
    "plugin:notification|permission_state",
    "plugin:notification|register_action_types",
    "plugin:notification|register_listener",
    "plugin:notification|remove_active",
    "plugin:notification|request_permission",
    "plugin:notification|show",
    "plugin:opener|open_url",
};

// Returns marker text instead of failing, so that a wrong entry shows up in the caller's
// comparison.
std::string url_of(const platform::ScopeValue& value) {
    const auto* map = value.as_map();
    if (!map || map->size() != 1 || !map->contains("url")) return "<not a url entry>";
    const auto* text = map->at("url").as_text();
    return text ? *text : "<not text>";
}

// The label fills both of the first two fields, and local is given by the test, not worked out
// from the address.
platform::Caller caller(std::string_view address, bool local, std::string window = "main") {
    auto url = platform::url::parse(address);
    EXPECT_TRUE(url.ok()) << address;
    return platform::Caller{window, window, std::move(*url), local};
}

}  // namespace

TEST(Grants, SeventeenCommandsInOrderWithThreeGrantsEach) {
    std::vector<std::string> keys;
    for (const auto& [key, grants] : authority().grants) keys.push_back(key);
    EXPECT_EQ(keys, GRANTED);

    const std::string remote[] = {DEFAULT_URL, std::string(DEFAULT_URL) + "/*"};
    for (const auto& [key, grants] : authority().grants) {
        SCOPED_TRACE(key);
        ASSERT_EQ(grants.size(), 3u);
        EXPECT_TRUE(std::holds_alternative<platform::LocalOrigin>(grants[0].origin));
        for (int i = 1; i < 3; ++i) {
            const auto* origin = std::get_if<platform::RemoteOrigin>(&grants[i].origin);
            ASSERT_NE(origin, nullptr);
            EXPECT_EQ(origin->pattern.source(), remote[i - 1]);
        }
        for (const CommandGrant& grant : grants) {
            ASSERT_EQ(grant.window_patterns.size(), 1u);
            EXPECT_EQ(grant.window_patterns[0].source(), "main");
            EXPECT_TRUE(grant.webview_patterns.empty());
            // Only open_url refers to a scope; 1 is the key under which command_scope keeps its
            // lists.
            if (key == "plugin:opener|open_url")
                EXPECT_EQ(grant.scope_id, std::optional<std::uint64_t>(1));
            else
                EXPECT_FALSE(grant.scope_id.has_value());
        }
    }
}

TEST(Grants, PatternsMatchTheMainWindowAndTheDefaultServersHttpsPages) {
    const auto& grants = authority().grants.at("plugin:notification|notify");
    // Labels match whole and with case, so main covers neither main2 nor Main.
    EXPECT_TRUE(grants[0].window_patterns[0].matches("main"));
    for (const char* label : {"main2", "Main", "", "other"})
        EXPECT_FALSE(grants[0].window_patterns[0].matches(label)) << label;

    const std::string base = DEFAULT_URL;
    const std::string host = base.substr(base.find("://") + 3);
    for (const std::string& address :
         {base + "/", base + "/boite/42?onglet=1#haut", base + "/a/b/c"}) {
        const auto& second = std::get<platform::RemoteOrigin>(grants[1].origin).pattern;
        const auto& third = std::get<platform::RemoteOrigin>(grants[2].origin).pattern;
        EXPECT_TRUE(second.test(address)) << address;
        EXPECT_TRUE(third.test(address)) << address;
    }
    // Each address departs from the server in one respect: the scheme, an added subdomain, a
    // longer host name that begins alike, another host, or the port.
    for (const std::string& address :
         {"http://" + host + "/", "https://sous." + host + "/", "https://" + host + ".evil.example/",
          std::string("https://elsewhere.example/"), "https://" + host + ":8443/"}) {
        for (int i = 1; i < 3; ++i)
            EXPECT_FALSE(std::get<platform::RemoteOrigin>(grants[i].origin).pattern.test(address))
                << address;
    }
}

TEST(Grants, OpenUrlScopeAllowsHttpsAndMailtoOnly) {
    const auto& scopes = authority().command_scope;
    ASSERT_EQ(scopes.size(), 1u);
    ASSERT_TRUE(scopes.contains(1));
    const auto& lists = scopes.at(1);
    ASSERT_EQ(lists.allow.size(), 2u);
    EXPECT_EQ(url_of(lists.allow[0]), "https://**");
    EXPECT_EQ(url_of(lists.allow[1]), "mailto:**");
    EXPECT_TRUE(lists.deny.empty());
    const auto direct = open_url_scope();
    EXPECT_EQ(direct.allow, lists.allow);
}

TEST(Grants, AuthorityHoldsNothingElse) {
    const auto& a = authority();
    EXPECT_EQ(a.manifests.size(), 13u);
    EXPECT_TRUE(a.denied_grants.empty());
    EXPECT_TRUE(a.global_scopes.empty());
    EXPECT_FALSE(a.has_app_manifest);
    // The cache has an entry for scope id 1, as command_scope does, but that entry starts out
    // empty.
    ASSERT_EQ(a.scope_cache.size(), 1u);
    ASSERT_TRUE(a.scope_cache.contains(1));
    ASSERT_NE(a.scope_cache.at(1), nullptr);
    EXPECT_TRUE(a.scope_cache.at(1)->empty());
    ASSERT_NE(a.global_scope_cache, nullptr);
    EXPECT_TRUE(a.global_scope_cache->empty());
    // A manifest entry is not a grant: the opener manifest defines allow-open-path, yet open_path
    // must be absent here.
    for (const char* command : {"ouvrir_document_local", "plugin:opener|open_path",
                                "plugin:opener|reveal_item_in_dir", "plugin:window|close",
                                "plugin:window-state|save_window_state", "plugin:app|version"})
        EXPECT_FALSE(a.grants.contains(command)) << command;
}

// The bridge's rule applied to this program's data.
TEST(Grants, AdmissionOfPageCalls) {
    const std::string remote = std::string(DEFAULT_URL) + "/messages";
    const std::string local = "tovira://localhost/index.html";
    struct Case {
        std::string command;
        platform::Caller from;
        std::size_t grants;  // grants that applied; 0 with ok for calls admitted without grant
        bool admitted;
    };
    // A remote call to notify from main meets both server grants, so 2 apply; a local one meets
    // only grants[0], so 1 applies. The window autre fails the main pattern and gets none.
    // ouvrir_document_local has no grant at all: the remote page is refused, while a local page is
    // admitted with 0 grants from either window.
    const Case cases[] = {
        {"plugin:notification|notify", caller(remote, false), 2, true},
        {"plugin:notification|notify", caller(local, true), 1, true},
        {"plugin:opener|open_url", caller(remote, false), 2, true},
        {"plugin:notification|notify", caller(remote, false, "autre"), 0, false},
        {"plugin:notification|notify", caller(local, true, "autre"), 0, false},
        {"plugin:notification|notify", caller("https://elsewhere.example/", false), 0, false},
        {"plugin:opener|open_path", caller(remote, false), 0, false},
        {"ouvrir_document_local", caller(remote, false), 0, false},
        {"ouvrir_document_local", caller(local, true), 0, true},
        {"ouvrir_document_local", caller(local, true, "autre"), 0, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command + " from " + c.from.window_label + (c.from.local ? " local" : " remote"));
        const auto admission = platform::admit(authority(), c.command, c.from);
        ASSERT_EQ(admission.ok(), c.admitted);
        // An admitted call may have zero grants, so the count is checked apart from the success.
        if (admission.ok())
            EXPECT_EQ(admission->size(), c.grants);
        else
            EXPECT_EQ(admission.error().message, "Command " + c.command + " not allowed by ACL");
    }
}
