#include "grants.h"

#include <array>
#include <string>

namespace {

constexpr std::string_view MAIN_WINDOW = "main";

constexpr std::array<std::string_view, 17> GRANTED_COMMANDS{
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
constexpr std::string_view SCOPED_COMMAND = "plugin:opener|open_url";

// The pages of the default server that may call the granted commands. They follow the
// built-in server address, not the start URL, so pointing the window at another site
// never extends the grants to it.
std::array<std::string, 2> remote_origins() {
    return {std::string(DEFAULT_URL), std::string(DEFAULT_URL) + "/*"};
}

platform::GlobPattern compile_window_pattern(std::string_view pattern) {
    auto compiled = platform::GlobPattern::compile(pattern);
    if (!compiled)
        platform::fatal("invalid window pattern \"" + std::string(pattern) + "\": " + compiled.error().message);
    return std::move(*compiled);
}

platform::UrlPattern compile_remote_origin(const std::string& pattern) {
    auto compiled = platform::UrlPattern::compile_origin(pattern);
    if (!compiled)
        platform::fatal("invalid remote origin pattern \"" + pattern + "\": " + compiled.error().message);
    return std::move(*compiled);
}

platform::CommandGrant make_grant(platform::CallerOrigin origin, std::optional<std::uint64_t> scope_id) {
    platform::CommandGrant grant{.origin = std::move(origin), .window_patterns = {},
                                 .webview_patterns = {}, .scope_id = scope_id};
    grant.window_patterns.push_back(compile_window_pattern(MAIN_WINDOW));
    return grant;
}

// A map with the one key "url", built in place: moving a finished variant in trips a
// false GCC 12 warning.
void add_url_entry(std::vector<platform::ScopeValue>& list, std::string_view pattern) {
    auto& map = list.emplace_back().value.emplace<platform::ScopeValue::Map>();
    map["url"].value.emplace<std::string>(pattern);
}

}  // namespace

platform::GrantTable build_grants() {
    const auto origins = remote_origins();
    platform::GrantTable grants;
    for (std::string_view command : GRANTED_COMMANDS) {
        const std::optional<std::uint64_t> scope_id =
            command == SCOPED_COMMAND ? std::optional<std::uint64_t>(OPEN_URL_SCOPE_ID) : std::nullopt;
        std::vector<platform::CommandGrant> list;
        list.reserve(3);
        list.push_back(make_grant(platform::LocalOrigin{}, scope_id));
        for (const std::string& origin : origins)
            list.push_back(make_grant(platform::RemoteOrigin{compile_remote_origin(origin)}, scope_id));
        grants.insert_or_assign(std::string(command), std::move(list));
    }
    return grants;
}

platform::ScopeLists open_url_scope() {
    platform::ScopeLists scope;
    add_url_entry(scope.allow, "https://**");
    add_url_entry(scope.allow, "mailto:**");
    return scope;
}

platform::CommandAuthority build_command_authority(platform::ManifestMap manifests) {
    platform::CommandAuthority authority;
    authority.grants = build_grants();
    authority.command_scope.insert_or_assign(OPEN_URL_SCOPE_ID, open_url_scope());
    for (const auto& [id, lists] : authority.command_scope)
        authority.scope_cache.insert_or_assign(id, std::make_unique<platform::TypeStore>());
    authority.manifests = std::move(manifests);
    // Nothing is denied, no plugin has a global scope, and the program publishes no
    // manifest for its own commands: those fields keep their empty defaults.
    authority.has_app_manifest = false;
    return authority;
}
