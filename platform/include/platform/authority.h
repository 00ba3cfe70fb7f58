// Which page may call which command: grants by window and origin, scopes, and the
// bridge's admission rule.
#pragma once

#include <any>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <variant>
#include <vector>

#include "platform/glob.h"
#include "platform/permissions.h"
#include "platform/result.h"
#include "platform/url.h"
#include "platform/urlpattern.h"

namespace platform {

struct LocalOrigin {};
struct RemoteOrigin {
    UrlPattern pattern;  // compiled with UrlPattern::compile_origin, keeps its source text
};
using CallerOrigin = std::variant<LocalOrigin, RemoteOrigin>;

struct CommandGrant {
    CallerOrigin origin;
    std::vector<GlobPattern> window_patterns;
    std::vector<GlobPattern> webview_patterns;
    std::optional<std::uint64_t> scope_id;
};

using GrantTable = ByteMap<std::vector<CommandGrant>>;

struct ScopeLists {
    std::vector<ScopeValue> allow;
    std::vector<ScopeValue> deny;
};

using CommandScope = std::map<std::uint64_t, ScopeLists>;

// A lock-guarded map from a value's type to one value of that type, in which a plugin
// keeps what it derives from a scope's lists, so that it is derived once.
class TypeStore {
public:
    // Returns the stored value of type T, making it with make() on first use.
    template <class T, class Make>
    std::shared_ptr<const T> get_or_make(Make&& make) {
        std::lock_guard lock(mutex_);
        auto it = values_.find(std::type_index(typeid(T)));
        if (it == values_.end()) {
            auto made = std::make_shared<const T>(make());
            it = values_.emplace(std::type_index(typeid(T)), std::move(made)).first;
        }
        return std::static_pointer_cast<const T>(it->second);
    }
    bool empty() const {
        std::lock_guard lock(mutex_);
        return values_.empty();
    }

private:
    mutable std::mutex mutex_;
    std::map<std::type_index, std::shared_ptr<const void>> values_;
};

struct CommandAuthority {
    ManifestMap manifests;
    GrantTable grants;
    GrantTable denied_grants;
    CommandScope command_scope;
    ByteMap<ScopeLists> global_scopes;
    std::map<std::uint64_t, std::unique_ptr<TypeStore>> scope_cache;
    std::unique_ptr<TypeStore> global_scope_cache = std::make_unique<TypeStore>();
    bool has_app_manifest = false;
};

// Who is calling: established by the shell from the web engine, never from the page.
struct Caller {
    std::string window_label;
    std::string webview_label;
    url::Url url;     // the calling document's address
    bool local = false;  // served by the shell's asset scheme or another of its schemes
};

// A plugin command's name split as the bridge reads it.
struct PluginCommand {
    std::string plugin;
    std::string command;
};
std::optional<PluginCommand> split_plugin_command(std::string_view name);

// The outcome of admission: the grants that apply (possibly none, for calls that go on
// without grants), or the refusal text.
using Admission = Result<std::vector<const CommandGrant*>>;

// Steps 1 to 4 of admission (access and refusal). Delivery is the bridge's business.
Admission admit(const CommandAuthority& authority, std::string_view command, const Caller& caller);

// The refusal texts of delivery, for the bridge: "plugin <name> not found" and
// "Command <name> not found".
Error plugin_not_found(std::string_view plugin);
Error command_not_found(std::string_view name);

}  // namespace platform
