/*
 * Takes a received call through fixed stages: route_call parses the frame's address, asks
 * admission, reads the request and passes a complete Invocation to deliver, which picks a plugin
 * or the dispatcher by the form of the command. A stage that fails rejects the resolver and
 * returns, so later stages can rely on the earlier ones. Outcomes reach the page through the
 * resolver, as these functions return nothing.
 */
#include "bridge/delivery.h"

#include "platform/authority.h"

namespace platform::bridge {

std::string not_allowed_text(std::string_view command) {
    return "Command " + std::string(command) + " not allowed by ACL";
}


void deliver(const PluginLookup& find_plugin, CommandDispatcher dispatcher, Invocation invocation) {
    // Kept apart from the invocation, which the command may move out of.
    const Resolver resolver = invocation.resolver;
    if (auto plugin_command = split_plugin_command(invocation.command)) {
        // An empty lookup counts as finding no plugin, since calling an empty std::function would
        // throw.
        Plugin* plugin = find_plugin ? find_plugin(plugin_command->plugin) : nullptr;
        if (plugin == nullptr) {
            resolver.reject(plugin_not_found(plugin_command->plugin).message);
            return;
        }
        if (!plugin->handle_command(plugin_command->command, invocation))
            resolver.reject(command_not_found(plugin_command->command).message);
        return;
    }
    const std::string command = invocation.command;
    if (dispatcher == nullptr || !dispatcher(invocation)) resolver.reject(command_not_found(command).message);
}

void route_call(const Route& route, const std::string& window_label, const std::string& webview_label,
                IncomingCall call, Resolver resolver) {
    auto address = url::parse(call.frame_address);
    if (!address) {
        resolver.reject(not_allowed_text(call.command));
        return;
    }
    Caller caller{window_label, webview_label, std::move(address).value(), false};
    // Set after the address has moved into caller, as is_local reads it from there; without an
    // is_local function the caller counts as not local.
    caller.local = route.is_local && route.is_local(caller.url);

    // The lock covers admit alone and ends with the lambda, so the mutex is not held while a body
    // is read or a command runs.
    Admission admission = [&] {
        std::lock_guard lock(route.authority_mutex);
        return admit(route.authority, call.command, caller);
    }();
    if (!admission) {
        resolver.reject(admission.error().message);
        return;
    }
    // Only an admitted call has its headers and body read.
    if (!call.read_request) {
        resolver.reject("bridge call without its request");
        return;
    }
    auto request = call.read_request();
    if (!request) {
        resolver.reject(request.error().message);
        return;
    }

    Invocation invocation;
    invocation.command = std::move(call.command);
    invocation.request = std::move(request).value();
    invocation.window_label = window_label;
    invocation.webview_label = webview_label;
    invocation.resolver = std::move(resolver);
    invocation.grants = std::move(admission).value();
    invocation.shell_state = route.shell_state;
    deliver(route.find_plugin, route.dispatcher, std::move(invocation));
}

}  // namespace platform::bridge
