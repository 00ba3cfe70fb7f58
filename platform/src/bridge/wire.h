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
inline constexpr guint32 PROTOCOL_VERSION = 2;

using HeaderList = std::vector<std::pair<std::string, std::string>>;  // byte strings

// One call as the web process sends it. The message itself holds only who calls and
// what: the body and the headers travel as sealed memory files in the message's
// file-descriptor list, so that the event-loop half can refuse a call without reading
// (or even mapping) either of them.
struct Call {
    std::string command;
    std::string frame_address;  // taken by the web process from the calling frame
    bool main_frame = false;
    bool raw = false;         // the body is the payload's bytes, else its JSON text
    gint32 body_fd = -1;      // index of the body's file in the list
    gint32 headers_fd = -1;   // index of the headers' file (encode_headers), -1: none
};

struct Reply {
    bool ok = false;
    std::string text;  // JSON text of the value when ok, else the rejection text
};

// Each returns a floating reference.
GVariant* encode_call(const Call& call);
// The headers as their memory file holds them: the data of this variant.
GVariant* encode_headers(const HeaderList& headers);
GVariant* encode_reply(const Reply& reply);
GVariant* encode_init_data();

// Nothing when the variant does not have the expected shape.
std::optional<Call> decode_call(GVariant* parameters);
std::optional<Reply> decode_reply(GVariant* parameters);
// Reads what encode_headers stored. The data comes from the less trusted process: any
// bytes are read safely, and nothing is made of data that encode_headers cannot have
// written (a list in other than its normal form).
std::optional<HeaderList> decode_headers(const void* data, std::size_t size);
bool init_data_matches(GVariant* data);

// Turns text as JavaScript hands it over (UTF-8) into a byte string: each character
// must be at most U+00FF and becomes one byte. Nothing when a character is larger or
// the text is not valid UTF-8.
std::optional<std::string> byte_string_from_utf8(std::string_view text);

}  // namespace platform::bridge::wire
