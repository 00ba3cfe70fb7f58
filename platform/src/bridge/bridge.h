// The bridge between page scripts and native commands (the event-loop side).
#pragma once

#include <string>

#include <webkit2/webkit2.h>

namespace platform {
struct ShellState;
}

namespace platform::bridge {

// Once, when the shell makes its web context: points the web engine at the web-process
// half of the bridge and hands it what it needs at start.
void configure_web_context(ShellState& state, WebKitWebContext* context);

// For every webview the shell creates: routes the page's calls to admission, to the
// plugins and to the command dispatcher, and answers them.
void attach_webview(ShellState& state, WebKitWebView* webview, const std::string& window_label,
                    const std::string& webview_label);

}  // namespace platform::bridge
