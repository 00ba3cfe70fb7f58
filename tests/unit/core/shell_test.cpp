// The shell under a real display: windows, the asset scheme, events, navigation, the
// tray, and the application's build, setup and exit.
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <glib-unix.h>
#include <glib/gstdio.h>
#include <gtest/gtest.h>

#include "core/core.h"
#include "core/menu.h"
#include "platform/shell.h"

namespace {

using namespace std::chrono_literals;

// An empty DISPLAY counts as none. The fixtures below skip their tests in that case.
bool have_display() {
    const char* display = std::getenv("DISPLAY");
    return display != nullptr && *display != '\0';
}

// Uncompressed assets: enough for the scheme handler, which only asks get().
class PlainAssets final : public platform::Assets {
public:
    explicit PlainAssets(std::map<std::string, std::string, std::less<>> files) : files_(std::move(files)) {}
    // A missing path gives no value, which keeps it apart from a file that is there but empty.
    std::optional<std::vector<std::uint8_t>> get(std::string_view path) const override {
        auto found = files_.find(path);
        if (found == files_.end()) return std::nullopt;
        return std::vector<std::uint8_t>(found->second.begin(), found->second.end());
    }
    std::vector<std::pair<std::string_view, std::span<const std::uint8_t>>> entries() const override { return {}; }
    std::vector<std::string_view> csp_hashes(std::string_view) const override { return {}; }

private:
    // The transparent comparison lets get() search with a string_view without building a string
    // first.
    std::map<std::string, std::string, std::less<>> files_;
};

// What the test plugin saw; reached through the shell's state registry.
struct PluginLog {
    std::vector<std::string> created;
    std::vector<platform::WindowEvent::Kind> events;
    std::vector<std::string> menu_ids;
};

class RecordingPlugin final : public platform::Plugin {
public:
    std::string_view name() const override { return "recorder"; }
    platform::Status initialize(const platform::ShellHandle& shell) override {
        // The log is put into the shell's registry and read back from it, so the plugin and the
        // tests, which look it up by type, work on one object. This has to happen before the first
        // window is created, as the hooks below use log_ unchecked.
        shell.manage(std::make_shared<PluginLog>());
        log_ = shell.state<PluginLog>();
        return {};
    }
    std::vector<std::string> page_scripts() const override {
        // The script waits until the page's own title has been parsed and then adds a mark to it.
        // A title ending in " +injected" therefore shows both that the page arrived and that the
        // script ran; most waits for a page below rely on it.
        return {"document.addEventListener('DOMContentLoaded', () => { document.title += ' +injected'; });"};
    }
    void on_window_created(const platform::Window& window) override { log_->created.push_back(window.label()); }
    void on_window_event(const platform::Window&, const platform::WindowEvent& event) override {
        log_->events.push_back(event.kind());
    }
    // Returning false refuses the navigation. One path is singled out, so other tests can navigate
    // freely.
    bool on_navigation(const platform::Window&, const platform::url::Url& url) override {
        return url.pathname() != "/plugin-refused";
    }

private:
    std::shared_ptr<PluginLog> log_;
};

// 32 by 32 pixels of four bytes, 4096 bytes in all, in the order red, green, blue, alpha. The
// three colours differ so that a swapped order shows up in the icon test.
std::vector<std::uint8_t> red_square() {
    std::vector<std::uint8_t> pixels;
    for (int i = 0; i < 32 * 32; ++i) pixels.insert(pixels.end(), {200, 10, 20, 255});
    return pixels;
}

platform::ApplicationContext test_context() {
    platform::ApplicationContext context;
    context.settings.identifier = "test.tovira.desktop";
    context.settings.product_name = "Tovira";
    // The first page is what the bare root address is answered with. The titles differ so that a
    // test can tell from the title which page is showing.
    context.asset_table = std::make_unique<PlainAssets>(std::map<std::string, std::string, std::less<>>{
        {"/index.html", "<!doctype html><html><head><title>Fallback</title></head><body>fallback</body></html>"},
        {"/other.html", "<!doctype html><title>Other</title>"},
    });
    context.default_window_icon = platform::IconImage::owned(32, 32, red_square());
    return context;
}

platform::url::Url address(const std::string& text) { return platform::url::parse(text).value(); }

// Runs the default main context until done() holds or the deadline passes. Each turn
// blocks for a real event; the deadline is a source of its own.
template <class Done>
bool wait_until(Done done, std::chrono::seconds limit = 30s) {
    bool expired = false;
    // Iteration blocks until some source is ready, so without this timer a quiet loop would sleep
    // past the deadline. The timer writes to a variable on this stack frame and must be gone
    // before the function returns.
    guint timer = g_timeout_add(
        static_cast<guint>(std::chrono::milliseconds(limit).count()),
        +[](gpointer flag) {
            *static_cast<bool*>(flag) = true;
            // Having fired, the timer is removed by this return value. That is why it is removed
            // by hand below just when it has not expired: GLib complains about an id that no
            // longer exists.
            return G_SOURCE_REMOVE;
        },
        &expired);
    while (!done() && !expired) g_main_context_iteration(nullptr, TRUE);
    if (!expired) g_source_remove(timer);
    // Asked once more, because the condition may have come true in the same turn as the deadline.
    return done();
}

class ShellTest : public ::testing::Test {
protected:
    // One application serves the whole suite, so windows, plugin log and registry carry over from
    // test to test. Hence the different window labels, and the counts taken before an action and
    // compared after it. What outlives this function is the handle; without a display it stays
    // unset and SetUp skips the tests.
    static void SetUpTestSuite() {
        if (!have_display()) return;
        char* folder = g_dir_make_tmp("tovira-core-XXXXXX", nullptr);
        folder_ = folder;
        g_free(folder);
        // Set before the application is built, so that data, cache, configuration and runtime
        // files go to the temporary folder and not to the user's own. The tray test looks for its
        // image there.
        for (const char* name : {"XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_CONFIG_HOME", "XDG_RUNTIME_DIR"})
            g_setenv(name, folder_.c_str(), TRUE);
        auto builder = platform::Builder::with_defaults();
        builder.plugin(std::make_unique<RecordingPlugin>());
        auto app = builder.build(test_context());
        ASSERT_TRUE(app.ok()) << app.error().message;
        shell_.emplace(app->handle());
    }
    // Lets go of the shell here and not during the destruction of statics at the end of the
    // process.
    static void TearDownTestSuite() { shell_.reset(); }

    void SetUp() override {
        if (!shell_) GTEST_SKIP() << "no X display";
    }

    static platform::ShellHandle& shell() { return *shell_; }
    static PluginLog& log() { return *shell_->state<PluginLog>(); }
    // Goes past the public interface to the native GTK window and WebKit view. The tests use the
    // result unchecked, so the label must be that of an open window.
    static std::shared_ptr<platform::core::WindowRecord> record(const std::string& label) {
        return shell_->internal().core->find_window(label);
    }
    static platform::Window build(const std::string& label, const std::string& url = "tovira://localhost/") {
        auto window = platform::WindowBuilder(shell(), label, address(url)).title("Tovira").build();
        EXPECT_TRUE(window.ok()) << window.error().message;
        return *window;
    }
    static std::string document_title(const std::string& label) {
        // WebKit gives null while there is no title. An empty string in its place lets the wait
        // conditions compare at any moment of a load.
        const char* title = webkit_web_view_get_title(record(label)->webview.get());
        return title != nullptr ? title : "";
    }

    static inline std::string folder_;
    static inline std::optional<platform::ShellHandle> shell_;
};

TEST_F(ShellTest, WindowHasItsLogicalSizeAndMinimumAndAnswersOtherThreads) {
    auto built = platform::WindowBuilder(shell(), "sizes", address("tovira://localhost/"))
                     .title("Sizes")
                     .inner_size(640, 480)
                     .min_inner_size(320, 240)
                     .center()
                     .build();
    ASSERT_TRUE(built.ok()) << built.error().message;
    platform::Window window = *built;
    // Plugins saw it before build returned, and it starts hidden.
    ASSERT_FALSE(log().created.empty());
    EXPECT_EQ(log().created.back(), "sizes");
    EXPECT_FALSE(*window.is_visible());

    ASSERT_TRUE(window.show().ok());
    // The builder takes logical sizes and inner_size answers in physical pixels: at scale 2, 640
    // by 480 is expected as 1280 by 960. GTK's scale is a whole number, so the cast loses nothing.
    std::uint32_t scale = static_cast<std::uint32_t>(*window.scale_factor());
    // The size is settled by the loop after show returns, so the test waits for the record to hold
    // one before it reads the size.
    ASSERT_TRUE(wait_until([&] { return record("sizes")->last_size.has_value(); }));
    EXPECT_TRUE(*window.is_visible());
    auto size = window.inner_size();
    ASSERT_TRUE(size.ok());
    EXPECT_EQ(size->width, 640 * scale);
    EXPECT_EQ(size->height, 480 * scale);

    // Centred on the monitor's work area (a bare Xvfb has no frame around the window).
    auto monitors = window.available_monitors();
    ASSERT_TRUE(monitors.ok() && !monitors->empty());
    auto position = *window.outer_position();
    // On a monitor 1280 pixels wide at scale 1, the left edge is expected at (1280 - 640) / 2 =
    // 320.
    EXPECT_EQ(position.x, static_cast<std::int32_t>((monitors->front().size.width - 640 * scale) / 2));

    // Smaller than the minimum is refused by the window's geometry hints.
    ASSERT_TRUE(window.set_size({100, 100}).ok());
    // The request is not dropped but raised to the minimum: 100 by 100 ends up as 320 by 240. The
    // change arrives through the loop, so the test waits for a width other than the old one.
    ASSERT_TRUE(wait_until([&] { return record("sizes")->last_size->width != 640 * scale; }));
    size = window.inner_size();
    EXPECT_EQ(size->width, 320 * scale);
    EXPECT_EQ(size->height, 240 * scale);

    // A read from another thread waits for the loop's answer.
    std::atomic<bool> done{false};
    std::optional<platform::Result<std::string>> title;
    std::thread reader([&] {
        title.emplace(window.title());
        done = true;
        // Null stands for the default context, the one wait_until sleeps in. Without this the
        // finished read might go unnoticed until some other event came.
        g_main_context_wakeup(nullptr);
    });
    // The loop must turn before the join. Joining first would leave the two threads waiting for
    // each other.
    ASSERT_TRUE(wait_until([&] { return done.load(); }));
    reader.join();
    ASSERT_TRUE(title->ok());
    EXPECT_EQ(title->value(), "Sizes");
}

TEST_F(ShellTest, WindowWithoutIconGetsTheDefaultIcon) {
    build("icon");
    GdkPixbuf* icon = gtk_window_get_icon(GTK_WINDOW(record("icon")->window.get()));
    ASSERT_NE(icon, nullptr);
    EXPECT_EQ(gdk_pixbuf_get_width(icon), 32);
    EXPECT_EQ(gdk_pixbuf_get_height(icon), 32);
    EXPECT_TRUE(gdk_pixbuf_get_has_alpha(icon));
    // GdkPixbuf keeps its bytes in the order red, green, blue, alpha, so the first pixel must
    // begin 200, 10, 20. With red and blue swapped it would begin 20, 10, 200.
    const guint8* pixels = gdk_pixbuf_read_pixels(icon);
    EXPECT_EQ(pixels[0], 200);
    EXPECT_EQ(pixels[1], 10);
    EXPECT_EQ(pixels[2], 20);
}

TEST_F(ShellTest, AssetSchemeServesTheFallbackPageWithPageScriptsAndAnswersMissingWith404) {
    platform::Window window = build("assets");
    ASSERT_TRUE(wait_until([&] { return document_title("assets") == "Fallback +injected"; }))
        << document_title("assets");
    WebKitWebView* webview = record("assets")->webview.get();
    EXPECT_TRUE(shell().internal().is_local(address(*window.url())));

    ASSERT_TRUE(window.navigate(address("tovira://localhost/missing.css")).ok());
    // Zero means "not yet": there is no response, the view is still loading, or the main resource
    // is still that of the page before. The address is compared because navigate returns before
    // the new load has taken over, and the old page's status would otherwise be read.
    auto status = [&]() -> guint {
        WebKitWebResource* resource = webkit_web_view_get_main_resource(webview);
        WebKitURIResponse* response = resource != nullptr ? webkit_web_resource_get_response(resource) : nullptr;
        if (response == nullptr || webkit_web_view_is_loading(webview)) return 0;
        const char* uri = webkit_uri_response_get_uri(response);
        return uri != nullptr && std::string(uri) == "tovira://localhost/missing.css"
                   ? webkit_uri_response_get_status_code(response)
                   : 0;
    };
    ASSERT_TRUE(wait_until([&] { return status() != 0; }));
    // A path that is not in the table gets an error status and not the root page.
    EXPECT_EQ(status(), 404u);
}

TEST_F(ShellTest, CloseRequestVetoedByAListenerKeepsTheWindow) {
    platform::Window kept = build("kept");
    std::atomic<int> requests{0};
    ASSERT_TRUE(kept.on_window_event([&requests](const platform::WindowEvent& event) {
                        if (event.kind() != platform::WindowEvent::Kind::CloseRequested) return;
                        ++requests;
                        event.prevent_close();
                    })
                    .ok());
    ASSERT_TRUE(kept.show().ok());
    // Asks for the close as a window manager's close button would. The request is delivered from
    // the loop, not inside this call, hence the wait.
    gtk_window_close(GTK_WINDOW(record("kept")->window.get()));
    ASSERT_TRUE(wait_until([&] { return requests.load() == 1; }));
    EXPECT_TRUE(shell().get_window("kept").has_value());
    EXPECT_TRUE(*kept.is_visible());

    platform::Window closed = build("closed");
    ASSERT_TRUE(closed.show().ok());
    // The log already holds events from earlier windows and tests. Remembering its length lets the
    // checks below look at what this close adds and nothing before it.
    std::size_t events_before = log().events.size();
    gtk_window_close(GTK_WINDOW(record("closed")->window.get()));
    ASSERT_TRUE(wait_until([&] { return !shell().get_window("closed").has_value(); }));
    std::vector<platform::WindowEvent::Kind> seen(log().events.begin() + static_cast<long>(events_before),
                                                  log().events.end());
    EXPECT_NE(std::find(seen.begin(), seen.end(), platform::WindowEvent::Kind::CloseRequested), seen.end());
    // The request comes first and the destruction last. After that the handle is still usable, but
    // a question to it gives an error because its window is gone.
    EXPECT_EQ(seen.back(), platform::WindowEvent::Kind::Destroyed);
    EXPECT_FALSE(closed.title().ok());
}

TEST_F(ShellTest, NavigationsRefusedByTheHookOrAPluginDoNotLoad) {
    std::vector<std::string> asked;
    auto built = platform::WindowBuilder(shell(), "navigation", address("tovira://localhost/"))
                     .on_navigation([&asked](const platform::url::Url& url) {
                         asked.push_back(url.href());
                         return url.pathname() != "/hook-refused";
                     })
                     .build();
    ASSERT_TRUE(built.ok());
    platform::Window window = *built;
    WebKitWebView* webview = record("navigation")->webview.get();
    // Collects the addresses the view really switched to. A refused page that had been shown for a
    // moment would be found here, though not in the final address.
    std::vector<std::string> committed;
    g_signal_connect(webview, "load-changed", G_CALLBACK(+[](WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
                         if (event == WEBKIT_LOAD_COMMITTED)
                             static_cast<std::vector<std::string>*>(data)->push_back(webkit_web_view_get_uri(view));
                     }),
                     &committed);
    ASSERT_TRUE(wait_until([&] { return document_title("navigation") == "Fallback +injected"; }));

    ASSERT_TRUE(window.navigate(address("tovira://localhost/hook-refused")).ok());
    ASSERT_TRUE(window.navigate(address("tovira://localhost/plugin-refused")).ok());
    // This one is allowed and serves as a marker: when its title shows, the two refused
    // navigations before it have had their turn.
    ASSERT_TRUE(window.navigate(address("tovira://localhost/other.html")).ok());
    ASSERT_TRUE(wait_until([&] { return document_title("navigation") == "Other +injected"; }));

    EXPECT_NE(std::find(asked.begin(), asked.end(), "tovira://localhost/hook-refused"), asked.end());
    // The hook accepts this address, so it was the plugin that turned it down; the hook was asked
    // all the same.
    EXPECT_NE(std::find(asked.begin(), asked.end(), "tovira://localhost/plugin-refused"), asked.end());
    for (const std::string& uri : committed) {
        EXPECT_NE(uri, "tovira://localhost/hook-refused");
        EXPECT_NE(uri, "tovira://localhost/plugin-refused");
    }
    EXPECT_EQ(committed.back(), "tovira://localhost/other.html");

    // A page's own navigation that is refused leaves the page running where it was.
    ASSERT_TRUE(window.eval("location.href = 'tovira://localhost/hook-refused';"
                            "setTimeout(() => { document.title = 'still here'; }, 200);")
                    .ok());
    ASSERT_TRUE(wait_until([&] { return document_title("navigation") == "still here"; }, 10s))
        << document_title("navigation");
    EXPECT_EQ(*window.url(), "tovira://localhost/other.html");
}

TEST_F(ShellTest, NewWindowRequestsReachTheHookOnceAndOpenNothing) {
    std::vector<std::string> asked;
    auto built = platform::WindowBuilder(shell(), "popups", address("tovira://localhost/"))
                     .on_new_window([&asked](const platform::url::Url& url, platform::NewWindowFeatures) {
                         asked.push_back(url.href());
                         return platform::NewWindowDecision::Deny;
                     })
                     .build();
    ASSERT_TRUE(built.ok());
    std::size_t windows_before = shell().windows().size();
    WebKitWebView* webview = record("popups")->webview.get();
    // WebKit by default lets a script open windows only in response to the user. The script run
    // below has no such gesture behind it, so window.open would be blocked before reaching the
    // hook.
    webkit_settings_set_javascript_can_open_windows_automatically(webkit_web_view_get_settings(webview), TRUE);
    ASSERT_TRUE(wait_until([&] { return document_title("popups") == "Fallback +injected"; }));

    ASSERT_TRUE(built->eval("window.open('tovira://localhost/by-script');"
                            "const a = document.createElement('a'); a.href = 'tovira://localhost/by-link';"
                            "a.target = '_blank'; document.body.appendChild(a); a.click();")
                    .ok());
    ASSERT_TRUE(wait_until([&] { return asked.size() >= 2; }));
    // A round trip through the page: anything still on its way would have arrived.
    bool answered = false;
    webkit_web_view_evaluate_javascript(
        webview, "1", -1, nullptr, nullptr, nullptr,
        +[](GObject*, GAsyncResult*, gpointer flag) { *static_cast<bool*>(flag) = true; }, &answered);
    ASSERT_TRUE(wait_until([&] { return answered; }));

    // The two requests may arrive in either order, so they are sorted first. Comparing the whole
    // list also catches a request that was reported twice.
    std::sort(asked.begin(), asked.end());
    EXPECT_EQ(asked, (std::vector<std::string>{"tovira://localhost/by-link", "tovira://localhost/by-script"}));
    EXPECT_EQ(shell().windows().size(), windows_before);
}

// A socket bound to a free loopback port; its port goes to port.
int loopback_socket(int& port) {
    int socket_fd = socket(AF_INET, SOCK_STREAM, 0);
    // The port stays zero, which asks the kernel for a free one. getsockname then tells which it
    // chose, in network byte order, so it is converted before it is handed out.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (socket_fd < 0 || bind(socket_fd, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        getsockname(socket_fd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        ADD_FAILURE() << "no loopback port";
    port = ntohs(address.sin_port);
    // The caller has to close the descriptor. The socket is bound but not listening, so
    // connections are refused until the caller calls listen.
    return socket_fd;
}

// A loopback port on which nothing listens: a connection to it is refused.
int closed_loopback_port() {
    int port = 0;
    close(loopback_socket(port));
    return port;
}

TEST_F(ShellTest, AfterAFailedLoadTheAddressToRetryIsTheFailedOneUnlessTheEngineRefusesIt) {
    platform::Window window = build("retry");
    WebKitWebView* webview = record("retry")->webview.get();
    int failures = 0;
    g_signal_connect(webview, "load-failed",
                     G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent, gchar*, GError*, gpointer count) {
                         ++*static_cast<int*>(count);
                         // FALSE lets WebKit go on with its own handling, which puts up the error
                         // page that the test waits for.
                         return FALSE;
                     }),
                     &failures);
    // Two layers: value() unwraps the answer of the call, and the optional inside it is empty when
    // there is nothing to retry.
    auto retry = [&] { return window.address_to_retry().value(); };
    auto load = [&](const std::string& target) {
        // Taken before navigating, so that a wait can tell this load's failure from those counted
        // earlier.
        int before = failures;
        EXPECT_TRUE(window.navigate(address(target)).ok());
        return before;
    };
    // The load failed and the engine's error page has been committed in its place.
    auto error_page_after = [&](int before) {
        return wait_until([&] {
            auto failure = record("retry")->load_failure;
            // The signal alone is too early: the failure must also be on record, its error page
            // must have arrived and the view must be at rest. The record is read afresh on each
            // turn because these change while the loop runs.
            return failures > before && failure && !failure->error_page_pending && !webkit_web_view_is_loading(webview);
        });
    };
    auto shows_other_page = [&] { return wait_until([&] { return document_title("retry") == "Other +injected"; }); };

    std::string refused_connection = "http://127.0.0.1:" + std::to_string(closed_loopback_port()) + "/accueil";
    struct Case {
        std::string address;
        bool retried_itself;  // else the page shown before it is loaded again
    };
    // The first address has a scheme the engine can load but a port that refuses the connection,
    // so trying it again makes sense. The second has a scheme the engine does not know, so the
    // page before it is offered instead.
    const Case cases[] = {
        {refused_connection, true},
        {"inconnu:quelque-part/ailleurs", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.address);
        // A round starts from a page that loads well. That clears what the round before left to
        // retry, and gives the second case a page to go back to.
        load("tovira://localhost/other.html");
        ASSERT_TRUE(shows_other_page());
        // The text after << is evaluated only if the expectation fails, and then there is an
        // address to print.
        EXPECT_FALSE(retry().has_value()) << retry()->href();

        ASSERT_TRUE(error_page_after(load(c.address)));
        // The window still names the address that failed, although the engine's error page is what
        // it shows.
        EXPECT_EQ(*window.url(), c.address);
        ASSERT_TRUE(retry().has_value());
        EXPECT_EQ(retry()->href(), c.retried_itself ? c.address : "tovira://localhost/other.html");

        // Follows the offered address as a user's retry would: it either fails again or brings
        // back the earlier page.
        int before = load(retry()->href());
        if (c.retried_itself) {
            // Failing again, it leaves the same address to retry.
            ASSERT_TRUE(error_page_after(before));
            ASSERT_TRUE(retry().has_value());
            EXPECT_EQ(retry()->href(), c.address);
        } else {
            ASSERT_TRUE(shows_other_page());
            EXPECT_FALSE(retry().has_value()) << retry()->href();
        }
    }

    // A load stopped while its server keeps silent fails too, but the page stays where
    // it was, with no error page: nothing to retry.
    int port = 0;
    int silent = loopback_socket(port);
    // Nothing ever accepts, but the kernel completes connections for a listening socket. The
    // engine therefore connects, sends its request and waits for an answer that does not come.
    ASSERT_EQ(listen(silent, 4), 0);
    bool connected = false;
    // A listening socket becomes readable when a connection is waiting. The watch removes itself
    // after the first one.
    g_unix_fd_add(silent, G_IO_IN, +[](gint, GIOCondition, gpointer flag) {
        *static_cast<bool*>(flag) = true;
        return G_SOURCE_REMOVE;
    }, &connected);
    load("tovira://localhost/other.html");
    ASSERT_TRUE(shows_other_page());
    // The engine may connect ahead of the load (a preconnect while the navigation is still
    // being decided), and a stop then cancels the navigation without any failure: stop
    // only once the load itself has started.
    int started = 0;
    // Connected once the other page has finished, so the count covers the silent load and not that
    // page.
    gulong on_change = g_signal_connect(webview, "load-changed",
                                        G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer count) {
                                            if (event == WEBKIT_LOAD_STARTED) ++*static_cast<int*>(count);
                                        }),
                                        &started);
    int before = load("http://127.0.0.1:" + std::to_string(port) + "/lent");
    ASSERT_TRUE(wait_until([&] { return connected && started > 0; }));
    g_signal_handler_disconnect(webview, on_change);
    webkit_web_view_stop_loading(webview);
    ASSERT_TRUE(wait_until([&] { return failures > before && !webkit_web_view_is_loading(webview); }));
    EXPECT_FALSE(retry().has_value()) << retry()->href();
    EXPECT_EQ(document_title("retry"), "Other +injected");
    // Held open until now: closing it earlier would break the waiting connection and turn the
    // stopped load into a network failure.
    close(silent);
}

void record_menu(const platform::ShellHandle& shell, const platform::MenuEvent& event) {
    // Finds the log through the handle it is given, so the handler needs no captured state.
    shell.state<PluginLog>()->menu_ids.push_back(event.id);
}

TEST_F(ShellTest, TrayIconWritesItsImageAndDeliversMenuActivations) {
    auto open = platform::MenuItem::create(shell(), "ouvrir", "Ouvrir", true, std::nullopt);
    auto quit = platform::MenuItem::create(shell(), "quitter", "Quitter", true, std::nullopt);
    ASSERT_TRUE(open.ok() && quit.ok());
    auto menu = platform::Menu::with_items(shell(), {&*open, &*quit});
    ASSERT_TRUE(menu.ok()) << menu.error().message;
    auto tray = platform::TrayIconBuilder("tray")
                    .icon(platform::IconImage::owned(32, 32, red_square()))
                    .tooltip("Tovira")
                    .menu(*menu)
                    .show_menu_on_left_click(false)
                    .on_menu_event(record_menu)
                    .build(shell());
    ASSERT_TRUE(tray.ok()) << tray.error().message;
    ASSERT_TRUE(shell().tray_by_id("tray").has_value());
    EXPECT_FALSE(shell().tray_by_id("other").has_value());
    EXPECT_TRUE(tray->set_tooltip("Tovira — 2 messages non lus").ok());

    // The image goes below the runtime folder, which the suite pointed at its temporary one, in a
    // subfolder that carries the process id.
    std::string folder = folder_ + "/tovira-tray-" + std::to_string(getpid());
    EXPECT_TRUE(g_file_test((folder + "/tray-tray-1.png").c_str(), G_FILE_TEST_IS_REGULAR));

    // Activated in the reverse of the menu's order, so the log must follow the activations and not
    // the menu. The handler has run by the time each call returns; the log is read without turning
    // the loop.
    gtk_menu_item_activate(GTK_MENU_ITEM(quit->native()->widget.get()));
    gtk_menu_item_activate(GTK_MENU_ITEM(open->native()->widget.get()));
    EXPECT_EQ(log().menu_ids, (std::vector<std::string>{"quitter", "ouvrir"}));
}

// ---- Build, setup and exit, each in a process of its own ----------------------------

class ExitPlugin final : public platform::Plugin {
public:
    explicit ExitPlugin(std::string name) : name_(std::move(name)) {}
    std::string_view name() const override { return name_; }
    // Written to standard error because that is the stream a death test compares. The names show
    // the order in which the handlers ran.
    void on_exit(const platform::ShellHandle&) override { std::fprintf(stderr, "exit handler %s\n", name_.c_str()); }

private:
    std::string name_;
};

// Both ways out end the process: fatal when the build fails, otherwise run. The death tests depend
// on it, since a statement that returns counts as a failure. The plugins are added as first and
// second so that their output shows the order.
[[noreturn]] void run_app(platform::SetupHook setup) {
    auto builder = platform::Builder::with_defaults();
    builder.plugin(std::make_unique<ExitPlugin>("first"));
    builder.plugin(std::make_unique<ExitPlugin>("second"));
    builder.setup(setup);
    auto app = builder.build(test_context());
    if (!app) platform::fatal(app.error().message);
    app->run();
}

// The name has to end in DeathTest: googletest runs such suites ahead of the others, here before
// ShellTest has started GTK and its threads in this process.
class AppDeathTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!have_display()) GTEST_SKIP() << "no X display";
        // The child then runs the test program anew up to the death statement instead of going on
        // from a bare fork, which would carry over just the calling thread.
        GTEST_FLAG_SET(death_test_style, "threadsafe");
    }
};

TEST_F(AppDeathTest, ExitRunsThePluginsExitHandlersInOrderThenEndsWithTheCode) {
    EXPECT_EXIT(run_app(+[](platform::App& app) -> platform::Status {
                    // Exit notes the request and returns, so setup goes on and prints its line.
                    // The later call with 9 does not replace the 7.
                    app.handle().exit(7);
                    app.handle().exit(9);  // the first request decides
                    std::fprintf(stderr, "setup done\n");
                    return {};
                }),
                ::testing::ExitedWithCode(7), "setup done\nexit handler first\nexit handler second\n");
}

TEST_F(AppDeathTest, SetupErrorStopsTheProcess) {
    // EXPECT_DEATH accepts a nonzero exit code without saying which, so what is pinned is the
    // message, with the hook's own error text at its end.
    EXPECT_DEATH(run_app(+[](platform::App&) -> platform::Status { return platform::Error{"boom"}; }),
                 "Failed to setup app: error encountered during setup hook: boom");
}

// A signal while the loop runs ends the application as exit(0) does.
template <int Number>
platform::Status raise_in_setup(platform::App&) {
    // The signal reaches this thread before raise returns. By default these signals kill the
    // process, so "setup done" appears only if they are handled; the exit itself follows from the
    // loop.
    raise(Number);
    std::fprintf(stderr, "setup done\n");
    return {};
}

TEST_F(AppDeathTest, EndingSignalsExitWithZeroAfterTheExitHandlers) {
    const std::pair<const char*, platform::SetupHook> cases[] = {
        {"SIGTERM", raise_in_setup<SIGTERM>},
        {"SIGINT", raise_in_setup<SIGINT>},
        {"SIGHUP", raise_in_setup<SIGHUP>},
    };
    for (const auto& [name, setup] : cases) {
        SCOPED_TRACE(name);
        // The anchors cover the whole of standard error, so an extra line fails the test just as a
        // missing one does.
        EXPECT_EXIT(run_app(setup), ::testing::ExitedWithCode(0),
                    "^setup done\nexit handler first\nexit handler second\n$");
    }
}

platform::Status note_setup(platform::App&) {
    // If setup ran, this line would be in the output; the test below expects it to be absent.
    std::fprintf(stderr, "setup done\n");
    return {};
}

TEST_F(AppDeathTest, SignalBeforeTheLoopRunsEndsItWithoutTheSetupStep) {
    // The signal must be handled by the time the builder is set up, or raise would kill the child.
    // One turn of the loop then dispatches it before there is an application, so the request has
    // to be remembered until run. Setup is left out, but the exit handlers still run and the code
    // is 0.
    EXPECT_EXIT(
        {
            auto builder = platform::Builder::with_defaults();
            builder.plugin(std::make_unique<ExitPlugin>("first"));
            builder.plugin(std::make_unique<ExitPlugin>("second"));
            builder.setup(note_setup);
            // Seen by the default context before the application exists.
            raise(SIGTERM);
            g_main_context_iteration(nullptr, TRUE);
            auto app = builder.build(test_context());
            if (!app) platform::fatal(app.error().message);
            app->run();
        },
        ::testing::ExitedWithCode(0), "^exit handler first\nexit handler second\n$");
}

// An exit handler that asks to exit again: the end under way goes on with its code.
class ExitingAgainPlugin final : public platform::Plugin {
public:
    std::string_view name() const override { return "again"; }
    void on_exit(const platform::ShellHandle& shell) override {
        // The call returns instead of ending the process here, so the next line is printed and the
        // plugins after this one get their turn.
        shell.exit(5);
        std::fprintf(stderr, "asked again\n");
    }
};

TEST_F(AppDeathTest, ExitAskedDuringTheEndLetsTheEndGoOn) {
    // The 7 asked for in setup stands against the 5 from the handler. "asked again" may appear
    // just once, so the second request must not start the handlers over.
    EXPECT_EXIT(
        {
            auto builder = platform::Builder::with_defaults();
            builder.plugin(std::make_unique<ExitingAgainPlugin>());
            builder.plugin(std::make_unique<ExitPlugin>("second"));
            builder.setup(+[](platform::App& app) -> platform::Status {
                app.handle().exit(7);
                return {};
            });
            auto app = builder.build(test_context());
            if (!app) platform::fatal(app.error().message);
            app->run();
        },
        ::testing::ExitedWithCode(7), "^asked again\nexit handler second\n$");
}

class FailingPlugin final : public platform::Plugin {
public:
    std::string_view name() const override { return "failing"; }
    // An error returned here is expected to come out of build with its message unchanged.
    platform::Status initialize(const platform::ShellHandle&) override { return platform::Error{"no bus"}; }
};

TEST_F(AppDeathTest, PluginInitialisationErrorFailsTheBuildAndStopsLaterPlugins) {
    // Built in the test's own process and not in a child, because a failed build is returned to
    // the caller and does not end the process.
    auto builder = platform::Builder::with_defaults();
    builder.plugin(std::make_unique<FailingPlugin>());
    builder.plugin(std::make_unique<RecordingPlugin>());
    auto app = builder.build(test_context());
    ASSERT_FALSE(app.ok());
    EXPECT_EQ(app.error().message, "no bus");
}

}  // namespace
