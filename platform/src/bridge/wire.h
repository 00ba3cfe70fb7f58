// The messages between the web-process half of the bridge and the event-loop half.
// Both halves compile this file; it depends on GLib alone.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <glib.h>

namespace platform::bridge::wire {

// Name of the user message that carries one call, and of its reply.
inline constexpr char CALL_MESSAGE[] = "tovira-bridge:invoke";

// Both halves must speak the same version; the event-loop half hands it to the web
// process as the extension's initialisation data.
inline constexpr guint32 PROTOCOL_VERSION = 1;

// One call as the web process sends it. When raw is true the body travels as a sealed
// memory file in the message's file-descriptor list, at index body_fd; otherwise json
// holds the body's JSON text.
struct Call {
    std::string command;
    std::string frame_address;  // taken by the web process from the calling frame
    bool main_frame = false;
    std::vector<std::pair<std::string, std::string>> headers;  // byte strings
    bool raw = false;
    std::string json;
    gint32 body_fd = -1;
};

struct Reply {
    bool ok = false;
    std::string text;  // JSON text of the value when ok, else the rejection text
};

// Each returns a floating reference.
GVariant* encode_call(const Call& call);
GVariant* encode_reply(const Reply& reply);
GVariant* encode_init_data();

// Nothing when the variant does not have the expected shape.
std::optional<Call> decode_call(GVariant* parameters);
std::optional<Reply> decode_reply(GVariant* parameters);
bool init_data_matches(GVariant* data);

// Turns text as JavaScript hands it over (UTF-8) into a byte string: each character
// must be at most U+00FF and becomes one byte. Nothing when a character is larger or
// the text is not valid UTF-8.
std::optional<std::string> byte_string_from_utf8(std::string_view text);

}  // namespace platform::bridge::wire
