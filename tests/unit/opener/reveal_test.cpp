// Revealing a file: the file manager's ShowItems over the session bus, else its folder
// opened by the launchers. Runs on a private bus, never on the desktop's own.
#include <chrono>
#include <thread>

#include <gio/gio.h>
#include <gtest/gtest.h>

#include "platform/plugins/opener.h"
#include "recorder.h"

namespace {

// GDBus checks incoming calls against this description, so its argument types have to agree with
// the "(as&s)" that on_call unpacks.
const char* const FILE_MANAGER_XML = R"(
<node>
  <interface name="org.freedesktop.FileManager1">
    <method name="ShowItems">
      <arg type="as" name="URIs" direction="in"/><arg type="s" name="StartupId" direction="in"/>
    </method>
  </interface>
</node>)";

// Owns org.freedesktop.FileManager1 and records the URIs of each ShowItems call.
class FakeFileManager {
public:
    // GDBus delivers method calls to the context that is the thread's default when the object is
    // registered. The private context is therefore pushed before connecting and popped at the end,
    // so that only serve_during() and the destructor run it.
    explicit FakeFileManager(const char* address) : context_(g_main_context_new()) {
        g_main_context_push_thread_default(context_);
        // Opens a connection of its own rather than the process's shared session connection, which
        // keeps the fake apart from the code under test. On failure it stays null, the rest is
        // skipped and ready() returns false.
        connection_ = g_dbus_connection_new_for_address_sync(
            address,
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, nullptr);
        if (connection_ != nullptr) {
            node_ = g_dbus_node_info_new_for_xml(FILE_MANAGER_XML, nullptr);
            static const GDBusInterfaceVTable vtable = {&FakeFileManager::on_call, nullptr, nullptr, {}};
            // The object is registered before the name is requested, so no caller can reach the
            // name while nothing answers at its path.
            registration_ = g_dbus_connection_register_object(connection_, "/org/freedesktop/FileManager1",
                                                              node_->interfaces[0], &vtable, this, nullptr, nullptr);
            GVariant* reply = g_dbus_connection_call_sync(
                connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
                g_variant_new("(su)", "org.freedesktop.FileManager1", 4u), G_VARIANT_TYPE("(u)"),
                G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
            if (reply != nullptr) {
                std::uint32_t code = 0;
                g_variant_get(reply, "(u)", &code);
                // Reply code 1 alone counts as owning the name; any other code, or a failed call,
                // leaves ready() false.
                owned_ = code == 1;
                g_variant_unref(reply);
            }
        }
        g_main_context_pop_thread_default(context_);
    }
    // Copes with a half-built object: each step checks that its part was created. The object is
    // unregistered while the connection still exists.
    ~FakeFileManager() {
        if (registration_ != 0) g_dbus_connection_unregister_object(connection_, registration_);
        if (connection_ != nullptr) {
            g_dbus_connection_close_sync(connection_, nullptr, nullptr);
            g_object_unref(connection_);
        }
        if (node_ != nullptr) g_dbus_node_info_unref(node_);
        // Runs what is still queued, without blocking, before the context is released.
        while (g_main_context_iteration(context_, FALSE)) {
        }
        g_main_context_unref(context_);
    }
    FakeFileManager(const FakeFileManager&) = delete;
    FakeFileManager& operator=(const FakeFileManager&) = delete;

    bool ready() const { return owned_; }
    // Serves calls while the work runs on another thread, then returns what it got.
    template <class Work>
    std::vector<std::vector<std::string>> serve_during(Work work) {
        // A plain bool is enough: the context is not the worker's default, so
        // g_main_context_invoke queues the lambda and the serving thread runs it inside its own
        // iteration. One thread both writes and reads the flag.
        bool done = false;
        std::thread worker([&] {
            work();
            g_main_context_invoke(context_, [](gpointer flag) { *static_cast<bool*>(flag) = true; return G_SOURCE_REMOVE; },
                                  &done);
        });
        while (!done) g_main_context_iteration(context_, TRUE);
        worker.join();
        // Returns a copy of everything recorded since construction, not just the calls of this
        // round.
        return calls_;
    }

private:
    static void on_call(GDBusConnection*, const char*, const char*, const char*, const char*, GVariant* parameters,
                        GDBusMethodInvocation* invocation, gpointer self_pointer) {
        auto* self = static_cast<FakeFileManager*>(self_pointer);
        GVariantIter* uris;
        const char* startup;
        // "as" yields a new iterator that has to be freed, while "&s" borrows text from the
        // parameters; the URIs are therefore copied into strings.
        g_variant_get(parameters, "(as&s)", &uris, &startup);
        std::vector<std::string> got;
        const char* uri;
        while (g_variant_iter_next(uris, "&s", &uri)) got.emplace_back(uri);
        g_variant_iter_free(uris);
        self->calls_.push_back(std::move(got));
        // A null value is the empty reply. It has to be sent, or the caller would wait until its
        // timeout.
        g_dbus_method_invocation_return_value(invocation, nullptr);
    }

    GMainContext* context_;
    GDBusConnection* connection_ = nullptr;
    GDBusNodeInfo* node_ = nullptr;
    unsigned registration_ = 0;
    bool owned_ = false;
    std::vector<std::vector<std::string>> calls_;
};

class Reveal : public ::testing::Test {
protected:
    // g_test_dbus_up starts a private bus and points DBUS_SESSION_BUS_ADDRESS at it, so code that
    // asks for the session bus gets this one. One bus serves the whole suite.
    static void SetUpTestSuite() {
        bus_ = g_test_dbus_new(G_TEST_DBUS_NONE);
        g_test_dbus_up(bus_);
    }
    static void TearDownTestSuite() {
        g_test_dbus_down(bus_);
        g_object_unref(bus_);
        bus_ = nullptr;
    }
    static GTestDBus* bus_;
};
GTestDBus* Reveal::bus_ = nullptr;

TEST_F(Reveal, AsksTheFileManagerToShowTheItemByItsUri) {
    opener_test::RecorderFolder folder;
    folder.add_recorder("xdg-open");
    folder.use_first();
    // Accents and a blank make the difference between a path and its URI visible.
    const std::filesystem::path file = folder.root() / "Été 2024.pdf";
    std::ofstream(file) << "x";

    FakeFileManager manager(g_test_dbus_get_bus_address(bus_));
    ASSERT_TRUE(manager.ready());
    platform::opener::Opener opener(false);
    platform::Status status;
    // The reveal runs on the worker thread, because this thread has to stay free to answer the
    // ShowItems call it makes.
    auto calls = manager.serve_during([&] { status = opener.reveal_item_in_dir(file.string()); });
    EXPECT_TRUE(status.ok()) << status.error().message;
    ASSERT_EQ(calls.size(), 1u);
    // Escaping works on UTF-8 bytes: É is C3 89, é is C3 A9 and the blank is 20. The folder part
    // is compared unescaped, so the temporary path must hold only characters that a URI leaves
    // alone.
    EXPECT_EQ(calls[0], std::vector<std::string>{"file://" + folder.root().string() + "/%C3%89t%C3%A9%202024.pdf"});
    EXPECT_FALSE(folder.recorded("xdg-open"));
}

TEST_F(Reveal, WithoutAFileManagerOpensTheFolderAndAMissingItemIsAnError) {
    opener_test::RecorderFolder folder;
    folder.add_recorder("xdg-open");
    folder.use_first();
    std::filesystem::create_directory(folder.root() / "dossier");
    std::ofstream(folder.root() / "dossier" / "notes.txt") << "x";

    platform::opener::Opener opener(false);
    // No fake manager exists in this test, so nobody on the private bus owns the name and the
    // launchers take over.
    ASSERT_TRUE(opener.reveal_item_in_dir((folder.root() / "dossier" / "notes.txt").string()).ok());
    auto lines = folder.wait_for("xdg-open");
    ASSERT_TRUE(lines);
    // The launcher gets the parent folder, not the file, which it would open instead of showing.
    EXPECT_EQ(opener_test::arguments(*lines), std::vector<std::string>{(folder.root() / "dossier").string()});

    // The folder of the absent item does exist, yet the result is an error: the fallback does not
    // hide a missing item.
    auto missing = opener.reveal_item_in_dir((folder.root() / "absent.txt").string());
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().message, "No such file or directory (os error 2)");
}

}  // namespace
