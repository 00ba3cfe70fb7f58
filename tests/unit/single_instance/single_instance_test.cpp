// The single-instance protocol on a private session bus: the names, the claim of the
// name, a second start that hands over and ends with 0, and a start without any bus.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include <gio/gio.h>
#include <gtest/gtest.h>

#include "platform/plugins/single_instance.h"
#include "single_instance/bus_service.h"

namespace {

namespace si = platform::single_instance;
namespace fs = std::filesystem;

const char* const IDENTIFIER = "test.single-instance.desktop";
const char* const BUS_NAME = "test.single-instance.desktop.SingleInstance";
const char* const OBJECT_PATH = "/test/single_instance/desktop/SingleInstance";

TEST(Names, BusNameAndObjectPath) {
    struct Case {
        const char* identifier;
        const char* bus_name;
        const char* object_path;
    };
    const Case cases[] = {
        {"example.tovira.desktop", "example.tovira.desktop.SingleInstance", "/example/tovira/desktop/SingleInstance"},
        {"com.my-app.desktop", "com.my-app.desktop.SingleInstance", "/com/my_app/desktop/SingleInstance"},
        {"org.a-b-c.x_y", "org.a-b-c.x_y.SingleInstance", "/org/a_b_c/x_y/SingleInstance"},
        {IDENTIFIER, BUS_NAME, OBJECT_PATH},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(si::bus_name(c.identifier), c.bus_name);
        EXPECT_EQ(si::object_path(si::bus_name(c.identifier)), c.object_path);
        EXPECT_TRUE(si::is_well_known_name(si::bus_name(c.identifier))) << c.identifier;
        EXPECT_TRUE(g_variant_is_object_path(si::object_path(si::bus_name(c.identifier)).c_str())) << c.identifier;
    }
}

struct Unref {
    void operator()(gpointer object) const { g_object_unref(object); }
};
using Connection = std::unique_ptr<GDBusConnection, Unref>;

std::string text_of(GBytes* bytes) {
    if (bytes == nullptr) return {};
    gsize size = 0;
    const auto* data = static_cast<const char*>(g_bytes_get_data(bytes, &size));
    std::string text(data != nullptr ? data : "", size);
    g_bytes_unref(bytes);
    return text;
}

// A dbus-daemon of the test's own, ended with the test.
class PrivateBus {
public:
    PrivateBus() {
        GError* error = nullptr;
        daemon_ = g_subprocess_new(G_SUBPROCESS_FLAGS_STDOUT_PIPE, &error, "dbus-daemon", "--session", "--nofork",
                                   "--print-address=1", nullptr);
        if (daemon_ == nullptr) {
            g_error_free(error);
            return;
        }
        GDataInputStream* lines = g_data_input_stream_new(g_subprocess_get_stdout_pipe(daemon_));
        gchar* line = g_data_input_stream_read_line(lines, nullptr, nullptr, nullptr);
        if (line != nullptr) address_ = line;
        g_free(line);
        g_object_unref(lines);
    }
    ~PrivateBus() {
        if (daemon_ == nullptr) return;
        g_subprocess_force_exit(daemon_);
        (void)g_subprocess_wait(daemon_, nullptr, nullptr);
        g_object_unref(daemon_);
    }
    PrivateBus(const PrivateBus&) = delete;
    PrivateBus& operator=(const PrivateBus&) = delete;

    const std::string& address() const { return address_; }

    Connection connect() const {
        return Connection(g_dbus_connection_new_for_address_sync(
            address_.c_str(),
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, nullptr));
    }

    bool has_owner(const std::string& name) const {
        Connection connection = connect();
        if (!connection) return false;
        GVariant* reply = g_dbus_connection_call_sync(
            connection.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
            "NameHasOwner", g_variant_new("(s)", name.c_str()), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, -1,
            nullptr, nullptr);
        gboolean owned = FALSE;
        if (reply != nullptr) {
            g_variant_get(reply, "(b)", &owned);
            g_variant_unref(reply);
        }
        (void)g_dbus_connection_close_sync(connection.get(), nullptr, nullptr);
        return owned != FALSE;
    }

private:
    GSubprocess* daemon_ = nullptr;
    std::string address_;
};

// Points this process at a bus address for the length of a test.
class BusAddress {
public:
    explicit BusAddress(const std::string& address) {
        if (const char* old = std::getenv("DBUS_SESSION_BUS_ADDRESS")) old_ = old;
        setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
    }
    ~BusAddress() {
        if (old_)
            setenv("DBUS_SESSION_BUS_ADDRESS", old_->c_str(), 1);
        else
            unsetenv("DBUS_SESSION_BUS_ADDRESS");
    }
    BusAddress(const BusAddress&) = delete;
    BusAddress& operator=(const BusAddress&) = delete;

private:
    std::optional<std::string> old_;
};

class TempFolder {
public:
    TempFolder() {
        char pattern[] = "/tmp/single-instance-test-XXXXXX";
        if (mkdtemp(pattern) != nullptr) path_ = fs::canonical(pattern);
    }
    ~TempFolder() {
        std::error_code ignored;
        fs::remove_all(path_, ignored);
    }
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

std::string contents(const fs::path& path) {
    std::ifstream in(path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

struct Outcome {
    int status = -1;
    std::string out, err;
};

// Runs the helper program to its end.
Outcome run_helper(const std::vector<std::string>& args, const fs::path& cwd,
                   const std::vector<std::pair<std::string, std::string>>& env) {
    GSubprocessLauncher* launcher =
        g_subprocess_launcher_new(static_cast<GSubprocessFlags>(G_SUBPROCESS_FLAGS_STDOUT_PIPE |
                                                                G_SUBPROCESS_FLAGS_STDERR_PIPE));
    g_subprocess_launcher_set_cwd(launcher, cwd.c_str());
    for (const auto& [name, value] : env) g_subprocess_launcher_setenv(launcher, name.c_str(), value.c_str(), TRUE);
    std::vector<const char*> argv{INSTANCE_HELPER};
    for (const std::string& arg : args) argv.push_back(arg.c_str());
    argv.push_back(nullptr);
    Outcome outcome;
    GSubprocess* process = g_subprocess_launcher_spawnv(launcher, argv.data(), nullptr);
    g_object_unref(launcher);
    if (process == nullptr) return outcome;
    GBytes* out = nullptr;
    GBytes* err = nullptr;
    if (g_subprocess_communicate(process, nullptr, nullptr, &out, &err, nullptr) &&
        g_subprocess_get_if_exited(process))
        outcome.status = g_subprocess_get_exit_status(process);
    outcome.out = text_of(out);
    outcome.err = text_of(err);
    g_object_unref(process);
    return outcome;
}

// What the running instance's callback was given, kept in the shell's state registry.
struct Received {
    std::mutex mutex;
    std::vector<std::vector<std::string>> argv;
    std::vector<std::string> cwd;
    std::vector<bool> on_event_loop_thread;
};

void record_call(const platform::ShellHandle& shell, std::vector<std::string> argv, std::string cwd) {
    auto received = shell.state<Received>();
    if (!received) return;
    std::lock_guard lock(received->mutex);
    received->argv.push_back(std::move(argv));
    received->cwd.push_back(std::move(cwd));
    received->on_event_loop_thread.push_back(shell.is_main_thread());
}

platform::Result<platform::App> build_app(const std::string& identifier) {
    auto builder = platform::Builder::with_defaults();
    builder.plugin(si::init(record_call));
    platform::ApplicationContext context;
    context.settings.identifier = identifier;
    return builder.build(std::move(context));
}

bool have_display() {
    const char* display = std::getenv("DISPLAY");
    return display != nullptr && *display != '\0';
}

TEST(BusService, ClaimIsExclusiveUntilReleased) {
    PrivateBus bus;
    ASSERT_FALSE(bus.address().empty()) << "dbus-daemon did not start";
    BusAddress pointed(bus.address());

    std::mutex mutex;
    std::vector<std::string> seen_argv;
    std::string seen_cwd;
    std::thread::id seen_thread;
    auto [claim, first] = si::BusService::claim(BUS_NAME, OBJECT_PATH, [&](std::vector<std::string> argv,
                                                                          std::string cwd) {
        std::lock_guard lock(mutex);
        seen_argv = std::move(argv);
        seen_cwd = std::move(cwd);
        seen_thread = std::this_thread::get_id();
    });
    ASSERT_EQ(claim, si::Claim::Primary);
    ASSERT_TRUE(first);
    EXPECT_TRUE(bus.has_owner(BUS_NAME));

    auto [again, second] = si::BusService::claim(BUS_NAME, OBJECT_PATH, nullptr);
    EXPECT_EQ(again, si::Claim::Taken);
    EXPECT_FALSE(second);

    // The call waits for the reply, which comes after the handler has run.
    si::call_running_instance(BUS_NAME, OBJECT_PATH, {"/usr/bin/prog", "--x", "é"}, "/some/folder");
    {
        std::lock_guard lock(mutex);
        EXPECT_EQ(seen_argv, (std::vector<std::string>{"/usr/bin/prog", "--x", "é"}));
        EXPECT_EQ(seen_cwd, "/some/folder");
        EXPECT_NE(seen_thread, std::this_thread::get_id());
        EXPECT_NE(seen_thread, std::thread::id{});
    }

    first->release_name();
    EXPECT_FALSE(bus.has_owner(BUS_NAME));
    auto [retaken, third] = si::BusService::claim(BUS_NAME, OBJECT_PATH, nullptr);
    EXPECT_EQ(retaken, si::Claim::Primary);
    // Ending the service closes its connection, and the bus frees the name.
    third.reset();
    EXPECT_FALSE(bus.has_owner(BUS_NAME));
}

TEST(BusService, WithoutABusTheNameIsUnavailable) {
    TempFolder folder;
    BusAddress pointed("unix:path=" + (folder.path() / "no-bus").string());
    auto [claim, service] = si::BusService::claim(BUS_NAME, OBJECT_PATH, nullptr);
    EXPECT_EQ(claim, si::Claim::Unavailable);
    EXPECT_FALSE(service);
    // Calling nobody is no failure either.
    si::call_running_instance(BUS_NAME, OBJECT_PATH, {"x"}, "");
}

TEST(OwnProcess, ArgumentsAndWorkingFolder) {
    std::vector<std::string> argv = si::own_arguments();
    ASSERT_FALSE(argv.empty());
    EXPECT_EQ(fs::path(argv[0]).filename(), "unit_single_instance");

    TempFolder folder;
    fs::path old = fs::current_path();
    fs::path readable = folder.path() / "dossier-été";
    fs::path invalid = folder.path() / "\xff\xfe";
    fs::create_directory(readable);
    fs::create_directory(invalid);
    ASSERT_EQ(chdir(readable.c_str()), 0);
    EXPECT_EQ(si::own_working_folder(), readable.string());
    ASSERT_EQ(chdir(invalid.c_str()), 0);
    EXPECT_EQ(si::own_working_folder(), "");
    ASSERT_EQ(chdir(old.c_str()), 0);
}

TEST(SingleInstance, SecondStartHandsOverAndEndsWith0) {
    if (!have_display()) GTEST_SKIP() << "no display";
    PrivateBus bus;
    ASSERT_FALSE(bus.address().empty()) << "dbus-daemon did not start";
    BusAddress pointed(bus.address());

    auto app = build_app(IDENTIFIER);
    ASSERT_TRUE(app) << app.error().message;
    platform::ShellHandle shell = app->handle();
    shell.manage(std::make_shared<Received>());
    EXPECT_TRUE(bus.has_owner(BUS_NAME));

    TempFolder folder;
    fs::path marks = folder.path() / "marks";
    Outcome second = run_helper({"second", "--option", "https://exemple.test/é"}, folder.path(),
                                {{"TEST_IDENTIFIER", IDENTIFIER}, {"TEST_MARKS", marks.string()}});
    EXPECT_EQ(second.status, 0) << second.err;
    EXPECT_EQ(second.out, "");  // it never got past the build
    // The shell's clean-up ran; the plugin after the single-instance one never started.
    EXPECT_EQ(contents(marks), "exit\n");

    auto received = shell.state<Received>();
    {
        std::lock_guard lock(received->mutex);
        ASSERT_EQ(received->argv.size(), 1u);
        EXPECT_EQ(received->argv[0],
                  (std::vector<std::string>{INSTANCE_HELPER, "second", "--option", "https://exemple.test/é"}));
        EXPECT_EQ(received->cwd[0], folder.path().string());
        EXPECT_FALSE(received->on_event_loop_thread[0]);
    }

    // Another identifier is another application, which starts as a first instance.
    Outcome other = run_helper({"second"}, folder.path(), {{"TEST_IDENTIFIER", "test.other-app.desktop"}});
    EXPECT_EQ(other.status, 3) << other.err;
    EXPECT_EQ(other.out, "built\n");

    // At exit the name goes back to the bus.
    shell.cleanup_before_exit();
    EXPECT_FALSE(bus.has_owner(BUS_NAME));
}

TEST(SingleInstance, WithoutASessionBusEachStartRunsSilently) {
    if (!have_display()) GTEST_SKIP() << "no display";
    TempFolder folder;
    fs::path marks = folder.path() / "marks";
    std::string nowhere = "unix:path=" + (folder.path() / "no-bus").string();
    for (int start = 0; start < 2; ++start) {
        Outcome outcome = run_helper({"alone"}, folder.path(),
                                     {{"DBUS_SESSION_BUS_ADDRESS", nowhere}, {"TEST_MARKS", marks.string()}});
        EXPECT_EQ(outcome.status, 0) << outcome.err;
        EXPECT_EQ(outcome.out, "built\n");
        EXPECT_EQ(outcome.err, "");
    }
    EXPECT_EQ(contents(marks), "initialize\ninitialize\n");
}

std::string regex_quoted(const std::string& text) {
    std::string quoted;
    for (char c : text) {
        if (std::string_view(".[]{}()\\*+?|^$").find(c) != std::string_view::npos) quoted += '\\';
        quoted += c;
    }
    return quoted;
}

TEST(SingleInstanceDeathTest, InvalidBusNameStops) {
    if (!have_display()) GTEST_SKIP() << "no display";
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    for (const char* identifier : {"bad name", "1st.example.desktop", "example..desktop", ":1.42", ""}) {
        std::string message = "invalid single-instance bus name \"" + si::bus_name(identifier) + "\"";
        EXPECT_DEATH((void)build_app(identifier), regex_quoted(message)) << identifier;
    }
}

}  // namespace
