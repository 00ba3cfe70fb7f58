/*
 * Decides whether a page may run a command, and splits plugin command names into their parts.
 * admit gathers the command's grants whose origin fits the caller and whose patterns match its
 * webview or window label. The outcome is either that list, which can be empty on success, or an
 * Error with the refusal text.
 */
#include "platform/authority.h"

#include <algorithm>

namespace platform {

namespace {

constexpr std::string_view PLUGIN_PREFIX = "plugin:";

// Local and remote grants never cover the same caller: a local page fails a remote grant even when
// its URL fits the pattern.
bool origin_admits(const CallerOrigin& origin, const Caller& caller) {
    if (std::holds_alternative<LocalOrigin>(origin)) return caller.local;
    return !caller.local && std::get<RemoteOrigin>(origin).pattern.test(caller.url);
}

bool any_matches(const std::vector<GlobPattern>& patterns, std::string_view label) {
    return std::any_of(patterns.begin(), patterns.end(),
                       [&](const GlobPattern& p) { return p.matches(label); });
}

}  // namespace

// "plugin:fs|read|x" gives plugin "fs" and command "read", dropping what follows the second bar;
// "plugin:fs" gives an empty command.
std::optional<PluginCommand> split_plugin_command(std::string_view name) {
    if (name.substr(0, PLUGIN_PREFIX.size()) != PLUGIN_PREFIX) return std::nullopt;
    std::string_view rest = name.substr(PLUGIN_PREFIX.size());
    const std::size_t bar = rest.find('|');
    if (bar == std::string_view::npos) return PluginCommand{std::string(rest), std::string()};
    std::string_view command = rest.substr(bar + 1);
    command = command.substr(0, command.find('|'));
    return PluginCommand{std::string(rest.substr(0, bar)), std::string(command)};
}

Admission admit(const CommandAuthority& authority, std::string_view command, const Caller& caller) {
    // These pointers refer into authority.grants, so the result must not outlive authority or a
    // change to its grants.
    std::vector<const CommandGrant*> granted;
    if (authority.denied_grants.find(command) == authority.denied_grants.end()) {
        if (auto it = authority.grants.find(command); it != authority.grants.end()) {
            for (const CommandGrant& grant : it->second) {
                if (!origin_admits(grant.origin, caller)) continue;
                if (any_matches(grant.webview_patterns, caller.webview_label) ||
                    any_matches(grant.window_patterns, caller.window_label))
                    granted.push_back(&grant);
            }
        }
    }
    if (!granted.empty()) return granted;
    // The program's own commands need no grant from its own pages unless it publishes a
    // permission manifest for them.
    if (caller.local && !split_plugin_command(command) && !authority.has_app_manifest)
        return std::vector<const CommandGrant*>{};
    return Error{"Command " + std::string(command) + " not allowed by ACL"};
}

Error plugin_not_found(std::string_view plugin) {
    return Error{"plugin " + std::string(plugin) + " not found"};
}

Error command_not_found(std::string_view name) {
    return Error{"Command " + std::string(name) + " not found"};
}

}  // namespace platform
