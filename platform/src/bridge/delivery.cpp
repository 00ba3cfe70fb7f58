#include "bridge/delivery.h"

#include "platform/authority.h"

namespace platform::bridge {

std::string not_allowed_text(std::string_view command) {
    return "Command " + std::string(command) + " not allowed by ACL";
}

std::string not_found_text(std::string_view command) { return "Command " + std::string(command) + " not found"; }

std::string plugin_not_found_text(std::string_view plugin) { return "plugin " + std::string(plugin) + " not found"; }

void deliver(const PluginLookup& find_plugin, CommandDispatcher dispatcher, Invocation invocation) {
    // Kept apart from the invocation, which the command may move out of.
    const Resolver resolver = invocation.resolver;
    if (auto plugin_command = split_plugin_command(invocation.command)) {
        Plugin* plugin = find_plugin ? find_plugin(plugin_command->plugin) : nullptr;
        if (plugin == nullptr) {
            resolver.reject(plugin_not_found_text(plugin_command->plugin));
            return;
        }
        if (!plugin->handle_command(plugin_command->command, invocation))
            resolver.reject(not_found_text(plugin_command->command));
        return;
    }
    const std::string command = invocation.command;
    if (dispatcher == nullptr || !dispatcher(invocation)) resolver.reject(not_found_text(command));
}

}  // namespace platform::bridge
