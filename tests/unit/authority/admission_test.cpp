#include <gtest/gtest.h>

#include <array>

#include "platform/authority.h"

namespace {

using namespace platform;

constexpr std::string_view DEFAULT_URL = "https://app.tovira.example";

constexpr std::array<std::string_view, 17> GRANTED_KEYS = {
    "plugin:notification|batch", "plugin:notification|cancel",
    "plugin:notification|check_permissions", "plugin:notification|create_channel",
    "plugin:notification|delete_channel", "plugin:notification|get_active",
    "plugin:notification|get_pending", "plugin:notification|is_permission_granted",
    "plugin:notification|list_channels", "plugin:notification|notify",
    "plugin:notification|permission_state", "plugin:notification|register_action_types",
    "plugin:notification|register_listener", "plugin:notification|remove_active",
    "plugin:notification|request_permission", "plugin:notification|show",
    "plugin:opener|open_url",
};

GlobPattern glob(std::string_view text) {
    auto compiled = GlobPattern::compile(text);
    if (!compiled) fatal(compiled.error().message);
    return std::move(compiled.value());
}

CommandGrant grant(CallerOrigin origin, std::optional<std::uint64_t> scope) {
    CommandGrant g{std::move(origin), {}, {}, scope};
    g.window_patterns.push_back(glob("main"));
    return g;
}

RemoteOrigin remote(const std::string& text) {
    auto compiled = UrlPattern::compile_origin(text);
    if (!compiled) fatal(compiled.error().message);
    return RemoteOrigin{std::move(compiled.value())};
}

// The authority as the program builds it: every key with its three grants.
CommandAuthority program_authority() {
    CommandAuthority authority;
    for (std::string_view key : GRANTED_KEYS) {
        const std::optional<std::uint64_t> scope =
            key == "plugin:opener|open_url" ? std::optional<std::uint64_t>(1) : std::nullopt;
        std::vector<CommandGrant> grants;
        grants.push_back(grant(LocalOrigin{}, scope));
        grants.push_back(grant(remote(std::string(DEFAULT_URL)), scope));
        grants.push_back(grant(remote(std::string(DEFAULT_URL) + "/*"), scope));
        authority.grants.emplace(std::string(key), std::move(grants));
    }
    authority.scope_cache.emplace(1, std::make_unique<TypeStore>());
    return authority;
}

Caller caller(const char* window, const char* address, bool local) {
    auto url = url::parse(address);
    if (!url) fatal(std::string("bad test address ") + address);
    return Caller{window, window, std::move(url.value()), local};
}

enum class Outcome { Granted, WithoutGrant, Refused };

Outcome outcome_of(const Admission& admission) {
    if (!admission) return Outcome::Refused;
    return admission->empty() ? Outcome::WithoutGrant : Outcome::Granted;
}

const char* const GRANTED = "plugin:notification|notify";
const char* const UNGRANTED = "plugin:opener|open_path";
const char* const APPLICATION = "ouvrir_document_local";

TEST(Admission, FollowsTheProgramsTable) {
    const CommandAuthority authority = program_authority();
    const struct {
        Caller who;
        Outcome granted, ungranted, application;
    } rows[] = {
        {caller("main", "tovira://localhost/index.html", true),
         Outcome::Granted, Outcome::Refused, Outcome::WithoutGrant},
        {caller("other", "tovira://localhost/index.html", true),
         Outcome::Refused, Outcome::Refused, Outcome::WithoutGrant},
        {caller("main", "https://app.tovira.example/inbox?x=1#y", false),
         Outcome::Granted, Outcome::Refused, Outcome::Refused},
        // Any other page.
        {caller("other", "https://app.tovira.example/", false),
         Outcome::Refused, Outcome::Refused, Outcome::Refused},
        {caller("main", "https://eu.app.tovira.example/", false),
         Outcome::Refused, Outcome::Refused, Outcome::Refused},
        {caller("main", "https://files.tovira.example/", false),
         Outcome::Refused, Outcome::Refused, Outcome::Refused},
        {caller("main", "http://app.tovira.example/", false),
         Outcome::Refused, Outcome::Refused, Outcome::Refused},
        {caller("main", "https://app.tovira.example:8443/", false),
         Outcome::Refused, Outcome::Refused, Outcome::Refused},
        {caller("main", "https://app.tovira.example.evil.test/", false),
         Outcome::Refused, Outcome::Refused, Outcome::Refused},
        {caller("main", "https://xapp.tovira.example/", false),
         Outcome::Refused, Outcome::Refused, Outcome::Refused},
        {caller("main", "https://app.tovira.example./", false),
         Outcome::Refused, Outcome::Refused, Outcome::Refused},
        {caller("main", "https://elsewhere.test/", false),
         Outcome::Refused, Outcome::Refused, Outcome::Refused},
        // A remote page that happens to use the asset scheme's address is still remote.
        {caller("main", "tovira://localhost/index.html", false),
         Outcome::Refused, Outcome::Refused, Outcome::Refused},
    };
    for (const auto& row : rows) {
        const std::string where = row.who.window_label + " " + row.who.url.href();
        EXPECT_EQ(outcome_of(admit(authority, GRANTED, row.who)), row.granted) << where;
        EXPECT_EQ(outcome_of(admit(authority, UNGRANTED, row.who)), row.ungranted) << where;
        EXPECT_EQ(outcome_of(admit(authority, APPLICATION, row.who)), row.application) << where;
    }
}

TEST(Admission, RefusalsNameTheFullCommand) {
    const CommandAuthority authority = program_authority();
    const Caller page = caller("main", "https://app.tovira.example/", false);
    auto refused = admit(authority, APPLICATION, page);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "Command ouvrir_document_local not allowed by ACL");
    refused = admit(authority, UNGRANTED, page);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "Command plugin:opener|open_path not allowed by ACL");
    const Caller subdomain = caller("main", "https://eu.app.tovira.example/", false);
    refused = admit(authority, GRANTED, subdomain);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "Command plugin:notification|notify not allowed by ACL");
}

TEST(Admission, HandsOnTheGrantsThatApplied) {
    const CommandAuthority authority = program_authority();
    const auto& listed = authority.grants.at("plugin:opener|open_url");

    auto remote_call = admit(authority, "plugin:opener|open_url",
                             caller("main", "https://app.tovira.example/a/b", false));
    ASSERT_TRUE(remote_call);
    ASSERT_EQ(remote_call->size(), 2u);  // both remote patterns, in list order
    EXPECT_EQ((*remote_call)[0], &listed[1]);
    EXPECT_EQ((*remote_call)[1], &listed[2]);
    EXPECT_EQ((*remote_call)[0]->scope_id, std::optional<std::uint64_t>(1));

    auto local_call = admit(authority, "plugin:opener|open_url",
                            caller("main", "tovira://localhost/", true));
    ASSERT_TRUE(local_call);
    ASSERT_EQ(local_call->size(), 1u);
    EXPECT_EQ((*local_call)[0], &listed[0]);
}

TEST(Admission, EveryGrantedKeyIsAdmittedFromTheDefaultHost) {
    const CommandAuthority authority = program_authority();
    const Caller page = caller("main", "https://app.tovira.example/", false);
    for (std::string_view key : GRANTED_KEYS)
        EXPECT_EQ(outcome_of(admit(authority, key, page)), Outcome::Granted) << key;
    // A near miss of a key is another command.
    EXPECT_EQ(outcome_of(admit(authority, "plugin:notification|notify ", page)), Outcome::Refused);
    EXPECT_EQ(outcome_of(admit(authority, "plugin:Notification|notify", page)), Outcome::Refused);
}

TEST(Admission, CredentialsInTheAddressDoNotChangeTheOrigin) {
    const CommandAuthority authority = program_authority();
    const Caller page = caller("main", "https://user:pass@app.tovira.example/", false);
    EXPECT_EQ(outcome_of(admit(authority, GRANTED, page)), Outcome::Granted);
    const Caller lookalike = caller("main", "https://app.tovira.example@evil.test/", false);
    EXPECT_EQ(outcome_of(admit(authority, GRANTED, lookalike)), Outcome::Refused);
}

TEST(Admission, DeniedGrantsAndAnAppManifestTakeAccessAway) {
    CommandAuthority authority = program_authority();
    const Caller local = caller("main", "tovira://localhost/", true);
    authority.denied_grants.emplace(GRANTED, std::vector<CommandGrant>{});
    EXPECT_EQ(outcome_of(admit(authority, GRANTED, local)), Outcome::Refused);
    authority.has_app_manifest = true;
    EXPECT_EQ(outcome_of(admit(authority, APPLICATION, local)), Outcome::Refused);
}

TEST(Admission, WebviewPatternsAdmitByThemselves) {
    CommandAuthority authority;
    CommandGrant g{LocalOrigin{}, {}, {}, std::nullopt};
    g.webview_patterns.push_back(glob("panel-*"));
    std::vector<CommandGrant> grants;
    grants.push_back(std::move(g));
    authority.grants.emplace("plugin:demo|run", std::move(grants));
    Caller who = caller("other", "tovira://localhost/", true);
    who.webview_label = "panel-3";
    EXPECT_EQ(outcome_of(admit(authority, "plugin:demo|run", who)), Outcome::Granted);
    who.webview_label = "main";
    EXPECT_EQ(outcome_of(admit(authority, "plugin:demo|run", who)), Outcome::Refused);
}

TEST(SplitPluginCommand, ReadsPluginAndCommandParts) {
    const struct {
        const char* name;
        std::optional<std::pair<const char*, const char*>> parts;
    } cases[] = {
        {"plugin:notification|notify", std::pair{"notification", "notify"}},
        {"plugin:opener|open_url|extra", std::pair{"opener", "open_url"}},
        {"plugin:opener", std::pair{"opener", ""}},
        {"plugin:|notify", std::pair{"", "notify"}},
        {"plugin:", std::pair{"", ""}},
        {"ouvrir_document_local", std::nullopt},
        {"Plugin:opener|open_url", std::nullopt},
        {"plugin_opener|open_url", std::nullopt},
    };
    for (const auto& c : cases) {
        const auto split = split_plugin_command(c.name);
        ASSERT_EQ(split.has_value(), c.parts.has_value()) << c.name;
        if (!split) continue;
        EXPECT_EQ(split->plugin, c.parts->first) << c.name;
        EXPECT_EQ(split->command, c.parts->second) << c.name;
    }
}

TEST(DeliveryTexts, NameThePluginOrTheCommand) {
    EXPECT_EQ(plugin_not_found("clipboard").message, "plugin clipboard not found");
    EXPECT_EQ(command_not_found("cancel").message, "Command cancel not found");
}

}  // namespace
