/*
 * Converts calls, headers, replies and start data to GVariants and back, with one type string per
 * message shared by both directions. Calls, replies and start data arrive as typed variants, so
 * their decoders check for null and the type before unpacking, as g_variant_get needs a matching
 * format. Headers arrive as plain bytes and are checked for normal form instead. Decoded text is
 * copied, so results do not depend on the variant's lifetime.
 */
#include "bridge/wire.h"

#include <array>

namespace platform::bridge::wire {
namespace {

constexpr char CALL_TYPE[] = "(ssbbhh)";
constexpr char HEADERS_TYPE[] = "a(ayay)";
constexpr char REPLY_TYPE[] = "(bs)";
constexpr char INIT_TYPE[] = "(u)";

GVariant* bytes_variant(const std::string& bytes) {
    return g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, bytes.data(), bytes.size(), 1);
}

std::string bytes_of(GVariant* value) {
    gsize size = 0;
    // GLib gives a null pointer for an empty array, and a std::string must not be built from null;
    // the result is then an empty string.
    const auto* data = static_cast<const char*>(g_variant_get_fixed_array(value, &size, 1));
    return std::string(data == nullptr ? "" : data, data == nullptr ? 0 : size);
}

// g_variant_new_string refuses text that is not UTF-8; a page can only hand over UTF-8
// here, but a malformed value must not take the process down.
GVariant* text_variant(const std::string& text) {
    // The length is passed so that a NUL inside the text also fails validation: it is then
    // replaced by U+FFFD instead of cutting the string short.
    if (g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr))
        return g_variant_new_string(text.c_str());
    gchar* fixed = g_utf8_make_valid(text.data(), static_cast<gssize>(text.size()));
    GVariant* value = g_variant_new_string(fixed);
    g_free(fixed);
    return value;
}

}  // namespace

GVariant* encode_call(const Call& call) {
    return g_variant_new(CALL_TYPE, call.command.c_str(), call.frame_address.c_str(), call.main_frame, call.raw,
                         call.body_fd, call.headers_fd);
}

std::optional<Call> decode_call(GVariant* parameters) {
    if (parameters == nullptr || !g_variant_is_of_type(parameters, G_VARIANT_TYPE(CALL_TYPE))) return std::nullopt;
    Call call;
    const gchar* command = nullptr;
    const gchar* address = nullptr;
    gboolean main_frame = FALSE;
    gboolean raw = FALSE;
    // The & forms lend pointers into parameters, so the text is copied below while the variant is
    // alive. The flags go through gboolean locals because GVariant writes an int there, wider than
    // bool.
    g_variant_get(parameters, "(&s&sbbhh)", &command, &address, &main_frame, &raw, &call.body_fd, &call.headers_fd);
    call.command = command;
    call.frame_address = address;
    call.main_frame = main_frame;
    call.raw = raw;
    return call;
}

GVariant* encode_headers(const HeaderList& headers) {
    GVariantBuilder builder;
    // Giving the full type lets an empty list end as a valid empty array. Adding a tuple takes
    // over its floating reference, so nothing is released here.
    g_variant_builder_init(&builder, G_VARIANT_TYPE(HEADERS_TYPE));
    for (const auto& [name, value] : headers)
        g_variant_builder_add_value(&builder, g_variant_new_tuple(
            std::array<GVariant*, 2>{bytes_variant(name), bytes_variant(value)}.data(), 2));
    return g_variant_builder_end(&builder);
}

std::optional<HeaderList> decode_headers(const void* data, std::size_t size) {
    // The bytes are passed as untrusted and without a release function, so data must stay readable
    // until the last unref. Sinking the floating reference gives this function one of its own to
    // release on both ways out.
    GVariant* list = g_variant_ref_sink(
        g_variant_new_from_data(G_VARIANT_TYPE(HEADERS_TYPE), data, size, FALSE, nullptr, nullptr));
    if (!g_variant_is_normal_form(list)) {
        g_variant_unref(list);
        return std::nullopt;
    }
    HeaderList headers;
    const gsize count = g_variant_n_children(list);
    headers.reserve(count);
    for (gsize i = 0; i < count; ++i) {
        GVariant* pair = g_variant_get_child_value(list, i);
        GVariant* name = g_variant_get_child_value(pair, 0);
        GVariant* value = g_variant_get_child_value(pair, 1);
        headers.emplace_back(bytes_of(name), bytes_of(value));
        g_variant_unref(value);
        g_variant_unref(name);
        g_variant_unref(pair);
    }
    g_variant_unref(list);
    return headers;
}

GVariant* encode_reply(const Reply& reply) {
    return g_variant_new_tuple(std::array<GVariant*, 2>{g_variant_new_boolean(reply.ok), text_variant(reply.text)}.data(), 2);
}

std::optional<Reply> decode_reply(GVariant* parameters) {
    if (parameters == nullptr || !g_variant_is_of_type(parameters, G_VARIANT_TYPE(REPLY_TYPE))) return std::nullopt;
    Reply reply;
    gboolean ok = FALSE;
    const gchar* text = nullptr;
    g_variant_get(parameters, "(b&s)", &ok, &text);
    reply.ok = ok;
    reply.text = text;
    return reply;
}

GVariant* encode_init_data() { return g_variant_new(INIT_TYPE, PROTOCOL_VERSION); }

bool init_data_matches(GVariant* data) {
    if (data == nullptr || !g_variant_is_of_type(data, G_VARIANT_TYPE(INIT_TYPE))) return false;
    guint32 version = 0;
    g_variant_get(data, INIT_TYPE, &version);
    return version == PROTOCOL_VERSION;
}

// For example, é arrives as the bytes C3 A9 and becomes the single byte E9, while € (U+20AC) gives
// nothing.
std::optional<std::string> byte_string_from_utf8(std::string_view text) {
    std::string bytes;
    bytes.reserve(text.size());
    const gchar* p = text.data();
    const gchar* end = text.data() + text.size();
    while (p < end) {
        // GLib's validation stops at NUL, which is a character like any other here.
        if (*p == '\0') {
            bytes.push_back('\0');
            ++p;
            continue;
        }
        const gunichar c = g_utf8_get_char_validated(p, end - p);
        // GLib returns -1 for invalid text and -2 for a character cut off at the end. Past this
        // test p is at a complete character, which g_utf8_next_char relies on when it steps by the
        // lead byte alone.
        if (c == static_cast<gunichar>(-1) || c == static_cast<gunichar>(-2) || c > 0xFF) return std::nullopt;
        bytes.push_back(static_cast<char>(c));
        p = g_utf8_next_char(p);
    }
    return bytes;
}

}  // namespace platform::bridge::wire
