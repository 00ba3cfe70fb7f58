// The shell's own state behind ShellHandle. Internal to the platform layer.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/shell.h"

namespace platform {

// Scheme of the asset origin: pages of tovira://localhost/ are served from the AssetTable.
inline constexpr std::string_view ASSET_SCHEME = "tovira";
inline constexpr std::string_view ASSET_HOST = "localhost";

struct ShellState : std::enable_shared_from_this<ShellState> {
    ApplicationContext context;
    std::vector<std::unique_ptr<Plugin>> plugins;  // registration order
    CommandDispatcher dispatcher = nullptr;
    SetupHook setup = nullptr;

    // Guards the authority (admission reads grants under it; scope look-ups too).
    mutable std::mutex authority_mutex;

    // Everything else (windows, trays, the main-loop dispatcher, plugin states, the
    // async runtime) is declared in the core's own part below.
    struct Core;
    std::unique_ptr<Core> core;

    ShellHandle handle() { return ShellHandle(shared_from_this()); }
    Plugin* find_plugin(std::string_view name) const {
        for (const auto& p : plugins)
            if (p->name() == name) return p.get();
        return nullptr;
    }
    // Is the address one of the shell's own (asset scheme, or another scheme it serves)?
    bool is_local(const url::Url& url) const;

    ~ShellState();
};

}  // namespace platform
