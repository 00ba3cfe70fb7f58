// Desktop notifications through the session's org.freedesktop.Notifications service.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/result.h"
#include "platform/shell.h"

namespace platform::notification {

// The arguments of one org.freedesktop.Notifications.Notify call.
struct NotifyArgs {
    std::string app_name;
    std::uint32_t replaces_id = 0;
    std::string app_icon;
    std::string summary;
    std::string body;
    std::vector<std::string> actions;
    std::optional<std::string> sound;  // the "sound-name" hint, the only hint sent
    std::int32_t expire_timeout = -1;
    bool operator==(const NotifyArgs&) const = default;
};

// The call for the page's options ({title, body, icon, sound}; a member that is missing,
// empty or not text counts as not given).
NotifyArgs notify_args(const nlohmann::json& options, std::string_view executable_name,
                       std::string_view product_name);

// The file name of the running executable (from /proc/self/exe), empty when unknown.
std::string executable_name();

// Sends the call over the session bus and waits for the server's answer.
Status send_notify(const NotifyArgs& args);

std::unique_ptr<Plugin> init();

}  // namespace platform::notification
