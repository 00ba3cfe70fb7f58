// The web-process half of the bridge. It gives every document a native call through
// which window.__TOVIRA__.invoke reaches the event-loop process, and tells that process
// which frame called: the address comes from the web engine's frame, never the page.
#include <sys/mman.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include <gio/gunixfdlist.h>
#include <webkit2/webkit-web-extension.h>

#include "bridge/wire.h"

namespace {

namespace wire = platform::bridge::wire;

constexpr char GLUE[] =
#include "glue.js.inc"
    ;

// Which document of its frame a native call belongs to. A frame counts its documents;
// a call made through the function of an earlier document (kept by a same-origin page
// across a navigation) must not borrow the address of the frame's current one.
struct Binding {
    GWeakRef frame;
    GWeakRef page;
    guint64 document = 0;
};

GQuark document_quark() { return g_quark_from_static_string("tovira-bridge-document"); }

void free_binding(gpointer data) {
    auto* binding = static_cast<Binding*>(data);
    g_weak_ref_clear(&binding->frame);
    g_weak_ref_clear(&binding->page);
    delete binding;
}

// Whether the frame still shows the document whose function is running. Each set-up
// counts the frame's documents, but a document that may run no script gets no set-up,
// so the frame's current global must also be the calling function's own: while both
// contexts are alive, the engine hands out one context object per global.
bool is_current_document(WebKitFrame* frame, JSCContext* calling, guint64 document) {
    if (GPOINTER_TO_SIZE(g_object_get_qdata(G_OBJECT(frame), document_quark())) != document) return false;
    JSCContext* current = webkit_frame_get_js_context_for_script_world(frame, webkit_script_world_get_default());
    const bool same = current == calling;
    if (current != nullptr) g_object_unref(current);
    return same && document == GPOINTER_TO_SIZE(g_object_get_qdata(G_OBJECT(frame), document_quark()));
}

struct PendingCall {
    JSCValue* resolve;
    JSCValue* reject;
};

void settle(JSCValue* function, const char* text) {
    JSCValue* result = jsc_value_function_call(function, G_TYPE_STRING, text, G_TYPE_NONE);
    if (result != nullptr) g_object_unref(result);
    jsc_context_clear_exception(jsc_value_get_context(function));
}

void on_reply(GObject* source, GAsyncResult* result, gpointer data) {
    auto* pending = static_cast<PendingCall*>(data);
    GError* error = nullptr;
    WebKitUserMessage* reply =
        webkit_web_page_send_message_to_view_finish(WEBKIT_WEB_PAGE(source), result, &error);
    if (reply == nullptr) {
        settle(pending->reject, error != nullptr ? error->message : "no reply from the application");
        g_clear_error(&error);
    } else {
        auto decoded = wire::decode_reply(webkit_user_message_get_parameters(reply));
        if (!decoded) settle(pending->reject, "unreadable reply from the application");
        else settle(decoded->ok ? pending->resolve : pending->reject, decoded->text.c_str());
        g_object_unref(reply);
    }
    g_object_unref(pending->resolve);
    g_object_unref(pending->reject);
    delete pending;
}

std::string bytes_of(JSCValue* value) {
    GBytes* bytes = jsc_value_to_string_as_bytes(value);
    gsize size = 0;
    const auto* data = static_cast<const char*>(g_bytes_get_data(bytes, &size));
    std::string text(data == nullptr ? "" : data, data == nullptr ? 0 : size);
    g_bytes_unref(bytes);
    return text;
}

bool valid_utf8(const std::string& text) {
    return g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr);
}

// One copy: from the data into a memory file that the other process maps. Sealed, so
// that neither process can change it afterwards.
std::optional<int> sealed_file(const char* name, const char* data, gsize size, std::string& failure) {
    int fd = memfd_create(name, MFD_CLOEXEC | MFD_ALLOW_SEALING);
    if (fd < 0) {
        failure = std::strerror(errno);
        return std::nullopt;
    }
    gsize written = 0;
    while (written < size) {
        const ssize_t n = write(fd, data + written, size - written);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            failure = n < 0 ? std::strerror(errno) : "short write";
            close(fd);
            return std::nullopt;
        }
        written += static_cast<gsize>(n);
    }
    if (fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) != 0) {
        failure = std::strerror(errno);
        close(fd);
        return std::nullopt;
    }
    return fd;
}

// The memory files of one call, handed to the message's descriptor list at the end.
class CallFiles {
public:
    CallFiles() = default;
    CallFiles(const CallFiles&) = delete;
    CallFiles& operator=(const CallFiles&) = delete;
    ~CallFiles() {
        for (int fd : fds_) close(fd);
    }
    // The index of the new file in the list, or nothing (failure says why).
    std::optional<gint32> add(const char* name, const char* data, gsize size, std::string& failure) {
        auto fd = sealed_file(name, data, size, failure);
        if (!fd) return std::nullopt;
        fds_.push_back(*fd);
        return static_cast<gint32>(fds_.size() - 1);
    }
    // Takes the descriptors.
    GUnixFDList* release() {
        GUnixFDList* list = g_unix_fd_list_new_from_array(fds_.data(), static_cast<gint>(fds_.size()));
        fds_.clear();
        return list;
    }

private:
    std::vector<int> fds_;
};

// native(command, headers, raw, body, resolve, reject): arguments made by the glue.
void native_invoke(GPtrArray* args, gpointer data) {
    auto* binding = static_cast<Binding*>(data);
    JSCContext* context = jsc_context_get_current();
    // Arguments that the bridge cannot carry throw a TypeError, as a built-in would.
    auto fail = [context](const char* name, const std::string& message) {
        jsc_context_throw_with_name(context, name, message.c_str());
    };
    if (args->len != 6) return fail("TypeError", "bridge call with the wrong arguments");
    auto* command_value = static_cast<JSCValue*>(args->pdata[0]);
    auto* headers_value = static_cast<JSCValue*>(args->pdata[1]);
    auto* raw_value = static_cast<JSCValue*>(args->pdata[2]);
    auto* body_value = static_cast<JSCValue*>(args->pdata[3]);
    auto* resolve = static_cast<JSCValue*>(args->pdata[4]);
    auto* reject = static_cast<JSCValue*>(args->pdata[5]);
    if (!jsc_value_is_string(command_value) || !jsc_value_is_array(headers_value) ||
        !jsc_value_is_boolean(raw_value) || !jsc_value_is_function(resolve) || !jsc_value_is_function(reject))
        return fail("TypeError", "bridge call with the wrong arguments");

    // A call that cannot be made rejects with a plain text, as the application's answers do.
    auto refuse = [reject](const std::string& message) { settle(reject, message.c_str()); };

    auto* frame = static_cast<WebKitFrame*>(g_weak_ref_get(&binding->frame));
    auto* page = static_cast<WebKitWebPage*>(g_weak_ref_get(&binding->page));
    auto release = [&] {
        if (frame != nullptr) g_object_unref(frame);
        if (page != nullptr) g_object_unref(page);
    };
    if (frame == nullptr || page == nullptr || !is_current_document(frame, context, binding->document)) {
        release();
        return refuse("the document that made this call is gone");
    }

    wire::Call call;
    call.command = bytes_of(command_value);
    const gchar* address = webkit_frame_get_uri(frame);
    call.frame_address = address != nullptr ? address : "";
    call.main_frame = webkit_frame_is_main_frame(frame);
    release();
    if (!valid_utf8(call.command) || call.command.find('\0') != std::string::npos)
        return fail("TypeError", "the command name is not valid text");

    wire::HeaderList headers;
    JSCValue* length_value = jsc_value_object_get_property(headers_value, "length");
    const gint32 count = jsc_value_to_int32(length_value);
    g_object_unref(length_value);
    for (gint32 i = 0; i + 1 < count; i += 2) {
        JSCValue* name = jsc_value_object_get_property_at_index(headers_value, static_cast<guint>(i));
        JSCValue* value = jsc_value_object_get_property_at_index(headers_value, static_cast<guint>(i + 1));
        auto name_bytes = wire::byte_string_from_utf8(bytes_of(name));
        auto value_bytes = wire::byte_string_from_utf8(bytes_of(value));
        g_object_unref(name);
        g_object_unref(value);
        if (!name_bytes || !value_bytes)
            return fail("TypeError", "a header name or value holds a character above U+00FF");
        headers.emplace_back(std::move(*name_bytes), std::move(*value_bytes));
    }

    CallFiles files;
    std::string failure;
    call.raw = jsc_value_to_boolean(raw_value);
    std::optional<gint32> body;
    if (call.raw) {
        if (!jsc_value_is_typed_array(body_value)) return fail("TypeError", "bridge call with the wrong arguments");
        gsize length = 0;
        const auto* bytes = static_cast<const char*>(jsc_value_typed_array_get_data(body_value, &length));
        body = files.add("tovira-bridge-body", bytes, jsc_value_typed_array_get_size(body_value), failure);
    } else {
        if (!jsc_value_is_string(body_value)) return fail("TypeError", "bridge call with the wrong arguments");
        GBytes* json = jsc_value_to_string_as_bytes(body_value);
        gsize size = 0;
        const auto* text = static_cast<const char*>(g_bytes_get_data(json, &size));
        // Validation with a length also fails on a NUL byte.
        if (text != nullptr && !g_utf8_validate(text, static_cast<gssize>(size), nullptr)) {
            g_bytes_unref(json);
            return fail("TypeError", "the call's JSON body is not valid text");
        }
        body = files.add("tovira-bridge-body", text != nullptr ? text : "", size, failure);
        g_bytes_unref(json);
    }
    if (!body) return refuse("the call's body cannot be passed on: " + failure);
    call.body_fd = *body;
    if (!headers.empty()) {
        GVariant* encoded = g_variant_ref_sink(wire::encode_headers(headers));
        auto index = files.add("tovira-bridge-headers", static_cast<const char*>(g_variant_get_data(encoded)),
                               g_variant_get_size(encoded), failure);
        g_variant_unref(encoded);
        if (!index) return refuse("the call's headers cannot be passed on: " + failure);
        call.headers_fd = *index;
    }

    page = static_cast<WebKitWebPage*>(g_weak_ref_get(&binding->page));
    if (page == nullptr) return refuse("the document that made this call is gone");
    GUnixFDList* fds = files.release();
    WebKitUserMessage* message = webkit_user_message_new_with_fd_list(wire::CALL_MESSAGE, wire::encode_call(call), fds);
    g_object_unref(fds);
    auto* pending = new PendingCall{JSC_VALUE(g_object_ref(resolve)), JSC_VALUE(g_object_ref(reject))};
    webkit_web_page_send_message_to_view(page, message, nullptr, on_reply, pending);
    g_object_unref(page);
}

void on_window_object_cleared(WebKitScriptWorld* world, WebKitWebPage* page, WebKitFrame* frame, gpointer) {
    const guint64 document = GPOINTER_TO_SIZE(g_object_get_qdata(G_OBJECT(frame), document_quark())) + 1;
    g_object_set_qdata(G_OBJECT(frame), document_quark(), GSIZE_TO_POINTER(document));

    auto* binding = new Binding;
    g_weak_ref_init(&binding->frame, frame);
    g_weak_ref_init(&binding->page, page);
    binding->document = document;

    JSCContext* context = webkit_frame_get_js_context_for_script_world(frame, world);
    JSCValue* native = jsc_value_new_function_variadic(context, nullptr, G_CALLBACK(native_invoke), binding,
                                                       free_binding, G_TYPE_NONE);
    JSCValue* glue = jsc_context_evaluate_with_source_uri(context, GLUE, -1, "tovira-bridge:glue", 1);
    JSCValue* result = nullptr;
    if (glue != nullptr && jsc_value_is_function(glue))
        result = jsc_value_function_call(glue, JSC_TYPE_VALUE, native, G_TYPE_NONE);
    if (JSCException* exception = jsc_context_get_exception(context)) {
        gchar* report = jsc_exception_report(exception);
        g_warning("bridge set-up failed: %s", report);
        g_free(report);
        jsc_context_clear_exception(context);
    }
    if (result != nullptr) g_object_unref(result);
    if (glue != nullptr) g_object_unref(glue);
    g_object_unref(native);
    g_object_unref(context);
}

}  // namespace

// The entry point that the web engine looks up when it loads the module.
extern "C" __attribute__((visibility("default"))) void webkit_web_extension_initialize_with_user_data(
    WebKitWebExtension* extension, const GVariant* user_data);

void webkit_web_extension_initialize_with_user_data(WebKitWebExtension* extension, const GVariant* user_data) {
    (void)extension;
    if (!wire::init_data_matches(const_cast<GVariant*>(user_data))) {
        g_warning("the bridge extension does not match the application; page calls are disabled");
        return;
    }
    g_signal_connect(webkit_script_world_get_default(), "window-object-cleared",
                     G_CALLBACK(on_window_object_cleared), nullptr);
}
