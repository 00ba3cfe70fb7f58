// The notification plugin: the page's Notification interface and the Notify call.
#include <unistd.h>

#include <climits>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>

#include <gio/gio.h>

#include "core/gobject.h"
#include "core/loop_thread.h"
#include "notification_script.h"
#include "platform/plugins/notification.h"

namespace platform::notification {

namespace {

using core::GErrorOut;
using core::GErrorPtr;
using core::GObjectPtr;
using core::GVariantPtr;


// A name that is absent, holds a non-string or holds an empty string counts as not given, so the
// caller's value_or fallback covers all three. Options that are not an object, such as the null
// json of a request without options, give nothing at all.
std::optional<std::string> given_text(const nlohmann::json& options, const char* name) {
    if (!options.is_object()) return std::nullopt;
    auto found = options.find(name);
    if (found == options.end() || !found->is_string()) return std::nullopt;
    std::string value = found->get<std::string>();
    if (value.empty()) return std::nullopt;
    return value;
}

// Returns a floating variant, which g_dbus_connection_call takes over, so the caller does not
// unref it.
GVariant* parameters(const NotifyArgs& args) {
    GVariantBuilder actions;
    g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
    for (const std::string& action : args.actions) g_variant_builder_add(&actions, "s", action.c_str());
    GVariantBuilder hints;
    g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
    if (args.sound) g_variant_builder_add(&hints, "{sv}", "sound-name", g_variant_new_string(args.sound->c_str()));
    // g_variant_new ends and clears both builders itself. The arguments must match the format
    // string in order and type, since nothing checks them at compile time.
    return g_variant_new("(susssasa{sv}i)", args.app_name.c_str(), args.replaces_id, args.app_icon.c_str(),
                         args.summary.c_str(), args.body.c_str(), &actions, &hints, args.expire_timeout);
}

// GVariant strings must be valid UTF-8; anything else would abort the builder.
std::string valid_utf8(std::string text) {
    // The length is passed, so a NUL inside the text counts as invalid and is replaced too;
    // otherwise c_str() in parameters() would end the text there.
    if (g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr)) return text;
    core::GCharPtr fixed(g_utf8_make_valid(text.data(), static_cast<gssize>(text.size())));
    return fixed.get();
}

class NotificationPlugin final : public Plugin {
public:
    std::string_view name() const override { return "notification"; }

    Status initialize(const ShellHandle& shell) override {
        // Both names are read once here and serve as fallbacks for every later notify command.
        executable_ = executable_name();
        product_name_ = shell.context().settings.product_name;
        return {};
    }

    std::vector<std::string> page_scripts() const override { return {std::string(NOTIFICATION_SCRIPT)}; }

    // Returns true when the command was one of this plugin's and its resolver has been answered,
    // false to leave the invocation untouched.
    bool handle_command(const std::string& command, Invocation& invocation) override {
        if (command == "notify") {
            const auto* body = std::get_if<nlohmann::json>(&invocation.request.body);
            // Stays null when the body has no options; notify_args then falls back to the product
            // name as title and an empty body.
            nlohmann::json options;
            if (body != nullptr && body->is_object() && body->contains("options")) options = body->at("options");
            NotifyArgs args = notify_args(options, executable_, product_name_);
            invocation.resolver.resolve(nullptr);
            // The page is not told whether the notification could be shown.
            sender_.send(std::move(args));
            return true;
        }
        // Permission is a fixed answer: no user is asked and no state is kept, so this and
        // is_permission_granted agree.
        if (command == "request_permission") {
            invocation.resolver.resolve("granted");
            return true;
        }
        if (command == "is_permission_granted") {
            invocation.resolver.resolve(true);
            return true;
        }
        return false;
    }

private:
    std::string executable_;
    std::string product_name_;
    Sender sender_;
};

}  // namespace

// Each text is repaired before it is cut. cut_text needs valid UTF-8 to find where a character
// starts, and a repair can lengthen the text, as one bad byte becomes the three bytes of U+FFFD.
// Markup is escaped later, in for_server, so LONGEST_TEXT limits the unescaped bytes.
NotifyArgs notify_args(const nlohmann::json& options, std::string_view executable_name,
                       std::string_view product_name) {
    NotifyArgs args;
    args.app_name = valid_utf8(std::string(executable_name));
    // Without an icon the executable's name is sent as the icon name.
    args.app_icon = valid_utf8(given_text(options, "icon").value_or(std::string(executable_name)));
    args.summary = cut_text(valid_utf8(given_text(options, "title").value_or(std::string(product_name))), LONGEST_TEXT);
    args.body = cut_text(valid_utf8(given_text(options, "body").value_or("")), LONGEST_TEXT);
    if (auto sound = given_text(options, "sound")) args.sound = valid_utf8(std::move(*sound));
    return args;
}

// Cuts to at most the given number of bytes, not characters. For "aé" (61 C3 A9) and a limit of 2,
// text[2] is the continuation byte A9, so end goes back to 1, where C3 starts a character, and "a"
// is left. The index is in range because the text is longer than the limit here.
std::string cut_text(std::string text, std::size_t longest) {
    if (text.size() <= longest) return text;
    std::size_t end = longest;
    // Back to the first byte of the character that does not fit whole.
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    text.resize(end);
    return text;
}

// Works byte by byte, which leaves UTF-8 intact because the bytes of a multi-byte character are
// all 0x80 or above. "a<b & c" becomes "a&lt;b &amp; c". The reserved size is only a lower bound.
std::string escape_markup(std::string_view text) {
    std::string escaped;
    escaped.reserve(text.size());
    for (char c : text) {
        switch (c) {
        case '&': escaped += "&amp;"; break;
        case '<': escaped += "&lt;"; break;
        case '>': escaped += "&gt;"; break;
        default: escaped += c;
        }
    }
    return escaped;
}

// A server that reads markup would take "1 < 2" as the start of a tag, so the body is escaped for
// it. One that does not would show the escapes literally, so there the body stays as it is. The
// summary is not changed in either case.
NotifyArgs for_server(NotifyArgs args, bool body_markup) {
    if (body_markup) args.body = escape_markup(args.body);
    return args;
}

std::string executable_name() {
    char path[PATH_MAX];
    // readlink writes no terminating NUL, so the view below is built from the returned length. A
    // failure gives an empty name.
    ssize_t length = readlink("/proc/self/exe", path, sizeof path);
    if (length <= 0) return {};
    std::string_view full(path, static_cast<std::size_t>(length));
    // For "/usr/bin/app" the last slash is at 8 and "app" is returned.
    std::size_t slash = full.rfind('/');
    return std::string(slash == std::string_view::npos ? full : full.substr(slash + 1));
}

// ---- Sender ---------------------------------------------------------------------------

namespace {

constexpr const char* SERVER_NAME = "org.freedesktop.Notifications";
constexpr const char* SERVER_PATH = "/org/freedesktop/Notifications";
constexpr const char* SERVER_INTERFACE = "org.freedesktop.Notifications";

}  // namespace

// Everything below `started` is touched on the sender's thread only, where every bus
// callback is dispatched: the connection is made there, with the thread's own context
// as its default.
struct Sender::Thread : core::LoopThread {
    // Used by the callers of send(): the thread starts with the first notification, and a process
    // that shows none has no such thread.
    std::once_flag started;

    enum class Stage {
        Disconnected,
        Connecting,
        Connected,  // capabilities asked for or known
    };
    Stage stage = Stage::Disconnected;
    GObjectPtr<GDBusConnection> connection;
    // Zero means no handler is connected; GLib never hands out zero as a handler id.
    gulong closed_handler = 0;
    // True while a GetCapabilities call on the current connection is unanswered, so that pump()
    // does not send a second one.
    bool asking = false;
    std::optional<bool> body_markup;  // known once the server has answered
    std::deque<NotifyArgs> waiting;   // until the connection and capabilities are there
    GObjectPtr<GCancellable> cancellable = GObjectPtr<GCancellable>::adopt(g_cancellable_new());
    // Each increment is paired with one decrement at the top of the matching callback, before any
    // early return. A missed decrement would leave stop() waiting for ever.
    unsigned in_flight = 0;           // asynchronous operations whose callback is to come
    bool stopping = false;

    // The join has to happen here and not in the base destructor, which runs only after the
    // members the thread uses are gone.
    ~Thread() { quit_and_join(); }

    void run() {
        // The context was pushed as the thread's default first, because GDBus delivers a callback
        // to the context that was default when the call began. It is popped only after stop(),
        // which still dispatches callbacks from it.
        g_main_context_push_thread_default(context);
        g_main_loop_run(loop);
        stop();
        g_main_context_pop_thread_default(context);
    }

    // Ends what is under way and waits for the callbacks, which point at this object.
    void stop() {
        stopping = true;
        waiting.clear();
        // This ends a connection attempt or a capabilities call. The Notify calls carry no
        // cancellable and end when the connection is closed.
        g_cancellable_cancel(cancellable.get());
        drop_connection();
        while (in_flight > 0) g_main_context_iteration(context, TRUE);
    }

    // Jobs from send() may still be dispatched while stop() iterates the context; they are dropped
    // here so that no new work starts.
    void enqueue(NotifyArgs args) {
        if (stopping) return;
        waiting.push_back(std::move(args));
        pump();
    }

    // Does nothing while a connection attempt or a capabilities call is under way, as its callback
    // deals with the queue.
    void pump() {
        switch (stage) {
        case Stage::Disconnected: connect(); break;
        case Stage::Connecting: break;
        case Stage::Connected:
            if (body_markup)
                flush();
            else if (!asking)
                ask_capabilities();
            break;
        }
    }

    void connect() {
        GErrorPtr error;
        // This lookup blocks, but only the sender's own thread. The stage is still Disconnected if
        // it fails, so the next notification tries again.
        core::GCharPtr address(g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, cancellable.get(), GErrorOut(error)));
        if (!address) {
            // No session bus: nothing can be shown.
            waiting.clear();
            return;
        }
        stage = Stage::Connecting;
        ++in_flight;
        // This makes a private connection, not the shared one that g_bus_get returns, so
        // drop_connection() can close it without cutting off other users in the process.
        g_dbus_connection_new_for_address(
            address.get(),
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, cancellable.get(), on_connected, this);
    }

    static void on_connected(GObject*, GAsyncResult* result, gpointer data) {
        auto* self = static_cast<Thread*>(data);
        --self->in_flight;
        GErrorPtr error;
        auto made = GObjectPtr<GDBusConnection>::adopt(g_dbus_connection_new_for_address_finish(result, GErrorOut(error)));
        // Set back before the result is looked at, so that a failed attempt leaves the next
        // notification free to try again.
        self->stage = Stage::Disconnected;
        if (!made) {
            self->waiting.clear();
            return;
        }
        self->connection = std::move(made);
        // The attempt can succeed even though stop() has already cancelled it. The new connection
        // is then closed at once, and the close counts as in flight, so the loop in stop() waits
        // for it too.
        if (self->stopping) {
            self->drop_connection();
            return;
        }
        self->closed_handler = g_signal_connect(self->connection.get(), "closed", G_CALLBACK(on_closed), self);
        self->stage = Stage::Connected;
        self->ask_capabilities();
    }

    // The bus closed the connection (it went away, or it dropped us): the calls that
    // were waiting go with it, and the next one makes a new connection.
    static void on_closed(GDBusConnection* closed, gboolean, GError*, gpointer data) {
        auto* self = static_cast<Thread*>(data);
        // Only the current connection may clear the queue; an earlier one has no say over
        // notifications queued since.
        if (closed != self->connection.get()) return;
        self->waiting.clear();
        self->drop_connection();
    }

    void drop_connection() {
        if (connection) {
            // Disconnected before the close, so that this object's own close does not come back
            // through on_closed.
            if (closed_handler != 0) g_signal_handler_disconnect(connection.get(), closed_handler);
            closed_handler = 0;
            // Closing fails the calls still waiting for their answers, so that their
            // callbacks come.
            ++in_flight;
            g_dbus_connection_close(connection.get(), nullptr, on_connection_closed, this);
            // GIO holds its own reference for the pending close, so this one can go now.
            connection.reset();
        }
        stage = Stage::Disconnected;
        asking = false;
        // What a server can do is known per connection: after a reconnect another server may
        // answer, so it is asked again.
        body_markup.reset();
    }

    static void on_connection_closed(GObject* source, GAsyncResult* result, gpointer data) {
        auto* self = static_cast<Thread*>(data);
        --self->in_flight;
        (void)g_dbus_connection_close_finish(G_DBUS_CONNECTION(source), result, nullptr);
    }

    // Needs a live connection and no call already asking. The queue stays untouched until
    // on_capabilities runs.
    void ask_capabilities() {
        asking = true;
        ++in_flight;
        g_dbus_connection_call(connection.get(), SERVER_NAME, SERVER_PATH, SERVER_INTERFACE, "GetCapabilities",
                               nullptr, G_VARIANT_TYPE("(as)"), G_DBUS_CALL_FLAGS_NONE, -1, cancellable.get(),
                               on_capabilities, new Answer{this, connection});
    }

    // Which connection a call was made on, so that a late answer for an earlier one
    // changes nothing.
    struct Answer {
        Thread* thread;
        // The reference also keeps the old object's address from being reused, so the pointer
        // comparison in on_capabilities cannot mistake a new connection for it.
        GObjectPtr<GDBusConnection> connection;
    };

    static void on_capabilities(GObject* source, GAsyncResult* result, gpointer data) {
        // Owns the record from here, so each return below frees it.
        std::unique_ptr<Answer> answer(static_cast<Answer*>(data));
        Thread* self = answer->thread;
        --self->in_flight;
        GErrorPtr error;
        GVariantPtr reply(g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, GErrorOut(error)));
        // A late answer leaves asking alone as well, because the current connection may have a
        // call of its own under way.
        if (self->stopping || answer->connection.get() != self->connection.get()) return;
        self->asking = false;
        if (reply) {
            bool markup = false;
            GVariantIter* capabilities = nullptr;
            g_variant_get(reply.get(), "(as)", &capabilities);
            const char* capability = nullptr;
            // "&s" lends a pointer into the reply and allocates nothing, so the string needs no
            // free and is valid only while reply lives.
            while (g_variant_iter_next(capabilities, "&s", &capability))
                if (std::string_view(capability) == "body-markup") markup = true;
            g_variant_iter_free(capabilities);
            self->body_markup = markup;
            self->flush();
        } else {
            // Unknown: the calls go as they are, and the next one asks again.
            self->flush_with(false);
        }
    }

    // body_markup must hold a value: pump() checks it, and on_capabilities sets it just before
    // calling.
    void flush() { flush_with(*body_markup); }

    void flush_with(bool markup) {
        // Sends in the order of arrival and does not wait for one answer before the next call.
        while (!waiting.empty()) {
            NotifyArgs args = for_server(std::move(waiting.front()), markup);
            waiting.pop_front();
            ++in_flight;
            g_dbus_connection_call(connection.get(), SERVER_NAME, SERVER_PATH, SERVER_INTERFACE, "Notify",
                                   parameters(args), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
                                   on_notified, this);
        }
    }

    static void on_notified(GObject* source, GAsyncResult* result, gpointer data) {
        auto* self = static_cast<Thread*>(data);
        --self->in_flight;
        // Nobody is told how it went.
        GVariantPtr reply(g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr));
    }
};

// Makes the state, context included, but starts no thread; send() does that.
Sender::Sender() : thread_(std::make_unique<Thread>()) {}

// Defined here, where Thread is a complete type, as unique_ptr needs for deleting it. The deletion
// stops and joins the thread.
Sender::~Sender() = default;

// Hands the notification over and returns without waiting for the bus. The source may be attached
// before the loop runs; it then waits in the context.
void Sender::send(NotifyArgs args) {
    Thread* thread = thread_.get();
    std::call_once(thread->started, [thread] {
        try {
            thread->worker = std::thread([thread] { thread->run(); });
        } catch (const std::system_error&) {
            fatal("failed to spawn thread");
        }
    });
    struct Job {
        Thread* thread;
        NotifyArgs args;
    };
    // A source of the thread's context, never run here: the state is the thread's alone.
    GSource* source = g_idle_source_new();
    // The destroy function deletes the job whether the source has run or is discarded with its
    // context, so the callback only moves the arguments out.
    g_source_set_callback(
        source,
        [](gpointer data) -> gboolean {
            auto* job = static_cast<Job*>(data);
            job->thread->enqueue(std::move(job->args));
            return G_SOURCE_REMOVE;
        },
        new Job{thread, std::move(args)}, [](gpointer data) { delete static_cast<Job*>(data); });
    g_source_attach(source, thread->context);
    // The context took its own reference on attach.
    g_source_unref(source);
}

std::unique_ptr<Plugin> init() { return std::make_unique<NotificationPlugin>(); }

}  // namespace platform::notification
