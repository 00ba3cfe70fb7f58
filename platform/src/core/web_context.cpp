/*
 * Builds the application's web context on first use and answers the page requests of its asset
 * scheme from the table held in the shell's state. web_context sets up storage, cookies, the
 * scheme, downloads and the bridge in one run on the event-loop thread, then keeps the result in
 * the state's core for later calls. From then on the engine calls serve_asset for each asset
 * address; it looks the path up, takes the content type from asset_mime_type and finishes the
 * request with the bytes or a 404.
 */
#include "core/web_context.h"

#include <array>
#include <string>
#include <utility>
#include <vector>

#include <gio/gio.h>
#include <glib/gstdio.h>

#include "bridge/bridge.h"
#include "core/core.h"
#include "core/downloads.h"
#include "core/paths.h"

namespace platform::core {
namespace {

// Extensions are stored in lower case because asset_mime_type lowers its input before comparing.
// The array size must match the entries: a spare slot would be an empty key, which matches a name
// ending in a dot.
constexpr std::array<std::pair<std::string_view, std::string_view>, 20> mime_types{{
    {"html", "text/html"},          {"htm", "text/html"},
    {"js", "text/javascript"},      {"mjs", "text/javascript"},
    {"css", "text/css"},            {"json", "application/json"},
    {"map", "application/json"},    {"svg", "image/svg+xml"},
    {"png", "image/png"},           {"jpg", "image/jpeg"},
    {"jpeg", "image/jpeg"},         {"gif", "image/gif"},
    {"webp", "image/webp"},         {"ico", "image/vnd.microsoft.icon"},
    {"wasm", "application/wasm"},   {"txt", "text/plain"},
    {"woff", "font/woff"},          {"woff2", "font/woff2"},
    {"ttf", "font/ttf"},            {"xml", "application/xml"},
}};

void finish_not_found(WebKitURISchemeRequest* request) {
    GObjectPtr<GInputStream> empty = GObjectPtr<GInputStream>::adopt(g_memory_input_stream_new());
    GObjectPtr<WebKitURISchemeResponse> response =
        GObjectPtr<WebKitURISchemeResponse>::adopt(webkit_uri_scheme_response_new(empty.get(), 0));
    webkit_uri_scheme_response_set_status(response.get(), 404, "Not Found");
    webkit_uri_scheme_response_set_content_type(response.get(), "text/plain");
    webkit_uri_scheme_request_finish_with_response(request, response.get());
}

void serve_asset(WebKitURISchemeRequest* request, gpointer data) {
    auto* weak = static_cast<std::weak_ptr<ShellState>*>(data);
    // The engine can still ask for an asset after the state has gone; such a request gets the 404,
    // as an unknown path does.
    auto state = weak->lock();
    const char* raw_path = webkit_uri_scheme_request_get_path(request);
    std::string path = raw_path != nullptr ? raw_path : "";
    if (path.empty() || path == "/") path = "/index.html";

    std::optional<std::vector<std::uint8_t>> bytes;
    if (state && state->context.asset_table) bytes = state->context.asset_table->get(path);
    if (!bytes) {
        finish_not_found(request);
        return;
    }

    // The vector moves to the heap so that its bytes are served without a second copy. The GBytes
    // deletes it with its last reference, and the stream holds one, so the unref below does not
    // end the data.
    auto* owned = new std::vector<std::uint8_t>(std::move(*bytes));
    GBytes* body = g_bytes_new_with_free_func(
        owned->data(), owned->size(), +[](gpointer vector) { delete static_cast<std::vector<std::uint8_t>*>(vector); },
        owned);
    auto size = static_cast<gint64>(g_bytes_get_size(body));
    GObjectPtr<GInputStream> stream = GObjectPtr<GInputStream>::adopt(g_memory_input_stream_new_from_bytes(body));
    g_bytes_unref(body);
    GObjectPtr<WebKitURISchemeResponse> response =
        GObjectPtr<WebKitURISchemeResponse>::adopt(webkit_uri_scheme_response_new(stream.get(), size));
    webkit_uri_scheme_response_set_status(response.get(), 200, nullptr);
    webkit_uri_scheme_response_set_content_type(response.get(), std::string(asset_mime_type(path)).c_str());
    webkit_uri_scheme_request_finish_with_response(request, response.get());
}

}  // namespace

// Only the last path segment counts: "/v1.2/LOGO.PNG" gives "PNG", then "png" and image/png, while
// "/v1.2/readme" has no dot in its name and gets the general binary type.
std::string_view asset_mime_type(std::string_view path) {
    auto slash = path.rfind('/');
    std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    auto dot = name.rfind('.');
    if (dot == std::string_view::npos) return "application/octet-stream";
    std::string extension(name.substr(dot + 1));
    for (char& c : extension)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    for (const auto& [known, type] : mime_types)
        if (known == extension) return type;
    return "application/octet-stream";
}

WebKitWebContext* web_context(ShellState& state) {
    assert_main_thread(state);
    ShellState::Core& core = *state.core;
    // The caller gets a borrowed pointer; core keeps the reference.
    if (core.web_context) return core.web_context.get();

    // Site data lives in the application's own folder, so that the user's session (its
    // cookies) survives a restart.
    ShellHandle handle = state.handle();
    std::string data = handle.app_data_dir();
    std::string cache = join_path(cache_dir(process_environment()), state.context.settings.identifier);
    // The folder must exist before the cookie file is opened in it.
    g_mkdir_with_parents(data.c_str(), 0700);

    GObjectPtr<WebKitWebsiteDataManager> manager = GObjectPtr<WebKitWebsiteDataManager>::adopt(
        webkit_website_data_manager_new("base-data-directory", data.c_str(), "base-cache-directory", cache.c_str(),
                                        nullptr));
    core.web_context = GObjectPtr<WebKitWebContext>::adopt(
        webkit_web_context_new_with_website_data_manager(manager.get()));
    WebKitWebContext* context = core.web_context.get();

    WebKitCookieManager* cookies = webkit_website_data_manager_get_cookie_manager(manager.get());
    std::string cookie_file = join_path(data, "cookies");
    webkit_cookie_manager_set_persistent_storage(cookies, cookie_file.c_str(), WEBKIT_COOKIE_PERSISTENT_STORAGE_TEXT);
    webkit_cookie_manager_set_accept_policy(cookies, WEBKIT_COOKIE_POLICY_ACCEPT_NO_THIRD_PARTY);

    std::string scheme(ASSET_SCHEME);
    // The callback owns a weak pointer on the heap, deleted with the registration. A strong one
    // would make the state, which owns this context, keep itself alive.
    webkit_web_context_register_uri_scheme(
        context, scheme.c_str(), serve_asset, new std::weak_ptr<ShellState>(state.weak_from_this()),
        +[](gpointer owned) { delete static_cast<std::weak_ptr<ShellState>*>(owned); });
    // Pages of the asset scheme should be treated like https pages.
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());

    // Downloads and the bridge are set up before the context is returned, so the first webview
    // made with it already has both.
    route_downloads(context);
    bridge::configure_web_context(state, context);
    return context;
}

}  // namespace platform::core
