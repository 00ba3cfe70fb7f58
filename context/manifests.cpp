/*
 * Turns compact tables of command names into one permission manifest per plugin. Each ManifestData
 * row points at a command list and a default list; build_manifest derives an allow and a deny
 * entry from every command and takes over the default names as they stand. build_manifests then
 * files each result under its row's key. Nothing here grants a command: build_command_authority
 * takes its grants from build_grants and merely stores these manifests beside them.
 */
#include "manifests.h"

#include <array>
#include <span>
#include <string>
#include <string_view>

namespace {

using Names = std::span<const std::string_view>;

// One plugin's published permissions in compact form: the regular allow/deny pair is
// derived from each command name.
struct ManifestData {
    // The manifest's key in the finished map; build_manifest also compares it with "opener" to add
    // that plugin's extra entry.
    std::string_view key;
    // Command names with underscores, as they go into the allowed and denied lists. Empty for
    // "core", whose manifest so has a default set but no entries.
    Names commands;
    // Permission identifiers with hyphens, not command names. They are not checked against the
    // entries, so a misspelt one would be stored without an error here.
    Names default_set;
};

// Names the default sets of the nine other core manifests: "core:path:default" is the key
// "core:path" followed by the set identifier "default". A new core manifest joins this set only if
// it is added here too.
constexpr std::array<std::string_view, 9> CORE_DEFAULT{
    "core:path:default", "core:event:default",     "core:window:default",
    "core:webview:default", "core:app:default",    "core:image:default",
    "core:resources:default", "core:menu:default", "core:tray:default"};

// The array size must match the number of names. Too small a size does not compile, but too large
// a one leaves empty names at the end, which build_manifest would turn into the entries "allow-"
// and "deny-".
constexpr std::array<std::string_view, 15> APP_COMMANDS{
    "app_hide",          "app_show",        "bundle_type",   "default_window_icon",
    "fetch_data_store_identifiers", "identifier", "name",    "register_listener",
    "remove_data_store", "remove_listener", "set_app_theme", "set_dock_visibility",
    "supports_multiple_windows", "version", "shell_version"};
// Eight of the fifteen commands; the others, such as app_hide and remove_data_store, still get
// their allow and deny entries but stay out of the default set.
constexpr std::array<std::string_view, 8> APP_DEFAULT{
    "allow-version",           "allow-name",     "allow-shell-version",   "allow-identifier",
    "allow-bundle-type",       "allow-register-listener", "allow-remove-listener",
    "allow-supports-multiple-windows"};

constexpr std::array<std::string_view, 4> EVENT_COMMANDS{"emit", "emit_to", "listen", "unlisten"};
constexpr std::array<std::string_view, 4> EVENT_DEFAULT{"allow-listen", "allow-unlisten",
                                                        "allow-emit", "allow-emit-to"};

constexpr std::array<std::string_view, 5> IMAGE_COMMANDS{"from_bytes", "from_path", "new", "rgba",
                                                         "size"};
constexpr std::array<std::string_view, 5> IMAGE_DEFAULT{"allow-new", "allow-from-bytes",
                                                        "allow-from-path", "allow-rgba", "allow-size"};

constexpr std::array<std::string_view, 22> MENU_COMMANDS{
    "append", "create_default", "get", "insert", "is_checked", "is_enabled", "items", "new",
    "popup", "prepend", "remove", "remove_at", "set_accelerator", "set_as_app_menu",
    "set_as_help_menu_for_nsapp", "set_as_window_menu", "set_as_windows_menu_for_nsapp",
    "set_checked", "set_enabled", "set_icon", "set_text", "text"};
constexpr std::array<std::string_view, 22> MENU_DEFAULT{
    "allow-new", "allow-append", "allow-prepend", "allow-insert", "allow-remove",
    "allow-remove-at", "allow-items", "allow-get", "allow-popup", "allow-create-default",
    "allow-set-as-app-menu", "allow-set-as-window-menu", "allow-text", "allow-set-text",
    "allow-is-enabled", "allow-set-enabled", "allow-set-accelerator",
    "allow-set-as-windows-menu-for-nsapp", "allow-set-as-help-menu-for-nsapp", "allow-is-checked",
    "allow-set-checked", "allow-set-icon"};

constexpr std::array<std::string_view, 8> PATH_COMMANDS{
    "basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve",
    "resolve_directory"};
constexpr std::array<std::string_view, 8> PATH_DEFAULT{
    "allow-resolve-directory", "allow-resolve", "allow-normalize", "allow-join",
    "allow-dirname", "allow-extname", "allow-basename", "allow-is-absolute"};

constexpr std::array<std::string_view, 1> RESOURCES_COMMANDS{"close"};
constexpr std::array<std::string_view, 1> RESOURCES_DEFAULT{"allow-close"};

constexpr std::array<std::string_view, 12> TRAY_COMMANDS{
    "get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template",
    "set_icon_with_as_template", "set_menu", "set_show_menu_on_left_click", "set_temp_dir_path",
    "set_title", "set_tooltip", "set_visible"};
constexpr std::array<std::string_view, 12> TRAY_DEFAULT{
    "allow-new", "allow-get-by-id", "allow-remove-by-id", "allow-set-icon", "allow-set-menu",
    "allow-set-tooltip", "allow-set-title", "allow-set-visible", "allow-set-temp-dir-path",
    "allow-set-icon-as-template", "allow-set-icon-with-as-template",
    "allow-set-show-menu-on-left-click"};

constexpr std::array<std::string_view, 18> WEBVIEW_COMMANDS{
    "clear_all_browsing_data", "create_webview", "create_webview_window", "get_all_webviews",
    "internal_toggle_devtools", "print", "reparent", "set_webview_auto_resize",
    "set_webview_background_color", "set_webview_focus", "set_webview_position",
    "set_webview_size", "set_webview_zoom", "webview_close", "webview_hide", "webview_position",
    "webview_show", "webview_size"};
// Only four of the eighteen commands are in the default set; creating, closing or moving a webview
// is not.
constexpr std::array<std::string_view, 4> WEBVIEW_DEFAULT{
    "allow-get-all-webviews", "allow-webview-position", "allow-webview-size",
    "allow-internal-toggle-devtools"};

constexpr std::array<std::string_view, 78> WINDOW_COMMANDS{
    "activity_name", "available_monitors", "center", "close", "create", "current_monitor",
    "cursor_position", "destroy", "get_all_windows", "hide", "inner_position", "inner_size",
    "internal_toggle_maximize", "is_always_on_top", "is_closable", "is_decorated", "is_enabled",
    "is_focused", "is_fullscreen", "is_maximizable", "is_maximized", "is_minimizable",
    "is_minimized", "is_resizable", "is_visible", "maximize", "minimize", "monitor_from_point",
    "outer_position", "outer_size", "primary_monitor", "request_user_attention", "scale_factor",
    "scene_identifier", "set_always_on_bottom", "set_always_on_top", "set_background_color",
    "set_badge_count", "set_badge_label", "set_closable", "set_content_protected",
    "set_cursor_grab", "set_cursor_icon", "set_cursor_position", "set_cursor_visible",
    "set_decorations", "set_effects", "set_enabled", "set_focus", "set_focusable",
    "set_fullscreen", "set_icon", "set_ignore_cursor_events", "set_max_size", "set_maximizable",
    "set_min_size", "set_minimizable", "set_overlay_icon", "set_position", "set_progress_bar",
    "set_resizable", "set_shadow", "set_simple_fullscreen", "set_size", "set_size_constraints",
    "set_skip_taskbar", "set_theme", "set_title", "set_title_bar_style",
    "set_visible_on_all_workspaces", "show", "start_dragging", "start_resize_dragging", "theme",
    "title", "toggle_maximize", "unmaximize", "unminimize"};
// 28 of the 78 commands. The setters are left out, so a new window command has to be added here by
// hand if it belongs in the default set.
constexpr std::array<std::string_view, 28> WINDOW_DEFAULT{
    "allow-get-all-windows", "allow-scale-factor", "allow-inner-position",
    "allow-outer-position", "allow-inner-size", "allow-outer-size", "allow-is-fullscreen",
    "allow-is-minimized", "allow-is-maximized", "allow-is-focused", "allow-is-decorated",
    "allow-is-resizable", "allow-is-maximizable", "allow-is-minimizable", "allow-is-closable",
    "allow-is-visible", "allow-is-enabled", "allow-title", "allow-current-monitor",
    "allow-primary-monitor", "allow-monitor-from-point", "allow-available-monitors",
    "allow-cursor-position", "allow-theme", "allow-is-always-on-top", "allow-activity-name",
    "allow-scene-identifier", "allow-internal-toggle-maximize"};

// The same sixteen commands appear in GRANTED_COMMANDS in their full form, where "batch" is
// written "plugin:notification|batch".
constexpr std::array<std::string_view, 16> NOTIFICATION_COMMANDS{
    "batch", "cancel", "check_permissions", "create_channel", "delete_channel", "get_active",
    "get_pending", "is_permission_granted", "list_channels", "notify", "permission_state",
    "register_action_types", "register_listener", "remove_active", "request_permission", "show"};
constexpr std::array<std::string_view, 16> NOTIFICATION_DEFAULT{
    "allow-is-permission-granted", "allow-request-permission", "allow-notify",
    "allow-register-action-types", "allow-register-listener", "allow-cancel",
    "allow-get-pending", "allow-remove-active", "allow-get-active", "allow-check-permissions",
    "allow-show", "allow-batch", "allow-list-channels", "allow-delete-channel",
    "allow-create-channel", "allow-permission-state"};

constexpr std::array<std::string_view, 3> OPENER_COMMANDS{"open_path", "open_url",
                                                          "reveal_item_in_dir"};
// Not simply the command list with a prefix: open_path is left out, and allow-default-urls has no
// command behind it, its entry coming from default_urls_entry.
constexpr std::array<std::string_view, 3> OPENER_DEFAULT{"allow-open-url", "allow-reveal-item-in-dir",
                                                         "allow-default-urls"};
// The opener's scope-only permission, which names no command.
constexpr std::string_view OPENER_DEFAULT_URLS = "allow-default-urls";
// These patterns only describe the published permission. The scope that the authority stores for
// open_url comes from open_url_scope, so a change here does not alter it.
constexpr std::array<std::string_view, 4> OPENER_DEFAULT_URL_PATTERNS{"mailto:*", "tel:*",
                                                                      "http://*", "https://*"};

constexpr std::array<std::string_view, 3> WINDOW_STATE_COMMANDS{"filename", "restore_state",
                                                                "save_window_state"};
constexpr std::array<std::string_view, 3> WINDOW_STATE_DEFAULT{
    "allow-filename", "allow-restore-state", "allow-save-window-state"};

// In key order, which is also the order in which they are inserted.
constexpr std::array<ManifestData, 13> MANIFESTS{{
    {"core", {}, CORE_DEFAULT},
    {"core:app", APP_COMMANDS, APP_DEFAULT},
    {"core:event", EVENT_COMMANDS, EVENT_DEFAULT},
    {"core:image", IMAGE_COMMANDS, IMAGE_DEFAULT},
    {"core:menu", MENU_COMMANDS, MENU_DEFAULT},
    {"core:path", PATH_COMMANDS, PATH_DEFAULT},
    {"core:resources", RESOURCES_COMMANDS, RESOURCES_DEFAULT},
    {"core:tray", TRAY_COMMANDS, TRAY_DEFAULT},
    {"core:webview", WEBVIEW_COMMANDS, WEBVIEW_DEFAULT},
    {"core:window", WINDOW_COMMANDS, WINDOW_DEFAULT},
    {"notification", NOTIFICATION_COMMANDS, NOTIFICATION_DEFAULT},
    {"opener", OPENER_COMMANDS, OPENER_DEFAULT},
    {"window-state", WINDOW_STATE_COMMANDS, WINDOW_STATE_DEFAULT},
}};

// Replaces each underscore of the command by a hyphen and leaves the prefix alone: "allow-" and
// "set_icon" give "allow-set-icon". The length never changes, so the reserved size is exact. Two
// commands that differ only in these characters would get the same identifier.
std::string permission_identifier(std::string_view prefix, std::string_view command) {
    std::string identifier;
    identifier.reserve(prefix.size() + command.size());
    identifier.append(prefix);
    for (char c : command) identifier.push_back(c == '_' ? '-' : c);
    return identifier;
}

// An entry with an identifier already present replaces the earlier one silently.
void insert_entry(platform::ByteMap<platform::PermissionEntry>& entries, platform::PermissionEntry entry) {
    // Copied first, because the entry, identifier included, is moved into the map in the next
    // step.
    std::string key = entry.identifier;
    entries.insert_or_assign(std::move(key), std::move(entry));
}

// Builds an entry that carries a scope but no commands: four maps, one for each pattern, the first
// being {"url": "mailto:*"}.
platform::PermissionEntry default_urls_entry() {
    std::vector<platform::ScopeValue> scope;
    scope.reserve(OPENER_DEFAULT_URL_PATTERNS.size());
    for (std::string_view pattern : OPENER_DEFAULT_URL_PATTERNS) {
        // Built in place: moving a finished variant in trips a false GCC 12 warning.
        auto& map = scope.emplace_back().value.emplace<platform::ScopeValue::Map>();
        // The index creates the element, which then gets its own string copy of the pattern.
        map["url"].value.emplace<std::string>(pattern);
    }
    platform::PermissionEntry entry;
    entry.identifier = OPENER_DEFAULT_URLS;
    entry.allowed_scope = std::move(scope);
    return entry;
}

// Produces two entries for each command, plus one for the opener: its three commands give 1 + 3 +
// 3 = 7 entries, and the sixteen of "notification" give 32. The prefixes keep the allow and deny
// entries apart.
platform::PermissionManifest build_manifest(const ManifestData& data) {
    platform::PermissionManifest manifest;
    manifest.default_set = platform::PermissionSet{
        .identifier = "default",
        .description = "",
        .permissions = {data.default_set.begin(), data.default_set.end()},
    };
    // The loops below cannot derive this entry, since it belongs to no command. A command called
    // default_urls would overwrite it, as its allow identifier would be the same.
    if (data.key == "opener") insert_entry(manifest.entries, default_urls_entry());
    for (std::string_view command : data.commands) {
        platform::PermissionEntry allow;
        allow.identifier = permission_identifier("allow-", command);
        // The command keeps its underscores here; only the identifier is hyphenated.
        allow.allowed_commands.emplace_back(command);
        insert_entry(manifest.entries, std::move(allow));
    }
    // The deny entries are merely published so that they can be referred to; no default set above
    // names one.
    for (std::string_view command : data.commands) {
        platform::PermissionEntry deny;
        deny.identifier = permission_identifier("deny-", command);
        deny.denied_commands.emplace_back(command);
        insert_entry(manifest.entries, std::move(deny));
    }
    return manifest;
}

}  // namespace

// Builds all thirteen manifests afresh on each call and hands them over by value;
// build_application_context moves the map on into the authority.
platform::ManifestMap build_manifests() {
    platform::ManifestMap manifests;
    // A second row with the same key would replace the first one's manifest, not add to it.
    for (const ManifestData& data : MANIFESTS)
        manifests.insert_or_assign(std::string(data.key), build_manifest(data));
    return manifests;
}
