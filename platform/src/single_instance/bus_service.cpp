/*
 * Claims a well-known name on the session bus and serves one method under it, or calls that method
 * on the name's present owner. BusService::claim starts a thread that connects, registers the
 * object, asks for the name and reports the outcome through a promise; only a Primary claim goes
 * on to run the main loop. Incoming calls reach on_method_call on that thread, which unpacks them
 * for the handler. A process that finds the name taken uses call_running_instance, passing what
 * own_arguments and own_working_folder gathered as UTF-8.
 */
#include "single_instance/bus_service.h"

#include <unistd.h>

#include <cerrno>
#include <future>
#include <optional>
#include <thread>

#include <gio/gio.h>

#include "core/loop_thread.h"

namespace platform::single_instance {
namespace {

constexpr const char* INTERFACE = "org.SingleInstance.DBus";
constexpr const char* METHOD = "ExecuteCallback";
// The names here must stay equal to INTERFACE and METHOD, and the two arguments must add up to the
// "(ass)" that on_method_call checks and call_running_instance sends.
constexpr const char* INTROSPECTION = R"(<node>
  <interface name="org.SingleInstance.DBus">
    <method name="ExecuteCallback">
      <arg name="argv" type="as" direction="in"/>
      <arg name="cwd" type="s" direction="in"/>
    </method>
  </interface>
</node>)";

// RequestName's flag and answers, from the D-Bus specification.
constexpr guint32 NAME_FLAG_DO_NOT_QUEUE = 4;
// Answer 2, waiting in the queue, has no constant because the request forbids queueing.
constexpr guint32 NAME_REPLY_PRIMARY_OWNER = 1;
constexpr guint32 NAME_REPLY_EXISTS = 3;
constexpr guint32 NAME_REPLY_ALREADY_OWNER = 4;

// unique_ptr doesn't call its deleter for null, so a failed connection never reaches
// g_object_unref.
struct Unref {
    void operator()(gpointer object) const { g_object_unref(object); }
};
using ConnectionPtr = std::unique_ptr<GDBusConnection, Unref>;

struct ErrorFree {
    void operator()(GError* error) const { g_error_free(error); }
};
using ErrorPtr = std::unique_ptr<GError, ErrorFree>;

struct VariantUnref {
    void operator()(GVariant* value) const { g_variant_unref(value); }
};
using VariantPtr = std::unique_ptr<GVariant, VariantUnref>;

// A private connection to the session bus, so that closing it or the bus going away
// neither touches nor ends anyone else. Its messages are dispatched in the calling
// thread's default main context.
ConnectionPtr connect_session_bus() {
    GError* error = nullptr;
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    // Takes ownership of the error, if any, so that it is freed on both paths. The raw pointer
    // must then be null again before the next call, since GLib expects an empty error slot.
    ErrorPtr address_error(error);
    if (address == nullptr) return nullptr;
    error = nullptr;
    // As a message bus connection it also says hello to the bus and gets its unique name before
    // the call returns, so it is ready for requests. On failure the result is null and is passed
    // on as an empty pointer.
    GDBusConnection* connection = g_dbus_connection_new_for_address_sync(
        address,
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    ErrorPtr connect_error(error);
    g_free(address);
    return ConnectionPtr(connection);
}

// Closing is done synchronously and its result dropped; the caller still holds its reference and
// must release it.
void close_connection(GDBusConnection* connection) {
    if (connection != nullptr) (void)g_dbus_connection_close_sync(connection, nullptr, nullptr);
}

// Runs on the service thread, from its main loop. Each path must answer the invocation exactly
// once, because returning a value or an error also gives up the invocation.
void on_method_call(GDBusConnection*, const gchar*, const gchar*, const gchar* interface_name,
                    const gchar* method_name, GVariant* parameters, GDBusMethodInvocation* invocation,
                    gpointer user_data) {
    // The bus library has checked the arguments against the interface description.
    if (g_strcmp0(interface_name, INTERFACE) != 0 || g_strcmp0(method_name, METHOD) != 0 ||
        !g_variant_is_of_type(parameters, G_VARIANT_TYPE("(ass)"))) {
        g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD,
                                              "No such method %s", method_name);
        return;
    }
    GVariant* list = nullptr;
    const gchar* cwd = nullptr;
    // "@as" hands over a new reference to the array, which is released below, while "&s" only
    // points into the parameters. The texts are therefore copied into strings before the handler
    // gets them.
    g_variant_get(parameters, "(@as&s)", &list, &cwd);
    std::vector<std::string> argv;
    gsize count = g_variant_n_children(list);
    argv.reserve(count);
    for (gsize i = 0; i < count; ++i) {
        const gchar* item = nullptr;
        g_variant_get_child(list, i, "&s", &item);
        argv.emplace_back(item);
    }
    std::string folder(cwd);
    g_variant_unref(list);

    const auto& handler = *static_cast<std::shared_ptr<const Handler>*>(user_data);
    // The reply is sent only after the handler returns, so a slow handler keeps both the calling
    // process and this thread's loop waiting. An empty handler is skipped and the call still
    // succeeds.
    if (*handler) (*handler)(std::move(argv), std::move(folder));
    g_dbus_method_invocation_return_value(invocation, nullptr);
}

// Only method calls are served; the interface declares no properties, so their getter and setter
// stay null.
const GDBusInterfaceVTable VTABLE = {on_method_call, nullptr, nullptr, {}};

// Asks for the name; the bus's answer, or nothing when the call failed.
std::optional<guint32> request_name(GDBusConnection* connection, const std::string& name) {
    GError* error = nullptr;
    // Asking for reply type "(u)" turns a reply of another shape into an error, so the unpacking
    // below can rely on it.
    VariantPtr reply(g_dbus_connection_call_sync(
        connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
        g_variant_new("(su)", name.c_str(), NAME_FLAG_DO_NOT_QUEUE), G_VARIANT_TYPE("(u)"),
        G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error));
    ErrorPtr call_error(error);
    if (!reply) return std::nullopt;
    guint32 answer = 0;
    g_variant_get(reply.get(), "(u)", &answer);
    return answer;
}

// D-Bus strings must be valid UTF-8, but command-line bytes need not be. Valid text is copied
// unchanged; otherwise the invalid parts are replaced, so the result may differ from the real
// argument.
std::string valid_utf8(const char* text, gssize length) {
    if (g_utf8_validate(text, length, nullptr)) return std::string(text, static_cast<std::size_t>(length));
    gchar* valid = g_utf8_make_valid(text, length);
    std::string result(valid);
    g_free(valid);
    return result;
}

}  // namespace

// g_dbus_is_name accepts both kinds of name, so unique ones such as ":1.5" have to be excluded
// separately.
bool is_well_known_name(const std::string& name) {
    return g_dbus_is_name(name.c_str()) && !g_dbus_is_unique_name(name.c_str());
}

// The service's thread with its own main context and loop; the connection is made and
// served there so that calls never wait for the application's event loop.
struct BusService::Thread : core::LoopThread {
    // Borrowed from the local owner in run, and left null unless the claim is Primary. It may be
    // used only while the loop runs.
    GDBusConnection* connection = nullptr;  // set before the claim is answered
    std::string bus_name;

    // The worker uses this struct's members, so it has to be stopped and joined here, before they
    // are destroyed.
    ~Thread() { quit_and_join(); }

    void run(std::string object_path, Handler handler, std::promise<Claim>& claimed) {
        // Must come before the object is registered: GLib delivers method calls to the context
        // that is the thread's default at registration, and only this thread's loop serves this
        // one.
        g_main_context_push_thread_default(context);
        ConnectionPtr owned = connect_session_bus();
        if (!owned) {
            g_main_context_pop_thread_default(context);
            claimed.set_value(Claim::Unavailable);
            return;
        }

        GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(INTROSPECTION, nullptr);
        // The C callback takes a bare pointer, so the handler travels in a heap-allocated
        // shared_ptr. Once registration succeeds, the connection owns it and deletes it through
        // the function passed below.
        auto* served = new std::shared_ptr<const Handler>(std::make_shared<const Handler>(std::move(handler)));
        guint registration = g_dbus_connection_register_object(
            owned.get(), object_path.c_str(), node->interfaces[0], &VTABLE, served,
            [](gpointer data) { delete static_cast<std::shared_ptr<const Handler>*>(data); }, nullptr);
        g_dbus_node_info_unref(node);

        Claim claim = Claim::Unavailable;
        if (registration != 0) {
            // The name is requested only after the object is registered, so a process that finds
            // the name owned can call the object at once.
            std::optional<guint32> answer = request_name(owned.get(), bus_name);
            // A failed request gives an empty optional, which equals none of the constants, so the
            // claim stays Unavailable.
            if (answer == NAME_REPLY_PRIMARY_OWNER || answer == NAME_REPLY_ALREADY_OWNER)
                claim = Claim::Primary;
            else if (answer == NAME_REPLY_EXISTS)
                claim = Claim::Taken;
        } else {
            delete served;
        }

        if (claim == Claim::Primary) {
            connection = owned.get();
            // The promise must be fulfilled before the loop starts, because claim blocks on it and
            // the loop returns only when the service is being stopped.
            claimed.set_value(claim);
            g_main_loop_run(loop);
        } else {
            claimed.set_value(claim);
        }

        // Teardown runs in reverse: the object goes first, which frees the handler, then the
        // connection is closed and released, and last the context it was using is popped.
        if (registration != 0) g_dbus_connection_unregister_object(owned.get(), registration);
        close_connection(owned.get());
        owned.reset();
        g_main_context_pop_thread_default(context);
    }
};

BusService::BusService(std::unique_ptr<Thread> thread) : thread_(std::move(thread)) {}

// Defined here, where Thread is complete, as unique_ptr needs for deletion. Destroying thread_
// stops the loop and joins the worker.
BusService::~BusService() = default;

// Blocks the caller until the bus has answered or the attempt has failed.
std::pair<Claim, std::unique_ptr<BusService>> BusService::claim(const std::string& bus_name,
                                                                const std::string& object_path, Handler handler) {
    auto thread = std::make_unique<Thread>();
    thread->bus_name = bus_name;
    std::promise<Claim> claimed;
    std::future<Claim> answer = claimed.get_future();
    // The worker may hold a raw pointer because the Thread object is destroyed only after the
    // worker has been joined.
    Thread* self = thread.get();
    // The promise goes with the thread, which may still be inside set_value when the
    // answer is read here.
    thread->worker = std::thread(
        [self, object_path, handler = std::move(handler), claimed = std::move(claimed)]() mutable {
            self->run(std::move(object_path), std::move(handler), claimed);
        });
    Claim claim = answer.get();
    // Without a Primary claim, run never enters its loop, so this join waits only for its
    // teardown.
    if (claim != Claim::Primary) {
        thread->worker.join();
        return {claim, nullptr};
    }
    // The constructor is private, which rules out make_unique.
    return {claim, std::unique_ptr<BusService>(new BusService(std::move(thread)))};
}

// Gives up only the name: the loop, the object and the connection stay until the BusService is
// destroyed. The call blocks for the bus's reply, whose content and error are both dropped.
void BusService::release_name() {
    GDBusConnection* connection = thread_->connection;
    if (connection == nullptr) return;
    GError* error = nullptr;
    VariantPtr reply(g_dbus_connection_call_sync(
        connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "ReleaseName",
        g_variant_new("(s)", thread_->bus_name.c_str()), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1,
        nullptr, &error));
    ErrorPtr call_error(error);
}

void call_running_instance(const std::string& bus_name, const std::string& object_path,
                           const std::vector<std::string>& argv, const std::string& cwd) {
    ConnectionPtr connection = connect_session_bus();
    if (!connection) return;
    GVariantBuilder list;
    g_variant_builder_init(&list, G_VARIANT_TYPE("as"));
    for (const std::string& item : argv) g_variant_builder_add(&list, "s", item.c_str());
    GError* error = nullptr;
    // g_variant_new consumes the builder, so it needs no clearing. The call returns once the
    // owner's handler has finished, or on an error or the default timeout.
    VariantPtr reply(g_dbus_connection_call_sync(connection.get(), bus_name.c_str(), object_path.c_str(), INTERFACE,
                                                 METHOD, g_variant_new("(ass)", &list, cwd.c_str()), nullptr,
                                                 G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error));
    ErrorPtr call_error(error);
    close_connection(connection.get());
}

// Returns an empty list when the command line cannot be read.
std::vector<std::string> own_arguments() {
    std::vector<std::string> argv;
    gchar* contents = nullptr;
    gsize length = 0;
    if (!g_file_get_contents("/proc/self/cmdline", &contents, &length, nullptr)) return argv;
    // Each argument ends with a NUL.
    gsize start = 0;
    // For "app", NUL, "--x", NUL the NULs are at 3 and 7: the first gives the bytes from 0 to 3,
    // the second those from 4 to 7. Two NULs in a row give an empty argument, which is kept.
    for (gsize i = 0; i < length; ++i) {
        if (contents[i] != '\0') continue;
        argv.push_back(valid_utf8(contents + start, static_cast<gssize>(i - start)));
        start = i + 1;
    }
    // Keeps a last argument that has no closing NUL.
    if (start < length) argv.push_back(valid_utf8(contents + start, static_cast<gssize>(length - start)));
    g_free(contents);
    return argv;
}

std::string own_working_folder() {
    std::string buffer(256, '\0');
    // ERANGE means the buffer is too small, so it doubles: a path of 300 bytes fails at 256 and
    // fits at 512. Other errors end the loop with an empty text.
    while (::getcwd(buffer.data(), buffer.size()) == nullptr) {
        if (errno != ERANGE) return {};
        buffer.resize(buffer.size() * 2);
    }
    // Cuts the padding after the NUL; otherwise the validation below would reject the text for the
    // NULs within its length.
    buffer.resize(std::char_traits<char>::length(buffer.c_str()));
    if (!g_utf8_validate(buffer.c_str(), static_cast<gssize>(buffer.size()), nullptr)) return {};
    return buffer;
}

}  // namespace platform::single_instance
