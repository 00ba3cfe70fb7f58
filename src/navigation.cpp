// Keeps the web application, its host and the default server's domain inside the
// window, sends every other web address to the user's browser, never opens a second
// window.
#include "tovira.h"

bool is_internal_url(const platform::url::Url& url, std::string_view allowed_host) {
    if (url.scheme != "http" && url.scheme != "https") return true;
    if (!url.host) return false;
    std::string_view host = *url.host;
    if (host == allowed_host) return true;
    std::string_view domain = DEFAULT_SERVER_DOMAIN_TEXT;
    if (host == domain) return true;
    return host.size() > domain.size() && host.ends_with(domain) &&
           host[host.size() - domain.size() - 1] == '.';
}

platform::Status open_external_url(const platform::opener::Opener& opener, std::string_view url) {
    std::string target(url);
    return opener.open_url(target, std::nullopt);
}

namespace {

void hand_to_browser(const NavigationPolicy& policy, const platform::url::Url& url) {
    if (auto opener = policy.app.state<platform::opener::Opener>()) (void)open_external_url(*opener, url.href());
}

}  // namespace

bool on_navigation_request(const NavigationPolicy& policy, const platform::url::Url& url) {
    if (is_internal_url(url, policy.allowed_host)) return true;
    hand_to_browser(policy, url);
    return false;
}

platform::NewWindowDecision on_new_window_request(const NavigationPolicy& policy,
                                                  const platform::url::Url& url,
                                                  platform::NewWindowFeatures features) {
    if (is_internal_url(url, policy.allowed_host)) {
        if (auto window = policy.app.get_window(MAIN_WINDOW_LABEL)) (void)window->navigate(url);
    } else {
        hand_to_browser(policy, url);
    }
    { auto released = std::move(features); }
    return platform::NewWindowDecision::Deny;
}
