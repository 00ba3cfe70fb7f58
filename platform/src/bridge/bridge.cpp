/*
 * Connects webviews to the application's command routing. Each incoming call locks the shared
 * state, bundles what routing needs from it and hands call and resolver on.
 */
#include "bridge/bridge.h"

#include <memory>

#include "bridge/delivery.h"
#include "bridge/transport.h"
#include "platform/authority.h"
#include "shell_state.h"

namespace platform::bridge {

void configure_web_context(ShellState& state, WebKitWebContext* context) {
    (void)state;
    load_extension(context);
}

void attach_webview(ShellState& state, WebKitWebView* webview, const std::string& window_label,
                    const std::string& webview_label) {
    // The webview may outlive the application's state on the way out; calls then fail.
    std::weak_ptr<ShellState> weak = state.weak_from_this();
    // The labels are captured by copy because the handler runs after the referenced arguments may
    // be gone.
    receive_calls(webview, [weak, window_label, webview_label](IncomingCall call, Resolver resolver) {
        auto shared = weak.lock();
        if (!shared) {
            // Rejecting gives the caller an answer even though no state is left to route with.
            resolver.reject(command_not_found(call.command).message);
            return;
        }
        // The references in route and its lambdas stay valid during the call because shared holds
        // the state.
        ShellState& app = *shared;
        const Route route{
            app.context.authority,
            app.authority_mutex,
            [&app](const url::Url& address) { return app.is_local(address); },
            [&app](std::string_view name) { return app.find_plugin(name); },
            app.dispatcher,
            shared,
        };
        route_call(route, window_label, webview_label, std::move(call), std::move(resolver));
    });
}

}  // namespace platform::bridge
