#include "bridge/wire.h"

#include <array>

namespace platform::bridge::wire {
namespace {

constexpr char CALL_TYPE[] = "(ssba(ayay)bsh)";
constexpr char REPLY_TYPE[] = "(bs)";
constexpr char INIT_TYPE[] = "(u)";

GVariant* bytes_variant(const std::string& bytes) {
    return g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, bytes.data(), bytes.size(), 1);
}

std::string bytes_of(GVariant* value) {
    gsize size = 0;
    const auto* data = static_cast<const char*>(g_variant_get_fixed_array(value, &size, 1));
    return std::string(data == nullptr ? "" : data, data == nullptr ? 0 : size);
}

// g_variant_new_string refuses text that is not UTF-8; a page can only hand over UTF-8
// here, but a malformed value must not take the process down.
GVariant* text_variant(const std::string& text) {
    if (g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr))
        return g_variant_new_string(text.c_str());
    gchar* fixed = g_utf8_make_valid(text.data(), static_cast<gssize>(text.size()));
    GVariant* value = g_variant_new_string(fixed);
    g_free(fixed);
    return value;
}

}  // namespace

GVariant* encode_call(const Call& call) {
    GVariantBuilder headers;
    g_variant_builder_init(&headers, G_VARIANT_TYPE("a(ayay)"));
    for (const auto& [name, value] : call.headers)
        g_variant_builder_add_value(&headers, g_variant_new_tuple(
            std::array<GVariant*, 2>{bytes_variant(name), bytes_variant(value)}.data(), 2));
    return g_variant_new(CALL_TYPE, call.command.c_str(), call.frame_address.c_str(), call.main_frame,
                         &headers, call.raw, call.json.c_str(), call.body_fd);
}

std::optional<Call> decode_call(GVariant* parameters) {
    if (parameters == nullptr || !g_variant_is_of_type(parameters, G_VARIANT_TYPE(CALL_TYPE))) return std::nullopt;
    Call call;
    GVariant* command = g_variant_get_child_value(parameters, 0);
    GVariant* address = g_variant_get_child_value(parameters, 1);
    GVariant* main_frame = g_variant_get_child_value(parameters, 2);
    GVariant* headers = g_variant_get_child_value(parameters, 3);
    GVariant* raw = g_variant_get_child_value(parameters, 4);
    GVariant* json = g_variant_get_child_value(parameters, 5);
    GVariant* fd = g_variant_get_child_value(parameters, 6);
    gsize length = 0;
    const gchar* text = g_variant_get_string(command, &length);
    call.command.assign(text, length);
    text = g_variant_get_string(address, &length);
    call.frame_address.assign(text, length);
    call.main_frame = g_variant_get_boolean(main_frame);
    const gsize count = g_variant_n_children(headers);
    call.headers.reserve(count);
    for (gsize i = 0; i < count; ++i) {
        GVariant* pair = g_variant_get_child_value(headers, i);
        GVariant* name = g_variant_get_child_value(pair, 0);
        GVariant* value = g_variant_get_child_value(pair, 1);
        call.headers.emplace_back(bytes_of(name), bytes_of(value));
        g_variant_unref(value);
        g_variant_unref(name);
        g_variant_unref(pair);
    }
    call.raw = g_variant_get_boolean(raw);
    text = g_variant_get_string(json, &length);
    call.json.assign(text, length);
    call.body_fd = g_variant_get_handle(fd);
    for (GVariant* child : {command, address, main_frame, headers, raw, json, fd}) g_variant_unref(child);
    return call;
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
        if (c == static_cast<gunichar>(-1) || c == static_cast<gunichar>(-2) || c > 0xFF) return std::nullopt;
        bytes.push_back(static_cast<char>(c));
        p = g_utf8_next_char(p);
    }
    return bytes;
}

}  // namespace platform::bridge::wire
