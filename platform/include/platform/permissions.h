// The permission model that plugins publish: manifests, entries, sets and scope values.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace platform {

// Orders text keys as byte strings: byte by byte over the shorter length, then the
// shorter key first (so ":" sorts before letters and "core" before "core:app").
struct ByteOrder {
    using is_transparent = void;
    bool operator()(std::string_view a, std::string_view b) const noexcept {
        return a.compare(b) < 0;  // char_traits<char>::compare is memcmp: unsigned bytes
    }
};

template <class V>
using ByteMap = std::map<std::string, V, ByteOrder>;

// The generic value used by scopes.
struct ScopeValue {
    using List = std::vector<ScopeValue>;
    using Map = ByteMap<ScopeValue>;
    std::variant<std::monostate, bool, double, std::string, List, Map> value;

    static ScopeValue text(std::string s) { return ScopeValue{std::move(s)}; }
    bool is_null() const { return value.index() == 0; }
    const std::string* as_text() const { return std::get_if<std::string>(&value); }
    const Map* as_map() const { return std::get_if<Map>(&value); }
    const List* as_list() const { return std::get_if<List>(&value); }
    bool operator==(const ScopeValue&) const = default;
};

enum class TargetPlatform { Linux, Windows, MacOS, Android, IOS };

struct PermissionEntry {
    std::string identifier;
    std::vector<std::string> allowed_commands;
    std::vector<std::string> denied_commands;
    std::optional<std::string> description;
    std::optional<std::vector<ScopeValue>> allowed_scope;
    std::optional<std::vector<ScopeValue>> denied_scope;
    std::optional<std::vector<TargetPlatform>> platforms;
    std::optional<std::uint64_t> version;  // never 0 when present
    bool operator==(const PermissionEntry&) const = default;
};

struct PermissionSet {
    std::string identifier;
    std::string description;
    std::vector<std::string> permissions;  // stored order, not sorted
    bool operator==(const PermissionSet&) const = default;
};

struct PermissionManifest {
    std::optional<PermissionSet> default_set;
    std::optional<ScopeValue> global_scope_schema;
    ByteMap<PermissionEntry> entries;
    ByteMap<PermissionSet> permission_sets;
};

using ManifestMap = ByteMap<PermissionManifest>;

}  // namespace platform
