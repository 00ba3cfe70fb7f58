// What becomes of a call once admission let it through, and the texts a page gets.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "platform/shell.h"

namespace platform::bridge {

std::string not_allowed_text(std::string_view command);     // "Command <N> not allowed by ACL"
std::string not_found_text(std::string_view command);       // "Command <N> not found"
std::string plugin_not_found_text(std::string_view plugin); // "plugin <P> not found"

using PluginLookup = std::function<Plugin*(std::string_view name)>;

// Hands an admitted call to its plugin or to the dispatcher. When nothing takes it, the
// call is answered with the matching "not found" text (an answer given already wins).
void deliver(const PluginLookup& find_plugin, CommandDispatcher dispatcher, Invocation invocation);

}  // namespace platform::bridge
