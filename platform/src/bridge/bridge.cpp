#include "bridge/bridge.h"

#include <memory>

#include "bridge/delivery.h"
#include "bridge/transport.h"
#include "platform/authority.h"
#include "shell_state.h"

namespace platform::bridge {
namespace {

// Admission and delivery of one call. Who calls comes from the shell's own labels for
// the webview and from the address the web engine reports for the calling frame.
void handle_call(ShellState& state, const std::string& window_label, const std::string& webview_label,
                 IncomingCall call, Resolver resolver) {
    auto address = url::parse(call.frame_address);
    if (!address) {
        resolver.reject(not_allowed_text(call.command));
        return;
    }
    Caller caller{window_label, webview_label, std::move(address).value(), false};
    caller.local = state.is_local(caller.url);

    Admission admission = [&] {
        std::lock_guard lock(state.authority_mutex);
        return admit(state.context.authority, call.command, caller);
    }();
    if (!admission) {
        resolver.reject(admission.error().message);
        return;
    }

    Invocation invocation;
    invocation.command = std::move(call.command);
    invocation.request = std::move(call.request);
    invocation.window_label = window_label;
    invocation.webview_label = webview_label;
    invocation.resolver = std::move(resolver);
    invocation.grants = std::move(admission).value();
    invocation.shell_state = state.shared_from_this();
    deliver([&state](std::string_view name) { return state.find_plugin(name); }, state.dispatcher,
            std::move(invocation));
}

}  // namespace

void configure_web_context(ShellState& state, WebKitWebContext* context) {
    (void)state;
    load_extension(context);
}

void attach_webview(ShellState& state, WebKitWebView* webview, const std::string& window_label,
                    const std::string& webview_label) {
    // The webview may outlive the application's state on the way out; calls then fail.
    std::weak_ptr<ShellState> weak = state.weak_from_this();
    receive_calls(webview, [weak, window_label, webview_label](IncomingCall call, Resolver resolver) {
        auto shared = weak.lock();
        if (!shared) {
            resolver.reject(not_found_text(call.command));
            return;
        }
        handle_call(*shared, window_label, webview_label, std::move(call), std::move(resolver));
    });
}

}  // namespace platform::bridge
