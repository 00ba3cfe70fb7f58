// The plugin in a real shell under a display: the saved state applied while the window
// is built, the file written at exit, the deny list, a process that ends before the
// plugin started, and the page commands.
#include <glib.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtk/gtk.h>

#include "platform/plugins/window_state.h"
#include "shell_state.h"
#include "window_state/state_file.h"

namespace {

using namespace platform::window_state;
namespace fs = std::filesystem;

bool have_display() {
    const char* display = std::getenv("DISPLAY");
    return display != nullptr && *display != '\0';
}

platform::url::Url blank() { return platform::url::parse("about:blank").value(); }

// Ends the process's start as a second start does: the shell's clean-up runs before the
// later plugins were initialised.
class EndingPlugin final : public platform::Plugin {
public:
    std::string_view name() const override { return "ending"; }
    platform::Status initialize(const platform::ShellHandle& shell) override {
        shell.cleanup_before_exit();
        return platform::Error{"ended"};
    }
};

class WindowStatePluginTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!have_display()) GTEST_SKIP() << "no display";
        char* folder = g_dir_make_tmp("window-state-plugin-XXXXXX", nullptr);
        folder_ = folder;
        g_free(folder);
        for (const char* name : {"XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_CONFIG_HOME", "XDG_RUNTIME_DIR"})
            g_setenv(name, folder_.c_str(), TRUE);
        file_ = folder_ / "test.window-state.desktop" / ".window-state.json";
    }
    void TearDown() override {
        shell_.reset();
        // The web process may still be writing its own files here.
        std::error_code ignored;
        if (!folder_.empty()) fs::remove_all(folder_, ignored);
    }

    void save(const StateMap& map) { ASSERT_TRUE(write_state_file(file_, map)); }
    void put(const std::string& text) {
        fs::create_directories(file_.parent_path());
        std::ofstream(file_) << text;
    }
    std::string file_text() const {
        std::ifstream in(file_);
        std::ostringstream text;
        text << in.rdbuf();
        return text.str();
    }

    void start(Builder plugin = Builder(), std::unique_ptr<platform::Plugin> before = nullptr) {
        auto builder = platform::Builder::with_defaults();
        if (before) builder.plugin(std::move(before));
        builder.plugin(plugin.build());
        platform::ApplicationContext context;
        context.settings.identifier = "test.window-state.desktop";
        auto app = builder.build(std::move(context));
        if (!app) {
            error_ = app.error().message;
            return;
        }
        shell_.emplace(app->handle());
    }

    platform::Window window(const std::string& label) {
        auto built = platform::WindowBuilder(*shell_, label, blank()).inner_size(1280, 820).center().build();
        EXPECT_TRUE(built) << built.error().message;
        return *built;
    }

    static std::pair<platform::PhysicalPosition, platform::PhysicalSize> geometry(const platform::Window& window) {
        return {*window.outer_position(), *window.inner_size()};
    }

    // Calls a page command of the plugin and returns its answer.
    platform::Result<nlohmann::json> command(const std::string& name, nlohmann::json args) {
        std::optional<platform::Result<nlohmann::json>> answer;
        platform::Invocation invocation;
        invocation.command = "plugin:window-state|" + name;
        invocation.request.body = std::move(args);
        invocation.window_label = invocation.webview_label = "main";
        invocation.resolver = platform::Resolver([&](platform::Result<nlohmann::json> result) { answer.emplace(result); });
        invocation.shell_state = shell_->internal().shared_from_this();
        platform::Plugin* plugin = shell_->internal().find_plugin("window-state");
        if (plugin == nullptr || !plugin->handle_command(name, invocation)) return platform::Error{"not served"};
        if (!answer) return platform::Error{"no answer"};
        return *answer;
    }

    fs::path folder_;
    fs::path file_;
    std::optional<platform::ShellHandle> shell_;
    std::string error_;
};

WindowStateRecord record(std::int32_t x, std::int32_t y, std::uint32_t width, std::uint32_t height, bool visible) {
    return WindowStateRecord{width, height, x, y, x, y, false, visible, true, false};
}

TEST_F(WindowStatePluginTest, SavedPlaceAndSizeAreAppliedBeforeBuildReturns) {
    save({{"main", record(100, 50, 1000, 700, false)}});
    start();
    ASSERT_TRUE(shell_) << error_;
    platform::Window main = window("main");
    auto [position, size] = geometry(main);
    EXPECT_EQ(position.x, 100);
    EXPECT_EQ(position.y, 50);
    EXPECT_EQ(size.width, 1000u);
    EXPECT_EQ(size.height, 700u);
    // A record saying hidden leaves the window as it was built: hidden.
    EXPECT_FALSE(*main.is_visible());
}

TEST_F(WindowStatePluginTest, OffScreenRecordKeepsTheCentredPlaceAndTakesTheSize) {
    save({{"main", record(5000, 5000, 1000, 700, true)}});
    start();
    ASSERT_TRUE(shell_) << error_;
    // A window without a record shows where the centring puts a window of that size.
    auto [centred, _] = geometry(window("reference"));
    platform::Window main = window("main");
    auto [position, size] = geometry(main);
    EXPECT_EQ(position.x, centred.x);
    EXPECT_EQ(position.y, centred.y);
    EXPECT_EQ(size.width, 1000u);
    EXPECT_EQ(size.height, 700u);
    // A record saying visible shows the window.
    EXPECT_TRUE(*main.is_visible());
}

TEST_F(WindowStatePluginTest, OversizedRecordIsCutToTheWorkAreaBeforeBuildReturns) {
    save({{"main", record(100, 50, 100000, 90000, true)}, {"off", record(-50000, 5000, 4000, 3000, true)}});
    start();
    ASSERT_TRUE(shell_) << error_;
    for (const char* label : {"main", "off"}) {
        platform::Window built = window(label);
        auto monitors = built.available_monitors();
        ASSERT_TRUE(monitors && monitors->size() == 1) << label;
        const platform::PhysicalSize work = monitors->front().work_area_size;
        ASSERT_GT(work.width, 0u);
        ASSERT_GT(work.height, 0u);
        auto size = geometry(built).second;
        EXPECT_EQ(size.width, work.width) << label;
        EXPECT_EQ(size.height, work.height) << label;
    }
}

TEST_F(WindowStatePluginTest, CorruptFileGivesTheBuiltWindowAndExitWritesItsState) {
    put(R"({"main": {"width": 1000}})");
    start();
    ASSERT_TRUE(shell_) << error_;
    platform::Window main = window("main");
    auto [position, size] = geometry(main);
    EXPECT_EQ(size.width, 1280u);
    EXPECT_EQ(size.height, 820u);

    shell_->cleanup_before_exit();
    std::string text = file_text();
    EXPECT_EQ(text.rfind("{\n  \"main\": {\n    \"width\": 1280,\n    \"height\": 820,\n", 0), 0u) << text;
    auto saved = parse(text);
    ASSERT_TRUE(saved) << text;
    WindowStateRecord expected{1280, 820, position.x, position.y, 0, 0, false, false, true, false};
    // The record started from the window's own place, coming from (0, 0).
    EXPECT_EQ(saved->at("main"), expected);
}

TEST_F(WindowStatePluginTest, ShownThenHiddenIsSavedAsNotVisible) {
    save({{"main", record(100, 50, 1000, 700, true)}});
    start();
    ASSERT_TRUE(shell_) << error_;
    platform::Window main = window("main");
    ASSERT_TRUE(*main.is_visible());
    ASSERT_TRUE(main.hide());
    shell_->cleanup_before_exit();
    auto saved = parse(file_text());
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->at("main"), record(100, 50, 1000, 700, false));
}

// Runs the default main context until done() holds, for at most ten seconds.
template <class Done>
bool pump_until(Done done, gint64 limit = 10 * G_USEC_PER_SEC) {
    gint64 deadline = g_get_monotonic_time() + limit;
    while (!done() && g_get_monotonic_time() < deadline) {
        if (!g_main_context_iteration(nullptr, FALSE)) g_usleep(5000);
    }
    return done();
}

// The toolkit answers for a hidden window the place it last asked for, not the one the
// window manager (or the user) moved it to: the place the window had when it was hidden
// is what is saved, by a close request and at exit alike.
TEST_F(WindowStatePluginTest, WindowMovedByOthersThenHiddenIsSavedWhereItWas) {
    start();
    ASSERT_TRUE(shell_) << error_;
    platform::Window main = window("main");
    auto [centred, _] = geometry(main);
    ASSERT_TRUE(main.show());
    // The toplevel that the shell named after the label.
    GtkWidget* widget = nullptr;
    GList* toplevels = gtk_window_list_toplevels();
    for (GList* item = toplevels; item != nullptr; item = item->next)
        if (g_strcmp0(gtk_widget_get_name(GTK_WIDGET(item->data)), "main") == 0) widget = GTK_WIDGET(item->data);
    g_list_free(toplevels);
    ASSERT_NE(widget, nullptr);
    int configured = 0;
    g_signal_connect(widget, "configure-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer count) -> gboolean {
                         ++*static_cast<int*>(count);
                         return FALSE;
                     }),
                     &configured);
    ASSERT_TRUE(pump_until([&] { return gtk_widget_get_mapped(widget) != FALSE && configured > 0; }));
    // Moved as a window manager moves it: past the toolkit's own requests.
    const platform::PhysicalPosition moved{centred.x / 2 + 7, centred.y / 2 + 5};
    int before = configured;
    gdk_window_move(gtk_widget_get_window(widget), moved.x, moved.y);
    ASSERT_TRUE(pump_until([&] {
        auto now = main.outer_position();
        return configured > before && now && now->x == moved.x && now->y == moved.y;
    }));

    bool vetoed = false;
    platform::WindowEvent close(platform::WindowEvent::Kind::CloseRequested, {}, {}, &vetoed);
    ASSERT_TRUE(main.hide());
    pump_until([] { return false; }, G_USEC_PER_SEC / 2);  // what the toolkit reports of the hidden window arrives
    platform::Plugin* plugin = shell_->internal().find_plugin("window-state");
    ASSERT_NE(plugin, nullptr);
    plugin->on_window_event(main, close);
    shell_->cleanup_before_exit();
    auto saved = parse(file_text());
    ASSERT_TRUE(saved);
    const WindowStateRecord& record = saved->at("main");
    EXPECT_EQ(record.x, moved.x);
    EXPECT_EQ(record.y, moved.y);
    EXPECT_FALSE(record.visible);
}

TEST_F(WindowStatePluginTest, DeniedWindowIsNeitherRestoredNorSaved) {
    StateMap before{{"main", record(100, 50, 1000, 700, true)}, {"gone", record(10, 10, 300, 200, false)}};
    save(before);
    start(std::move(Builder().with_denylist({"main"})));
    ASSERT_TRUE(shell_) << error_;
    platform::Window main = window("main");
    EXPECT_EQ(geometry(main).second.width, 1280u);
    EXPECT_FALSE(*main.is_visible());
    shell_->cleanup_before_exit();
    // The whole map is written back, records of absent windows included.
    EXPECT_EQ(file_text(), serialise(before));
}

TEST_F(WindowStatePluginTest, SkippedWindowIsNotRestoredButSaved) {
    save({{"main", record(100, 50, 1000, 700, true)}});
    start(std::move(Builder().skip_initial_state({"main"})));
    ASSERT_TRUE(shell_) << error_;
    platform::Window main = window("main");
    auto [position, size] = geometry(main);
    EXPECT_EQ(size.width, 1280u);
    shell_->cleanup_before_exit();
    auto saved = parse(file_text());
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->at("main").width, 1280u);
    EXPECT_EQ(saved->at("main").x, position.x);
    EXPECT_FALSE(saved->at("main").visible);
}

TEST_F(WindowStatePluginTest, EndingBeforeTheFileWasReadLeavesItAlone) {
    std::string before = serialise({{"main", record(100, 50, 1000, 700, true)}});
    put(before);
    start(Builder(), std::make_unique<EndingPlugin>());
    EXPECT_FALSE(shell_);
    EXPECT_EQ(file_text(), before);

    fs::remove(file_);
    start(Builder(), std::make_unique<EndingPlugin>());
    EXPECT_FALSE(fs::exists(file_));
}

TEST_F(WindowStatePluginTest, PageCommands) {
    save({{"main", record(100, 50, 1000, 700, false)}});
    start();
    ASSERT_TRUE(shell_) << error_;
    platform::Window main = window("main");

    auto name = command("filename", nlohmann::json::object());
    ASSERT_TRUE(name) << name.error().message;
    EXPECT_EQ(*name, ".window-state.json");

    // The window moves and grows; restoring only the size brings the size back.
    ASSERT_TRUE(main.set_size({1100, 750}));
    ASSERT_TRUE(main.set_position({200, 150}));
    ASSERT_EQ(geometry(main).second.width, 1100u);
    auto restored = command("restore_state", {{"label", "main"}, {"flags", SIZE}});
    ASSERT_TRUE(restored) << restored.error().message;
    EXPECT_EQ(*restored, nullptr);
    auto [position, size] = geometry(main);
    EXPECT_EQ(size.width, 1000u);
    EXPECT_EQ(position.x, 200);

    auto saved = command("save_window_state", {{"flags", ALL}});
    ASSERT_TRUE(saved) << saved.error().message;
    auto file = parse(file_text());
    ASSERT_TRUE(file);
    EXPECT_EQ(file->at("main").x, 200);
    EXPECT_EQ(file->at("main").prev_x, 100);

    EXPECT_FALSE(command("restore_state", {{"label", "nobody"}, {"flags", ALL}}));
    EXPECT_FALSE(command("restore_state", {{"label", 5}, {"flags", ALL}}));
    EXPECT_FALSE(command("save_window_state", {{"flags", -1}}));
    EXPECT_FALSE(command("unknown", nlohmann::json::object()));
}

}  // namespace
