// What becomes of a call once admission let it through, and the texts a page gets.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "bridge/transport.h"
#include "platform/authority.h"
#include "platform/shell.h"

namespace platform::bridge {

// "Command <N> not allowed by ACL", for a call refused before admission could run.
std::string not_allowed_text(std::string_view command);

using PluginLookup = std::function<Plugin*(std::string_view name)>;

// Hands an admitted call to its plugin or to the dispatcher. When nothing takes it, the
// call is answered with the matching "not found" text of authority.h (an answer given
// already wins).
void deliver(const PluginLookup& find_plugin, CommandDispatcher dispatcher, Invocation invocation);

// What the bridge needs of the application to admit and deliver a call.
struct Route {
    const CommandAuthority& authority;
    std::mutex& authority_mutex;  // held while admission reads the authority
    std::function<bool(const url::Url&)> is_local;
    PluginLookup find_plugin;
    CommandDispatcher dispatcher = nullptr;
    std::shared_ptr<ShellState> shell_state;
};

// Admission, then delivery, of one call from the webview with these labels. Who calls
// comes from the labels and from the address that the web engine gave for the frame;
// the call's headers and body are read only once it is admitted, so that a refused
// call costs nothing of its size.
void route_call(const Route& route, const std::string& window_label, const std::string& webview_label,
                IncomingCall call, Resolver resolver);

}  // namespace platform::bridge
