/*
 * Checks the permission manifests that build_manifests returns, which the command authority is
 * built from. A table of expected keys, entry counts and default sets drives the first tests;
 * later ones walk every entry and hold it to a naming rule that ties its identifier to its
 * command. Sort order matters throughout, because several checks compare map iteration order with
 * a written list. The opener's allow-default-urls entry breaks the pair rule and has a test of its
 * own.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <string>
#include <vector>

#include "manifests.h"

namespace {

using platform::ManifestMap;
using platform::PermissionEntry;
using platform::PermissionManifest;
using Names = std::vector<std::string>;

// The map is built on the first call and shared by the tests, so references and iterators into it
// stay valid from one helper to the next.
const ManifestMap& manifests() {
    static const ManifestMap built = build_manifests();
    return built;
}

// Keeps the map's iteration order, which lets a position in the returned list stand for a position
// in the map.
Names keys_of(const platform::ByteMap<PermissionEntry>& entries) {
    Names keys;
    for (const auto& [key, entry] : entries) keys.push_back(key);
    return keys;
}

// An absent name gives names.size(), so a caller has to compare the result with the size before
// trusting it as a position.
std::size_t index_of(const Names& names, const std::string& name) {
    return static_cast<std::size_t>(std::find(names.begin(), names.end(), name) - names.begin());
}

// One row per manifest. default_set is compared in order, and first_entry and last_entry are the
// lowest and highest keys, or null where the manifest has no entries.
struct Expected {
    const char* key;
    std::size_t entries;
    Names default_set;
    const char* first_entry;
    const char* last_entry;
};

// Rows stand in the byte order of their keys, because the first test compares that sequence with
// the map's. An entry count covers allow and deny halves together: core:event has 4 commands and
// so 8 entries. The opener's 7 are three pairs and one scope entry.
const std::vector<Expected>& expected_manifests() {
    static const std::vector<Expected> table{
        {"core", 0,
         {"core:path:default", "core:event:default", "core:window:default", "core:webview:default",
          "core:app:default", "core:image:default", "core:resources:default", "core:menu:default",
          "core:tray:default"},
         nullptr, nullptr},
        {"core:app", 30,
         {"allow-version", "allow-name", "allow-shell-version", "allow-identifier",
          "allow-bundle-type", "allow-register-listener", "allow-remove-listener",
          "allow-supports-multiple-windows"},
         "allow-app-hide", "deny-version"},
        {"core:event", 8, {"allow-listen", "allow-unlisten", "allow-emit", "allow-emit-to"},
         "allow-emit", "deny-unlisten"},
        {"core:image", 10,
         {"allow-new", "allow-from-bytes", "allow-from-path", "allow-rgba", "allow-size"},
         "allow-from-bytes", "deny-size"},
        {"core:menu", 44,
         {"allow-new", "allow-append", "allow-prepend", "allow-insert", "allow-remove",
          "allow-remove-at", "allow-items", "allow-get", "allow-popup", "allow-create-default",
          "allow-set-as-app-menu", "allow-set-as-window-menu", "allow-text", "allow-set-text",
          "allow-is-enabled", "allow-set-enabled", "allow-set-accelerator",
          "allow-set-as-windows-menu-for-nsapp", "allow-set-as-help-menu-for-nsapp",
          "allow-is-checked", "allow-set-checked", "allow-set-icon"},
         "allow-append", "deny-text"},
        {"core:path", 16,
         {"allow-resolve-directory", "allow-resolve", "allow-normalize", "allow-join",
          "allow-dirname", "allow-extname", "allow-basename", "allow-is-absolute"},
         "allow-basename", "deny-resolve-directory"},
        {"core:resources", 2, {"allow-close"}, "allow-close", "deny-close"},
        {"core:tray", 24,
         {"allow-new", "allow-get-by-id", "allow-remove-by-id", "allow-set-icon", "allow-set-menu",
          "allow-set-tooltip", "allow-set-title", "allow-set-visible", "allow-set-temp-dir-path",
          "allow-set-icon-as-template", "allow-set-icon-with-as-template",
          "allow-set-show-menu-on-left-click"},
         "allow-get-by-id", "deny-set-visible"},
        {"core:webview", 36,
         {"allow-get-all-webviews", "allow-webview-position", "allow-webview-size",
          "allow-internal-toggle-devtools"},
         "allow-clear-all-browsing-data", "deny-webview-size"},
        {"core:window", 156,
         {"allow-get-all-windows", "allow-scale-factor", "allow-inner-position",
          "allow-outer-position", "allow-inner-size", "allow-outer-size", "allow-is-fullscreen",
          "allow-is-minimized", "allow-is-maximized", "allow-is-focused", "allow-is-decorated",
          "allow-is-resizable", "allow-is-maximizable", "allow-is-minimizable",
          "allow-is-closable", "allow-is-visible", "allow-is-enabled", "allow-title",
          "allow-current-monitor", "allow-primary-monitor", "allow-monitor-from-point",
          "allow-available-monitors", "allow-cursor-position", "allow-theme",
          "allow-is-always-on-top", "allow-activity-name", "allow-scene-identifier",
          "allow-internal-toggle-maximize"},
         "allow-activity-name", "deny-unminimize"},
        {"notification", 32,
         {"allow-is-permission-granted", "allow-request-permission", "allow-notify",
          "allow-register-action-types", "allow-register-listener", "allow-cancel",
          "allow-get-pending", "allow-remove-active", "allow-get-active",
          "allow-check-permissions", "allow-show", "allow-batch", "allow-list-channels",
          "allow-delete-channel", "allow-create-channel", "allow-permission-state"},
         "allow-batch", "deny-show"},
        {"opener", 7, {"allow-open-url", "allow-reveal-item-in-dir", "allow-default-urls"},
         "allow-default-urls", "deny-reveal-item-in-dir"},
        {"window-state", 6, {"allow-filename", "allow-restore-state", "allow-save-window-state"},
         "allow-filename", "deny-save-window-state"},
    };
    return table;
}

// Finds the entry or set that a default-set name stands for: a bare identifier in its own
// manifest, a qualified one in the manifest named before its last ":".
bool resolves(const std::string& owner, const std::string& name) {
    std::string key = owner;
    std::string identifier = name;
    // The split is at the last colon because manifest keys contain colons too: core:path:default
    // gives the key core:path and the identifier default. A bare name such as allow-close keeps
    // the owner as its key.
    if (const auto colon = name.rfind(':'); colon != std::string::npos) {
        key = name.substr(0, colon);
        identifier = name.substr(colon + 1);
    }
    const auto manifest = manifests().find(key);
    if (manifest == manifests().end()) return false;
    // The default set is held in a field of its own and not among the entries or the permission
    // sets, so it needs its own branch.
    if (identifier == "default") return manifest->second.default_set.has_value();
    return manifest->second.entries.contains(identifier) ||
           manifest->second.permission_sets.contains(identifier);
}

}  // namespace

TEST(Manifests, HoldsThirteenManifestsInByteOrder) {
    Names keys;
    // Walking the map gives its own sort order, so comparing the lists checks the order along with
    // the names.
    for (const auto& [key, manifest] : manifests()) keys.push_back(key);
    Names expected;
    for (const auto& e : expected_manifests()) expected.emplace_back(e.key);
    EXPECT_EQ(keys, expected);
    // ":" sorts before letters and a key before its extensions.
    EXPECT_LT(index_of(keys, "core"), index_of(keys, "core:app"));
    // The two keys part at their seventh character, where e sorts before i.
    EXPECT_LT(index_of(keys, "core:webview"), index_of(keys, "core:window"));
    EXPECT_LT(index_of(keys, "core:window"), index_of(keys, "notification"));
}

TEST(Manifests, EachManifestHasItsEntriesAndDefaultSet) {
    std::size_t total = 0;
    for (const auto& e : expected_manifests()) {
        SCOPED_TRACE(e.key);
        const auto it = manifests().find(e.key);
        ASSERT_NE(it, manifests().end());
        const PermissionManifest& m = it->second;
        ASSERT_TRUE(m.default_set.has_value());
        EXPECT_EQ(m.default_set->identifier, "default");
        EXPECT_EQ(m.default_set->description, "");
        // An ordered comparison: the default set keeps its listed order, which is not
        // alphabetical, as in core:app, where allow-version comes before allow-name.
        EXPECT_EQ(m.default_set->permissions, e.default_set);
        EXPECT_FALSE(m.global_scope_schema.has_value());
        EXPECT_TRUE(m.permission_sets.empty());
        EXPECT_EQ(m.entries.size(), e.entries);
        // The core row has null names; its manifest has no entries, so begin() and rbegin() would
        // have nothing to refer to.
        if (e.first_entry) {
            EXPECT_EQ(m.entries.begin()->first, e.first_entry);
            EXPECT_EQ(m.entries.rbegin()->first, e.last_entry);
        }
        // A misspelt name in a default set would grant nothing by itself, so each one has to lead
        // to an entry, a permission set or another default set.
        for (const auto& name : m.default_set->permissions)
            EXPECT_TRUE(resolves(e.key, name)) << name;
        total += m.entries.size();
    }
    // The sum of the entries column in the table; a new command changes its row by 2 and this
    // total by 2.
    EXPECT_EQ(total, 371u);
}

TEST(Manifests, EveryEntryButTheOpenersScopeIsHalfOfARegularPair) {
    for (const auto& [key, manifest] : manifests()) {
        SCOPED_TRACE(key);
        std::size_t allows = 0, denies = 0;
        // Since allow- sorts before deny-, a manifest's allow entries form one block ahead of its
        // deny entries, and this flag catches an allow that turns up after the switch.
        bool seen_deny = false;
        for (const auto& [identifier, entry] : manifest.entries) {
            EXPECT_EQ(entry.identifier, identifier);
            // resolves() takes a colon as the mark of a qualified name, so an identifier
            // containing one could not be looked up as a bare name.
            EXPECT_EQ(identifier.find(':'), std::string::npos);
            // This entry carries a scope and no command, so there is nothing to derive its name
            // from and no deny partner to count.
            if (key == "opener" && identifier == "allow-default-urls") continue;
            EXPECT_FALSE(entry.description || entry.allowed_scope || entry.denied_scope ||
                         entry.platforms || entry.version)
                << identifier;
            const bool allow = identifier.starts_with("allow-");
            ASSERT_TRUE(allow || identifier.starts_with("deny-")) << identifier;
            EXPECT_FALSE(allow && seen_deny) << identifier << " after a deny entry";
            seen_deny = seen_deny || !allow;
            // Picks the list that must hold the command and the one that must stay empty, so the
            // same checks serve both halves of a pair.
            const auto& commands = allow ? entry.allowed_commands : entry.denied_commands;
            const auto& other = allow ? entry.denied_commands : entry.allowed_commands;
            ASSERT_EQ(commands.size(), 1u) << identifier;
            EXPECT_TRUE(other.empty()) << identifier;
            // Commands use underscores and identifiers hyphens: app_hide becomes app-hide, which
            // gives allow-app-hide and deny-app-hide.
            std::string derived = commands[0];
            std::replace(derived.begin(), derived.end(), '_', '-');
            EXPECT_EQ(identifier, (allow ? "allow-" : "deny-") + derived);
            // Looking for the opposite half from both sides rules out an allow without a deny as
            // well as a deny without an allow.
            EXPECT_TRUE(manifest.entries.contains((allow ? "deny-" : "allow-") + derived))
                << identifier << " has no partner";
            // The conditional yields the counter itself, not a copy, so the increment reaches the
            // chosen one.
            ++(allow ? allows : denies);
        }
        EXPECT_EQ(allows, denies);
    }
}

TEST(Manifests, EntriesSortByBytesWithPrefixesFirst) {
    struct Case {
        const char* manifest;
        Names in_order;
    };
    // Each list must be a run of direct neighbours. A name sorts before its own extensions, as
    // allow-remove before allow-remove-at, and a hyphen sorts before a letter, which puts
    // window-menu ahead of windows-menu. The allow-text and deny-append row is the border between
    // the two blocks.
    const Case cases[] = {
        {"core:menu", {"allow-remove", "allow-remove-at"}},
        {"core:menu", {"allow-set-as-window-menu", "allow-set-as-windows-menu-for-nsapp"}},
        {"core:menu", {"allow-is-checked", "allow-is-enabled", "allow-items"}},
        {"core:menu", {"allow-text", "deny-append"}},
        {"core:path", {"allow-resolve", "allow-resolve-directory"}},
        {"core:event", {"allow-emit", "allow-emit-to", "allow-listen", "allow-unlisten", "deny-emit"}},
        {"core:tray", {"allow-set-icon", "allow-set-icon-as-template", "allow-set-icon-with-as-template"}},
        {"core:window", {"allow-set-size", "allow-set-size-constraints", "allow-set-skip-taskbar"}},
        {"core:window", {"allow-set-focus", "allow-set-focusable", "allow-set-fullscreen"}},
        {"core:window", {"allow-theme", "allow-title", "allow-toggle-maximize"}},
    };
    for (const auto& c : cases) {
        const Names keys = keys_of(manifests().at(c.manifest).entries);
        std::vector<std::size_t> positions;
        for (const auto& name : c.in_order) {
            positions.push_back(index_of(keys, name));
            // A missing name has the position keys.size(); stopping here keeps that value out of
            // the order checks.
            ASSERT_LT(positions.back(), keys.size()) << c.manifest << ": " << name;
        }
        EXPECT_TRUE(std::is_sorted(positions.begin(), positions.end())) << c.manifest;
        // The predicate is true for a pair that does not follow on, so reaching the end means
        // there are no gaps. Positions 3, 4, 5 pass; 3, 5 are sorted but stop the search at the
        // first pair.
        EXPECT_EQ(std::adjacent_find(positions.begin(), positions.end(),
                                     [](auto a, auto b) { return b != a + 1; }),
                  positions.end())
            << c.manifest << ": not adjacent";
    }

    const Names window = keys_of(manifests().at("core:window").entries);
    ASSERT_EQ(window.size(), 156u);
    // 156 entries are 78 pairs, so the allow block fills positions 0 to 77 and the deny block
    // starts at 78.
    EXPECT_EQ(window[77], "allow-unminimize");
    EXPECT_EQ(window[78], "deny-activity-name");
}

TEST(Manifests, EntriesAllowExactlyTheirCommand) {
    struct Case {
        const char* manifest;
        const char* identifier;
        Names allowed;
        Names denied;
    };
    // Commands are written out here rather than derived, so this test does not lean on the hyphen
    // rule used in the pair test. Each row fills one list and leaves the other empty.
    const Case cases[] = {
        {"core:app", "allow-app-hide", {"app_hide"}, {}},
        {"core:app", "deny-app-hide", {}, {"app_hide"}},
        {"core:app", "allow-shell-version", {"shell_version"}, {}},
        {"core:app", "allow-fetch-data-store-identifiers", {"fetch_data_store_identifiers"}, {}},
        {"core:menu", "allow-remove", {"remove"}, {}},
        {"core:menu", "allow-remove-at", {"remove_at"}, {}},
        {"core:webview", "allow-set-webview-position", {"set_webview_position"}, {}},
        {"core:window", "allow-title", {"title"}, {}},
        {"core:window", "deny-set-title", {}, {"set_title"}},
        {"core:window", "allow-set-visible-on-all-workspaces", {"set_visible_on_all_workspaces"}, {}},
        {"opener", "allow-open-path", {"open_path"}, {}},
        {"window-state", "deny-save-window-state", {}, {"save_window_state"}},
    };
    for (const auto& c : cases) {
        const auto& entries = manifests().at(c.manifest).entries;
        const auto it = entries.find(c.identifier);
        ASSERT_NE(it, entries.end()) << c.manifest << ": " << c.identifier;
        EXPECT_EQ(it->second.allowed_commands, c.allowed) << c.identifier;
        EXPECT_EQ(it->second.denied_commands, c.denied) << c.identifier;
    }
}

TEST(Manifests, DefaultSetsLeaveOutTheUnlistedCommands) {
    const auto& app = *manifests().at("core:app").default_set;
    // The 30 entries of core:app are 15 pairs; its default set names 8 of the allow halves, and
    // these are the other 7. Each must exist as an entry and still be missing from the set.
    for (const char* name : {"allow-app-hide", "allow-app-show", "allow-default-window-icon",
                             "allow-fetch-data-store-identifiers", "allow-remove-data-store",
                             "allow-set-app-theme", "allow-set-dock-visibility"}) {
        EXPECT_TRUE(manifests().at("core:app").entries.contains(name)) << name;
        EXPECT_EQ(std::count(app.permissions.begin(), app.permissions.end(), name), 0) << name;
    }
    // Sets that name every command permission of their manifest and no deny entry.
    for (const char* key : {"core:event", "core:image", "core:menu", "core:path", "core:resources",
                            "core:tray", "notification", "window-state"}) {
        const auto& m = manifests().at(key);
        Names allows;
        // Collected in map order, so this list is already sorted by bytes.
        for (const auto& [identifier, entry] : m.entries)
            if (identifier.starts_with("allow-")) allows.push_back(identifier);
        Names named = m.default_set->permissions;
        // The set has its own order, so a copy is sorted before the comparison. Equality then also
        // excludes deny entries, duplicates and left-out commands.
        std::sort(named.begin(), named.end());
        EXPECT_EQ(named, allows) << key;
    }
}

TEST(Manifests, OpenerScopeEntryCarriesTheFourDefaultUrls) {
    const auto& entry = manifests().at("opener").entries.at("allow-default-urls");
    EXPECT_TRUE(entry.allowed_commands.empty());
    EXPECT_TRUE(entry.denied_commands.empty());
    EXPECT_FALSE(entry.description || entry.denied_scope || entry.platforms || entry.version);
    // Must hold before the loop below, which dereferences the optional.
    ASSERT_TRUE(entry.allowed_scope.has_value());
    Names urls;
    for (const auto& value : *entry.allowed_scope) {
        const auto* map = value.as_map();
        ASSERT_NE(map, nullptr);
        ASSERT_EQ(map->size(), 1u);
        const auto* url = map->at("url").as_text();
        ASSERT_NE(url, nullptr);
        urls.push_back(*url);
    }
    EXPECT_EQ(urls, (Names{"mailto:*", "tel:*", "http://*", "https://*"}));
    // With no deny half, this entry cannot meet the pair rule, which is why the pair test skips
    // it.
    EXPECT_FALSE(manifests().at("opener").entries.contains("deny-default-urls"));

    // No other entry of any manifest has a scope.
    std::size_t scoped = 0;
    // Walks all manifests, the opener included, so the expected total of 1 is the entry checked
    // above.
    for (const auto& [key, m] : manifests())
        for (const auto& [identifier, e] : m.entries)
            if (e.allowed_scope || e.denied_scope) ++scoped;
    EXPECT_EQ(scoped, 1u);
}

TEST(Manifests, CoreManifestHasOnlyItsDefaultSet) {
    const auto& core = manifests().at("core");
    EXPECT_TRUE(core.entries.empty());
    // Entries stay with the manifest that owns them: allow-version belongs to core:app and is not
    // repeated under core.
    EXPECT_FALSE(core.entries.contains("allow-version"));
    for (const auto& name : core.default_set->permissions) {
        ASSERT_TRUE(name.ends_with(":default")) << name;
        // Cutting at the last colon turns core:app:default into core:app, the key of the manifest
        // whose default set is meant.
        const auto& sub = manifests().at(name.substr(0, name.rfind(':')));
        // core gives permissions only by way of these sets, so an empty one would make its name
        // here stand for nothing.
        EXPECT_FALSE(sub.default_set->permissions.empty()) << name;
    }
}
