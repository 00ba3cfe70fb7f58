#include "bridge/transport.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <vector>

#include <gio/gunixfdlist.h>

#include "core/gobject.h"
#include "bridge/wire.h"
#include "platform/authority.h"

#ifndef TOVIRA_WEBEXT_SUBDIR
#error "TOVIRA_WEBEXT_SUBDIR must name the extension's folder under lib/"
#endif

namespace platform::bridge {
namespace {

// A call's sealed memory file, mapped read-only, released with the last Bytes that
// points into it. The descriptor stays open beside the mapping so that a command can
// copy the bytes inside the kernel instead of faulting every page of the mapping in.
class Mapping {
public:
    Mapping(void* address, std::size_t size, int fd) : address_(address), size_(size), fd_(fd) {}
    Mapping(const Mapping&) = delete;
    Mapping& operator=(const Mapping&) = delete;
    ~Mapping() {
        munmap(address_, size_);
        close(fd_);
    }
    const std::uint8_t* data() const { return static_cast<const std::uint8_t*>(address_); }
    int fd() const { return fd_; }

private:
    void* address_;
    std::size_t size_;
    int fd_;
};

class FileDescriptor {
public:
    explicit FileDescriptor(int fd) : fd_(fd) {}
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    ~FileDescriptor() {
        if (fd_ >= 0) close(fd_);
    }
    int get() const { return fd_; }

private:
    int fd_;
};

// The web process is less trusted than this one: a memory file must be sealed against
// writing and shrinking, or its contents could change, or vanish under the mapping,
// while a command reads them.
Result<Bytes> map_file(WebKitUserMessage* message, gint32 index) {
    GUnixFDList* list = webkit_user_message_get_fd_list(message);
    if (list == nullptr || index < 0 || index >= g_unix_fd_list_get_length(list))
        return Error{"bridge message without its body"};
    GError* error = nullptr;
    FileDescriptor fd(g_unix_fd_list_get(list, index, &error));
    if (fd.get() < 0) {
        std::string text = error != nullptr ? error->message : "bridge body unavailable";
        g_clear_error(&error);
        return Error{text};
    }
    const int seals = fcntl(fd.get(), F_GET_SEALS);
    constexpr int required = F_SEAL_WRITE | F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL;
    if (seals < 0 || (seals & required) != required) return Error{"bridge body is not sealed"};
    struct stat info {};
    if (fstat(fd.get(), &info) != 0) return os_error(errno);
    const auto size = static_cast<std::size_t>(info.st_size);
    if (size == 0) return Bytes();
    void* address = mmap(nullptr, size, PROT_READ, MAP_SHARED, fd.get(), 0);
    if (address == MAP_FAILED) return os_error(errno);
    // Close-on-exec like the list's own copy: the launchers that commands start must
    // not inherit the body (and keep its memory alive for as long as they run).
    int kept = fcntl(fd.get(), F_DUPFD_CLOEXEC, 0);
    if (kept < 0) {
        int dup_error = errno;
        munmap(address, size);
        return os_error(dup_error);
    }
    auto mapping = std::make_shared<const Mapping>(address, size, kept);
    const std::uint8_t* data = mapping->data();
    int descriptor = mapping->fd();
    return Bytes(std::move(mapping), data, size, descriptor);
}

Result<CommandRequest> read_request(WebKitUserMessage* message, bool raw, gint32 body_fd, gint32 headers_fd) {
    CommandRequest request;
    if (headers_fd >= 0) {
        auto file = map_file(message, headers_fd);
        if (!file) return file.take_error();
        auto headers = wire::decode_headers(file->data(), file->size());
        if (!headers) return Error{"the call's headers cannot be read"};
        for (auto& [name, value] : *headers) request.headers.append(std::move(name), std::move(value));
    }
    auto body = map_file(message, body_fd);
    if (!body) return body.take_error();
    if (raw) {
        request.body = std::move(body).value();
    } else {
        const auto* text = reinterpret_cast<const char*>(body->data());
        auto json = nlohmann::json::parse(text, text + body->size(), nullptr, false);
        if (json.is_discarded()) return Error{"the call's JSON body cannot be read"};
        request.body = std::move(json);
    }
    return request;
}

struct PendingReply {
    core::GObjectPtr<WebKitUserMessage> message;
    wire::Reply reply;
};

void close_files(GTask* task, gpointer, gpointer data, GCancellable*) {
    for (int fd : *static_cast<std::vector<int>*>(data)) close(fd);
    g_task_return_boolean(task, TRUE);
}

void free_files(gpointer data) { delete static_cast<std::vector<int>*>(data); }

// Closing the last descriptor of a memory file frees its pages, which takes tens of
// milliseconds for a few hundred MiB: the message's descriptors are taken from it and
// closed on a worker, so that the event loop never waits for a payload to be freed.
// (A command that still reads the body holds a descriptor of its own.)
void let_files_go(WebKitUserMessage* message) {
    GUnixFDList* list = webkit_user_message_get_fd_list(message);
    if (list == nullptr || g_unix_fd_list_get_length(list) == 0) return;
    gint count = 0;
    gint* taken = g_unix_fd_list_steal_fds(list, &count);
    auto* fds = new std::vector<int>(taken, taken + count);
    g_free(taken);
    GTask* task = g_task_new(nullptr, nullptr, nullptr, nullptr);
    g_task_set_task_data(task, fds, free_files);
    g_task_run_in_thread(task, close_files);
    g_object_unref(task);
}

gboolean send_reply(gpointer data) {
    auto* pending = static_cast<PendingReply*>(data);
    WebKitUserMessage* reply =
        webkit_user_message_new(wire::CALL_MESSAGE, wire::encode_reply(pending->reply));
    webkit_user_message_send_reply(pending->message.get(), reply);
    let_files_go(pending->message.get());
    return G_SOURCE_REMOVE;
}

void free_pending(gpointer data) { delete static_cast<PendingReply*>(data); }

gboolean on_user_message(WebKitWebView*, WebKitUserMessage* message, gpointer data) {
    if (g_strcmp0(webkit_user_message_get_name(message), wire::CALL_MESSAGE) != 0) return FALSE;
    auto call = decode_call(message);
    if (!call) {
        reply_resolver(message).reject(call.error().message);
        return TRUE;
    }
    Resolver resolver = reply_resolver(message, unanswered_text(call->command));
    (*static_cast<CallHandler*>(data))(std::move(call).value(), std::move(resolver));
    return TRUE;
}

void free_handler(gpointer data, GClosure*) { delete static_cast<CallHandler*>(data); }

}  // namespace

Result<IncomingCall> decode_call(WebKitUserMessage* message) {
    auto call = wire::decode_call(webkit_user_message_get_parameters(message));
    if (!call) return Error{"malformed bridge message"};
    IncomingCall incoming;
    incoming.command = std::move(call->command);
    incoming.frame_address = std::move(call->frame_address);
    incoming.main_frame = call->main_frame;
    incoming.read_request = [held = core::GObjectPtr<WebKitUserMessage>::retain(message), raw = call->raw,
                             body_fd = call->body_fd, headers_fd = call->headers_fd] {
        return read_request(held.get(), raw, body_fd, headers_fd);
    };
    return incoming;
}

std::string unanswered_text(std::string_view command) {
    auto plugin_command = split_plugin_command(command);
    return command_not_found(plugin_command ? plugin_command->command : command).message;
}

Resolver reply_resolver(WebKitUserMessage* message, std::string unanswered) {
    auto held = core::GObjectPtr<WebKitUserMessage>::retain(message);
    // The resolver answers once; its reference moves to the reply, so that the message
    // is let go on the event-loop thread and never by the answering worker.
    return Resolver([held = std::move(held)](Result<nlohmann::json> result) mutable {
        auto* pending = new PendingReply{std::move(held), {}};
        if (result) {
            pending->reply.ok = true;
            // Text that is not UTF-8 must not make the reply fail; it is replaced.
            pending->reply.text = result->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
        } else {
            pending->reply.text = result.error().message;
        }
        // Runs at once on the thread that owns the event loop's context, else is posted
        // there. (g_main_context_invoke would also run it at once on a worker whenever
        // nobody holds the context, as after the loop has ended, and so touch the web
        // engine off its thread.)
        if (g_main_context_is_owner(g_main_context_default())) {
            send_reply(pending);
            free_pending(pending);
            return;
        }
        GSource* source = g_idle_source_new();
        g_source_set_priority(source, G_PRIORITY_DEFAULT);
        g_source_set_callback(source, send_reply, pending, free_pending);
        g_source_attach(source, nullptr);
        g_source_unref(source);
    }, std::move(unanswered));
}

void receive_calls(WebKitWebView* webview, CallHandler handler) {
    g_signal_connect_data(webview, "user-message-received", G_CALLBACK(on_user_message),
                          new CallHandler(std::move(handler)), free_handler, GConnectFlags{});
}

std::string extension_directory() {
    std::error_code error;
    auto executable = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error) return {};
    return (executable.parent_path().parent_path() / "lib" / TOVIRA_WEBEXT_SUBDIR).string();
}

void load_extension(WebKitWebContext* context) {
    const std::string directory = extension_directory();
    if (directory.empty()) g_warning("the executable's folder is unknown; pages will not reach native commands");
    else webkit_web_context_set_web_extensions_directory(context, directory.c_str());
    webkit_web_context_set_web_extensions_initialization_user_data(context, wire::encode_init_data());
}

}  // namespace platform::bridge
