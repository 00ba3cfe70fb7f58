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

// The longest summary and the longest body sent, in bytes of UTF-8: a notification
// server shows that much in full, and the call stays far below any bus's message limit.
inline constexpr std::size_t LONGEST_TEXT = 4096;

// The call for the page's options ({title, body, icon, sound}; a member that is missing,
// empty or not text counts as not given). The summary and the body are cut to
// LONGEST_TEXT.
NotifyArgs notify_args(const nlohmann::json& options, std::string_view executable_name,
                       std::string_view product_name);

// Valid UTF-8 text cut to at most `longest` bytes, after its last whole character.
std::string cut_text(std::string text, std::size_t longest);

// The text with "&", "<" and ">" written as entities, so that a server that reads the
// body as markup shows it as it was given.
std::string escape_markup(std::string_view text);

// The call as sent to a server: the body, which is plain text, escaped when the server
// reads bodies as markup (it advertises "body-markup").
NotifyArgs for_server(NotifyArgs args, bool body_markup);

// The file name of the running executable (from /proc/self/exe), empty when unknown.
std::string executable_name();

// Sends Notify calls to the session's notification server from a thread of its own,
// over a session-bus connection of its own, and never waits for an answer: a server
// that does not answer holds up nothing, and a connection that the bus closes is made
// again for the next call. It asks each connection once for the server's capabilities.
// Failures are dropped.
class Sender {
public:
    Sender();
    ~Sender();  // stops the thread; calls still unanswered are dropped
    Sender(const Sender&) = delete;
    Sender& operator=(const Sender&) = delete;

    // From any thread; returns at once.
    void send(NotifyArgs args);

    struct Thread;

private:
    std::unique_ptr<Thread> thread_;
};

std::unique_ptr<Plugin> init();

}  // namespace platform::notification
