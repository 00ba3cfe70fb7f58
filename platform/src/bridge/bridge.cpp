#include "bridge/bridge.h"

#include "shell_state.h"

namespace platform::bridge {

void configure_web_context(ShellState& state, WebKitWebContext* context) {
    (void)state;
    (void)context;
}

void attach_webview(ShellState& state, WebKitWebView* webview, const std::string& window_label,
                    const std::string& webview_label) {
    (void)state;
    (void)webview;
    (void)window_label;
    (void)webview_label;
}

}  // namespace platform::bridge
