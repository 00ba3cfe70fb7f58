// The bridge end to end inside one process: a real webview whose pages, served from a
// loopback server, call window.__TOVIRA__.invoke through the web-process extension.
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <thread>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include "bridge/bridge.h"
#include "bridge/transport.h"
#include "core/core.h"
#include "shell_state.h"

namespace {

using platform::Resolver;
using platform::bridge::IncomingCall;

// One call as it reached the C++ side, filled by the callback in open() and appended to calls_. A
// raw request sets raw, body and perhaps bytes and leaves json null; a JSON request sets only
// json.
struct Seen {
    std::string command;
    std::string address;
    bool main_frame = false;
    bool raw = false;
    // Stays empty for bodies of 4096 bytes or more, so a test on a large body must read body
    // instead.
    std::vector<std::uint8_t> bytes;  // a copy, for small bodies
    platform::Bytes body;             // the body as the bridge delivered it
    nlohmann::json json;
    platform::Headers headers;
};

// Runs the default main context until done() holds or the deadline passes. The result comes from a
// last call of done(), so a condition met by the final iteration still counts. done() is called
// many times and must have no side effects.
bool run_until(const std::function<bool()>& done, int seconds = 30) {
    const gint64 end = g_get_monotonic_time() + gint64{seconds} * G_USEC_PER_SEC;
    // The iteration below blocks until some source is ready. This idle tick wakes it about every
    // 20 ms, so the deadline is checked even when no other event arrives.
    guint tick = g_timeout_add(20, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
    while (!done() && g_get_monotonic_time() < end) g_main_context_iteration(nullptr, TRUE);
    // The tick returns G_SOURCE_CONTINUE and would stay in the default context for later tests if
    // it were not removed by hand.
    g_source_remove(tick);
    return done();
}

// Finds out by trying: it runs "true" under bwrap with the root bound read-only and all namespaces
// unshared. A missing program, a failed spawn and a non-zero exit all give false, since finding
// bwrap in the path doesn't show that the kernel lets it create namespaces.
bool sandbox_usable() {
    gchar* bwrap = g_find_program_in_path("bwrap");
    if (bwrap == nullptr) return false;
    const gchar* argv[] = {bwrap, "--ro-bind", "/", "/", "--unshare-all", "true", nullptr};
    gint status = -1;
    const gboolean ran = g_spawn_sync(nullptr, const_cast<gchar**>(argv), nullptr, G_SPAWN_STDERR_TO_DEV_NULL,
                                      nullptr, nullptr, nullptr, nullptr, &status, nullptr);
    // argv borrows this string, so it is freed only after the synchronous spawn has finished with
    // it.
    g_free(bwrap);
    return ran && g_spawn_check_wait_status(status, nullptr);
}

class WebviewBridge : public ::testing::Test {
protected:
    // GTK is initialised once for the whole suite. The result is kept in a static, so each SetUp
    // can skip its test instead of aborting when there is no display.
    static void SetUpTestSuite() { display_ok_ = gtk_init_check(nullptr, nullptr); }

    void SetUp() override {
        if (!display_ok_) GTEST_SKIP() << "no X display (and no Xvfb to start one)";
        ASSERT_TRUE(std::filesystem::exists(platform::bridge::extension_directory() + "/libtovira-webext.so"))
            << "the web-process extension is not built in " << platform::bridge::extension_directory();
        server_ = soup_server_new(nullptr, nullptr);
        soup_server_add_handler(server_, nullptr, serve, this, nullptr);
        GError* error = nullptr;
        // Port 0 lets the system pick a free port, so parallel runs don't collide. The number is
        // read back from the server's URIs just below and then used by origin().
        ASSERT_TRUE(soup_server_listen_local(server_, 0, SOUP_SERVER_LISTEN_IPV4_ONLY, &error))
            << (error ? error->message : "");
        GSList* uris = soup_server_get_uris(server_);
        port_ = g_uri_get_port(static_cast<GUri*>(uris->data));
        g_slist_free_full(uris, reinterpret_cast<GDestroyNotify>(g_uri_unref));
    }

    // Also runs when SetUp skipped or failed half way, hence the null checks. The window goes
    // first because its webview uses the context, and the server goes last so that it outlives the
    // pages it serves.
    void TearDown() override {
        if (window_ != nullptr) gtk_widget_destroy(window_);
        if (context_ != nullptr) g_object_unref(context_);
        if (server_ != nullptr) {
            soup_server_disconnect(server_);
            g_object_unref(server_);
        }
    }

    // Opens a webview on the page; every call goes to respond() after being recorded.
    // The start script, when given, is injected at document start into every frame.
    void open(const std::string& path, bool sandbox = false, const std::string& start_script = {}) {
        // An ephemeral manager keeps cookies, cache and storage off the disk, so one test's pages
        // leave nothing for the next. The context holds its own reference, which is why ours is
        // dropped two lines down.
        WebKitWebsiteDataManager* data = webkit_website_data_manager_new_ephemeral();
        context_ = webkit_web_context_new_with_website_data_manager(data);
        g_object_unref(data);
        if (sandbox) webkit_web_context_set_sandbox_enabled(context_, TRUE);
        // The context is prepared before any webview exists on it, because the web process reads
        // its extension settings when it starts. A process started earlier would have no bridge in
        // its pages.
        if (shell) platform::bridge::configure_web_context(*shell, context_);
        else platform::bridge::load_extension(context_);
        auto* webview = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_, nullptr));
        if (!start_script.empty()) {
            // Added before the load begins, so the first document already gets it. The content
            // manager keeps its own reference to the script, and ours is released straight after.
            WebKitUserScript* script = webkit_user_script_new(
                start_script.c_str(), WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START,
                nullptr, nullptr);
            webkit_user_content_manager_add_script(webkit_web_view_get_user_content_manager(webview), script);
            webkit_user_script_unref(script);
        }
        // With shell set, calls go to the shell and nothing is added to calls_, so find() and
        // wait_for() see nothing and respond is not used. Such a test needs its own sign of
        // completion, as the Echo plugin's report gives.
        if (shell) platform::bridge::attach_webview(*shell, webview, "main", "main");
        else platform::bridge::receive_calls(webview, [this](IncomingCall call, Resolver resolver) {
            Seen seen;
            seen.command = call.command;
            seen.address = call.frame_address;
            seen.main_frame = call.main_frame;
            auto request = call.read_request();
            // A failed ASSERT leaves only this lambda: the test is marked failed and the call is
            // not recorded, so the test body then waits until its timeout.
            ASSERT_TRUE(request) << request.error().message;
            seen.raw = request->is_raw();
            if (seen.raw) {
                // Seen is copied again into calls_ below. The large-document test checks that the
                // data pointer of the recorded body still lies in the bridge's file mapping after
                // those copies.
                seen.body = std::get<platform::Bytes>(request->body);
                if (seen.body.size() < 4096) seen.bytes.assign(seen.body.span().begin(), seen.body.span().end());
            } else {
                seen.json = std::get<nlohmann::json>(request->body);
            }
            seen.headers = request->headers;
            // Recorded before it is answered, so by the time the page sees a reply, find() already
            // knows the call.
            calls_.push_back(seen);
            if (respond) respond(calls_.back(), resolver);
            else resolver.resolve(nullptr);
        });
        // An offscreen window realises and shows the webview without placing anything on the
        // display. The container takes over the webview's floating reference, so destroying the
        // window in TearDown releases it too.
        window_ = gtk_offscreen_window_new();
        gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(webview));
        gtk_widget_show_all(window_);
        webkit_web_view_load_uri(webview, (origin("127.0.0.1") + path).c_str());
    }

    std::string origin(const std::string& host) const { return "http://" + host + ":" + std::to_string(port_); }

    // Returns the first call with that name, or null; later calls with the same name are hidden.
    // The pointer goes into calls_, which may move its elements as it grows, so look it up again
    // after another wait.
    const Seen* find(const std::string& command) const {
        for (const auto& seen : calls_)
            if (seen.command == command) return &seen;
        return nullptr;
    }

    bool wait_for(const std::string& command, int seconds = 30) {
        return run_until([&] { return find(command) != nullptr; }, seconds);
    }

    std::map<std::string, std::string> pages;  // path -> HTML; "{other}" is the other origin
    // Left empty, each recorded call is resolved with null. Set it before open(), along with
    // pages, so that the first call already finds it.
    std::function<void(const Seen&, const Resolver&)> respond;
    // When set, the webview goes through the shell's admission and delivery instead.
    std::shared_ptr<platform::ShellState> shell;

private:
    static void serve(SoupServer*, SoupServerMessage* message, const char* path, GHashTable*, gpointer data) {
        auto* self = static_cast<WebviewBridge*>(data);
        auto page = self->pages.find(path);
        // A path the test did not register, such as an icon the browser asks for by itself, gets a
        // plain 404 and does not disturb the test.
        if (page == self->pages.end()) {
            soup_server_message_set_status(message, SOUP_STATUS_NOT_FOUND, nullptr);
            return;
        }
        // A copy, because the placeholder is replaced in it while the registered page stays as the
        // test wrote it.
        std::string html = page->second;
        for (auto at = html.find("{other}"); at != std::string::npos; at = html.find("{other}"))
            html.replace(at, 7, self->origin("localhost"));
        soup_server_message_set_status(message, SOUP_STATUS_OK, nullptr);
        // html is a local string, so libsoup must take its own copy; the body is sent after this
        // function has returned.
        soup_server_message_set_response(message, "text/html", SOUP_MEMORY_COPY, html.data(), html.size());
    }

    static inline bool display_ok_ = false;
    SoupServer* server_ = nullptr;
    guint16 port_ = 0;
    WebKitWebContext* context_ = nullptr;
    GtkWidget* window_ = nullptr;
    std::vector<Seen> calls_;
};

// Calls with raw bytes (a typed array over part of its buffer), a JSON object, each of
// the three header forms, and answers of both kinds; the page reports what it got.
constexpr char ROUND_TRIP_PAGE[] = R"(<!doctype html><script>
const T = window.__TOVIRA__;
const out = {};
const whole = new Uint8Array([9, 0, 1, 127, 128, 255, 7]);
T.invoke('raw', whole.subarray(1, 6), {headers: {'X-Tovira-Nom': 'caf\u00e9', 'x-tovira-nom': 'second'}})
  .then(v => { out.raw = v; return T.invoke('json', {a: 1, s: '\u00e9t\u00e9', n: [true, null]},
                                            {headers: [['X-One', '1'], ['x-one', '2']]}); })
  .then(v => { out.json = 'resolved'; }, e => { out.json = e; })
  .then(() => T.invoke('view', new DataView(whole.buffer, 5, 2), {headers: new Headers({'X-Three': '3'})}))
  .then(() => T.invoke('nothing'))
  .then(() => T.invoke('empty', new ArrayBuffer(0)))
  .then(() => T.invoke('wide', null, {headers: {'x-wide': '\u20ac'}}))
  .then(() => { out.wide = 'resolved'; }, e => { out.wide = e instanceof TypeError ? 'TypeError' : String(e); })
  .then(() => T.invoke('report', out));
</script>)";

// Gives one answer of each kind. "raw" resolves with the size the C++ side counted, 5, "json"
// rejects with accented text, and the rest resolve with null so the page's chain moves on.
void answer_round_trip(const Seen& seen, const Resolver& resolver) {
    if (seen.command == "raw") resolver.resolve({{"size", seen.bytes.size()}, {"texte", "reçu"}});
    else if (seen.command == "json") resolver.reject("format non autorisé : jpg");
    else resolver.resolve(nullptr);
}

// Shared by the plain and the sandboxed test. The fixture's find is protected and out of reach for
// a free function, so each test passes it in as a lambda.
void expect_round_trip(const WebviewBridge& test, const std::function<const Seen*(const std::string&)>& find) {
    (void)test;
    const Seen* raw = find("raw");
    ASSERT_NE(raw, nullptr);
    EXPECT_TRUE(raw->raw);
    // The page sends subarray(1, 6) of 9, 0, 1, 127, 128, 255, 7. The missing 9 and 7 show that
    // the view's offset and length are respected and not the whole buffer sent; 128 and 255 would
    // be changed by any text conversion.
    EXPECT_EQ(raw->bytes, (std::vector<std::uint8_t>{0, 1, 127, 128, 255}));
    ASSERT_NE(raw->headers.get("x-tovira-nom"), nullptr);
    // The page sets this name twice in different case. The lookup ignores case, and the é arrives
    // as the single byte E9, not as the UTF-8 pair C3 A9.
    EXPECT_EQ(*raw->headers.get("X-TOVIRA-NOM"), "caf\xE9");  // one byte per character, first value

    const Seen* json = find("json");
    ASSERT_NE(json, nullptr);
    EXPECT_FALSE(json->raw);
    EXPECT_EQ(json->json, nlohmann::json::parse(R"({"a":1,"s":"été","n":[true,null]})"));
    EXPECT_EQ(*json->headers.get("x-one"), "1");

    const Seen* view = find("view");
    ASSERT_NE(view, nullptr);
    EXPECT_TRUE(view->raw);
    // The DataView starts at offset 5 with length 2 over the same seven bytes, which leaves 255
    // and 7.
    EXPECT_EQ(view->bytes, (std::vector<std::uint8_t>{255, 7}));
    ASSERT_NE(view->headers.get("x-three"), nullptr);
    EXPECT_EQ(*view->headers.get("x-three"), "3");

    const Seen* nothing = find("nothing");
    ASSERT_NE(nothing, nullptr);
    // An invoke without a payload counts as JSON null, not as an empty raw body. The next check is
    // its counterpart: a zero-length ArrayBuffer stays raw.
    EXPECT_FALSE(nothing->raw);
    EXPECT_TRUE(nothing->json.is_null());

    const Seen* empty = find("empty");
    ASSERT_NE(empty, nullptr);
    EXPECT_TRUE(empty->raw);
    EXPECT_TRUE(empty->body.empty());

    EXPECT_EQ(find("wide"), nullptr);  // refused in the page: not a byte string

    const Seen* report = find("report");
    ASSERT_NE(report, nullptr);
    // The accented text has gone from C++ to the page and back again as JSON, so this covers the
    // encoding in both directions.
    EXPECT_EQ(report->json["raw"], nlohmann::json::parse(R"({"size":5,"texte":"reçu"})"));
    EXPECT_EQ(report->json["json"], "format non autorisé : jpg");  // the plain text, not an Error
    EXPECT_EQ(report->json["wide"], "TypeError");
}

TEST_F(WebviewBridge, CarriesBytesJsonHeadersAndBothAnswers) {
    pages["/page.html"] = ROUND_TRIP_PAGE;
    respond = answer_round_trip;
    open("/page.html");
    // The page sends its calls one after the other and "report" comes last, so once it is here the
    // earlier ones have been recorded and answered.
    ASSERT_TRUE(wait_for("report"));
    const Seen* raw = find("raw");
    ASSERT_NE(raw, nullptr);
    EXPECT_EQ(raw->address, origin("127.0.0.1") + "/page.html");
    EXPECT_TRUE(raw->main_frame);
    expect_round_trip(*this, [this](const std::string& c) { return find(c); });
}

// The same page and expectations as the test before, now with the web process confined. It is
// skipped where bwrap cannot run, so a host without namespaces does not show up as a bridge
// failure.
TEST_F(WebviewBridge, WorksInsideTheWebEngineSandbox) {
    if (!sandbox_usable()) GTEST_SKIP() << "bubblewrap cannot make a sandbox here";
    pages["/page.html"] = ROUND_TRIP_PAGE;
    respond = answer_round_trip;
    open("/page.html", true);
    ASSERT_TRUE(wait_for("report"));
    expect_round_trip(*this, [this](const std::string& c) { return find(c); });
}

TEST_F(WebviewBridge, EachFrameCallsWithItsOwnAddress) {
    pages["/top.html"] = R"(<!doctype html><iframe src="{other}/frame.html"></iframe>
        <script>window.__TOVIRA__.invoke('from-top', null);</script>)";
    pages["/frame.html"] = R"(<!doctype html><script>
        // The page cannot name another address: whatever it passes is only payload.
        window.__TOVIRA__.invoke('from-frame', {url: 'http://127.0.0.1/'}, {headers: {origin: 'http://127.0.0.1'}});
        </script>)";
    open("/top.html");
    ASSERT_TRUE(wait_for("from-top"));
    // Two separate waits, because the order in which the two frames make their calls is not fixed.
    ASSERT_TRUE(wait_for("from-frame"));
    EXPECT_EQ(find("from-top")->address, origin("127.0.0.1") + "/top.html");
    EXPECT_TRUE(find("from-top")->main_frame);
    EXPECT_EQ(find("from-frame")->address, origin("localhost") + "/frame.html");
    EXPECT_FALSE(find("from-frame")->main_frame);
}

TEST_F(WebviewBridge, ScriptsInjectedAtDocumentStartCanCall) {
    // Plugins' page scripts run before the page's own and rely on the bridge being there.
    pages["/page.html"] = "<!doctype html><p>page</p>";
    open("/page.html", false, "window.__TOVIRA__.invoke('from-start-script', {at: document.readyState});");
    ASSERT_TRUE(wait_for("from-start-script"));
    EXPECT_EQ(find("from-start-script")->address, origin("127.0.0.1") + "/page.html");
    // readyState "loading" shows that the call was made while the document was still being parsed,
    // and not from a later event.
    EXPECT_EQ(find("from-start-script")->json["at"], "loading");
}

TEST_F(WebviewBridge, AFunctionKeptFromAnEarlierDocumentCannotBorrowTheNextOne) {
    // A same-origin parent keeps its child's invoke, then sends the child to another
    // origin. Calling the kept function must not produce a call under that origin.
    pages["/top.html"] = R"(<!doctype html><iframe id="f" src="/child.html"></iframe><script>
        const f = document.getElementById('f');
        let kept = null;
        f.onload = () => {
          if (kept === null) { kept = f.contentWindow.__TOVIRA__.invoke; f.src = '{other}/other.html'; return; }
          let outcome = 'pending';
          try {
            kept('stale', null).then(() => { outcome = 'resolved'; }, e => { outcome = 'rejected'; });
          } catch (e) { outcome = 'threw'; }
          setTimeout(() => window.__TOVIRA__.invoke('report', outcome), 300);
        };
        </script>)";
    pages["/child.html"] = "<!doctype html><p>child</p>";
    pages["/other.html"] = "<!doctype html><p>other</p>";
    open("/top.html");
    ASSERT_TRUE(wait_for("report"));
    // The page reports 300 ms after it tried the kept function, which leaves time for a stale call
    // to arrive first. The report goes through the top page's own invoke, still valid because that
    // document never changed.
    EXPECT_EQ(find("stale"), nullptr);
    // The page tells four outcomes apart: pending, resolved, rejected and threw. Only a rejected
    // promise passes; a call that hangs or throws at once would fail here.
    EXPECT_EQ(find("report")->json, "rejected");
}

TEST_F(WebviewBridge, AKeptFunctionCannotBorrowADocumentWithoutScripts) {
    // As above, but the next document may run no script, so nothing of the bridge is set
    // up for it: the kept function must still not call under its address.
    pages["/top.html"] = R"(<!doctype html><iframe id="f" src="/child.html"></iframe><script>
        const f = document.getElementById('f');
        let kept = null;
        f.onload = () => {
          if (kept === null) {
            kept = f.contentWindow.__TOVIRA__.invoke;
            f.setAttribute('sandbox', '');
            f.src = '{other}/other.html';
            return;
          }
          let outcome = 'pending';
          try {
            kept('stale', null).then(() => { outcome = 'resolved'; }, e => { outcome = 'rejected'; });
          } catch (e) { outcome = 'threw'; }
          setTimeout(() => window.__TOVIRA__.invoke('report', outcome), 300);
        };
        </script>)";
    pages["/child.html"] = "<!doctype html><p>child</p>";
    pages["/other.html"] = "<!doctype html><p>other</p>";
    open("/top.html");
    ASSERT_TRUE(wait_for("report"));
    const Seen* stale = find("stale");
    // The message is evaluated only when the comparison fails, and stale is then not null, so
    // reading its address here is sound.
    EXPECT_EQ(stale, nullptr) << stale->address;
    EXPECT_EQ(find("report")->json, "rejected");
}

// The page saves invoke and then breaks what a careless bridge might look up at call time. A false
// isView would turn the bytes into JSON, the setter on '0' swallows plain writes to a first array
// element, and the inherited get spoils property descriptors made from ordinary objects.
TEST_F(WebviewBridge, ReplacingBuiltInsLaterChangesNothing) {
    pages["/page.html"] = R"(<!doctype html><script>
        const invoke = window.__TOVIRA__.invoke;
        JSON.stringify = () => '"forged"';
        JSON.parse = () => 'forged';
        ArrayBuffer.isView = () => false;
        Object.defineProperty(Array.prototype, '0', {set(v) {}, configurable: true});
        Object.defineProperty(Object.prototype, 'get', {value: () => 1, configurable: true});
        invoke('bytes', new Uint8Array([1, 2]), {headers: {'x-a': 'b'}})
          .then(v => invoke('report', {v: v}));
        </script>)";
    respond = [](const Seen& seen, const Resolver& resolver) {
        resolver.resolve(seen.command == "bytes" ? nlohmann::json{{"ok", true}} : nlohmann::json());
    };
    open("/page.html");
    ASSERT_TRUE(wait_for("report"));
    const Seen* bytes = find("bytes");
    ASSERT_NE(bytes, nullptr);
    EXPECT_TRUE(bytes->raw);
    EXPECT_EQ(bytes->bytes, (std::vector<std::uint8_t>{1, 2}));
    EXPECT_EQ(*bytes->headers.get("x-a"), "b");
    // The answer comes back through the page's altered JSON.parse world too; had the bridge used
    // the replaced function, v would be the string "forged".
    EXPECT_EQ(find("report")->json["v"], nlohmann::json({{"ok", true}}));
}

// A plugin that says what reached it; "report" keeps the page's findings.
class Echo : public platform::Plugin {
public:
    // The shell owns the plugin, so the report lives in shared storage that the test can read
    // without reaching into the plugin.
    explicit Echo(std::shared_ptr<nlohmann::json> report) : report_(std::move(report)) {}
    std::string_view name() const override { return "echo"; }
    bool handle_command(const std::string& command, platform::Invocation& invocation) override {
        if (command == "bytes") {
            // Null when the header is absent; the answer then carries an empty name.
            const auto* name = invocation.request.headers.get("X-Tovira-Nom");
            invocation.resolver.resolve({{"size", invocation.request.is_raw()
                                                      ? std::get<platform::Bytes>(invocation.request.body).size()
                                                      : 0},
                                         {"name", name ? *name : ""},
                                         {"window", invocation.window_label},
                                         {"grants", invocation.grants.size()}});
            return true;
        }
        // Storing the page's array makes the shared value non-null, and that ends the test's wait.
        // The payload must be JSON, since std::get throws on a raw body.
        if (command == "report") {
            *report_ = std::get<nlohmann::json>(invocation.request.body);
            invocation.resolver.resolve(nullptr);
            return true;
        }
        // False means the command is unknown here, and the resolver is left untouched. For
        // "cancel" the page then sees "Command cancel not found".
        return false;
    }

private:
    std::shared_ptr<nlohmann::json> report_;
};

// Accepts whatever it is given, so a refusal seen by the page cannot come from a dispatcher that
// lacks the command. An application command that slipped past admission would show up as
// "dispatched ...".
bool dispatch_everything(platform::Invocation& invocation) {
    invocation.resolver.resolve("dispatched " + invocation.command);
    return true;
}

TEST_F(WebviewBridge, TheShellAdmitsByTheFramesOwnAddress) {
    auto report = std::make_shared<nlohmann::json>();
    shell = std::make_shared<platform::ShellState>();
    shell->plugins.push_back(std::make_unique<Echo>(report));
    shell->dispatcher = dispatch_everything;
    // "cancel" and "missing" are granted on purpose: their calls pass admission and fail later,
    // which tells "not found" apart from "not allowed by ACL". "ungranted" and the application
    // command have no entry.
    for (const char* key : {"plugin:echo|bytes", "plugin:echo|cancel", "plugin:echo|report", "plugin:missing|x"}) {
        std::vector<platform::CommandGrant> grants;
        std::vector<platform::GlobPattern> windows;
        // Matches the label "main" that open() gives to attach_webview; a different pattern here
        // would leave the grants without effect.
        windows.push_back(platform::GlobPattern::compile("main").value());
        // The port is a wildcard because the server's port is chosen at run time. The host is not,
        // so the localhost frame falls outside the grant.
        grants.push_back({platform::RemoteOrigin{platform::UrlPattern::compile_origin("http://127.0.0.1:*").value()},
                          std::move(windows), {}, std::nullopt});
        shell->context.authority.grants.emplace(key, std::move(grants));
    }
    pages["/top.html"] = R"(<!doctype html><script>
        const T = window.__TOVIRA__;
        const settle = p => p.then(v => ({ok: v}), e => ({error: e}));
        const fromFrame = new Promise(resolve => addEventListener('message', e => resolve(e.data)));
        Promise.all([settle(T.invoke('plugin:echo|bytes', new Uint8Array([1, 2, 3]), {headers: {'x-tovira-nom': 'a.pdf'}})),
                     settle(T.invoke('plugin:echo|cancel')),
                     settle(T.invoke('plugin:missing|x')),
                     settle(T.invoke('plugin:echo|ungranted')),
                     settle(T.invoke('ouvrir_document_local', new Uint8Array([1]))),
                     fromFrame])
          .then(r => T.invoke('plugin:echo|report', r));
        </script><iframe src="{other}/frame.html"></iframe>)";
    pages["/frame.html"] = R"(<!doctype html><script>
        window.__TOVIRA__.invoke('plugin:echo|bytes', new Uint8Array([1]))
          .then(v => parent.postMessage({ok: v}, '*'), e => parent.postMessage({error: e}, '*'));
        </script>)";
    open("/top.html");
    // calls_ stays empty in this mode, so the wait watches the value the plugin fills.
    ASSERT_TRUE(run_until([&] { return !report->is_null(); }));
    ASSERT_EQ(report->size(), 6u) << *report;
    // Promise.all keeps the order of its list whatever the order of settling, so each index stands
    // for a fixed call. The size is checked first because a short array would make the indexing
    // meaningless.
    EXPECT_EQ((*report)[0], nlohmann::json::parse(R"({"ok":{"size":3,"name":"a.pdf","window":"main","grants":1}})"));
    EXPECT_EQ((*report)[1], nlohmann::json({{"error", "Command cancel not found"}}));
    EXPECT_EQ((*report)[2], nlohmann::json({{"error", "plugin missing not found"}}));
    EXPECT_EQ((*report)[3], nlohmann::json({{"error", "Command plugin:echo|ungranted not allowed by ACL"}}));
    EXPECT_EQ((*report)[4], nlohmann::json({{"error", "Command ouvrir_document_local not allowed by ACL"}}));
    // The foreign frame inside the granted page is judged by its own address.
    EXPECT_EQ((*report)[5], nlohmann::json({{"error", "Command plugin:echo|bytes not allowed by ACL"}}));
}

// Whether the address lies in a mapping of the bridge's memory file.
bool in_body_mapping(const void* address) {
    gchar* maps = nullptr;
    if (!g_file_get_contents("/proc/self/maps", &maps, nullptr, nullptr)) return false;
    // Each line of the maps file starts with a hexadecimal range such as 7f10-7f20. The end is
    // exclusive, so 7f1f is inside and 7f20 is not. Ranges do not overlap, so at most one line can
    // match.
    const auto at = reinterpret_cast<std::uintptr_t>(address);
    bool found = false;
    gchar** lines = g_strsplit(maps, "\n", -1);
    for (gchar** line = lines; *line != nullptr && !found; ++line) {
        unsigned long begin = 0, end = 0;
        if (std::sscanf(*line, "%lx-%lx", &begin, &end) == 2 && at >= begin && at < end)
            found = std::strstr(*line, "memfd:tovira-bridge-body") != nullptr;
    }
    g_strfreev(lines);
    g_free(maps);
    return found;
}

// The page writes one byte into each 4096-byte step of 64 MiB, 16384 marks in all, and 42 into the
// last byte. The mark is the step number modulo 256, so step 257 holds 1. Lost, shifted or cut
// data shows without comparing every byte.
TEST_F(WebviewBridge, ALargestDocumentArrivesWholeInTheMappedFile) {
    pages["/page.html"] = R"(<!doctype html><script>
        const size = 64 * 1024 * 1024;
        const data = new Uint8Array(size);
        for (let i = 0; i < size; i += 4096) data[i] = (i / 4096) & 255;
        data[size - 1] = 42;
        window.__TOVIRA__.invoke('big', data, {headers: {'x-tovira-nom': 'gros.pdf'}})
          .then(v => window.__TOVIRA__.invoke('report', v), e => window.__TOVIRA__.invoke('report', 'rejected: ' + e));
        </script>)";
    respond = [](const Seen& seen, const Resolver& resolver) {
        if (seen.command != "big") return resolver.resolve(nullptr);
        const platform::Bytes& body = seen.body;
        // The size is tested first; the short circuit keeps the index size - 1 from being used on
        // an empty or short body.
        bool pattern = body.size() == 64u * 1024 * 1024 && body.data()[body.size() - 1] == 42;
        for (std::size_t i = 0; pattern && i + 1 < body.size(); i += 4096)
            pattern = body.data()[i] == static_cast<std::uint8_t>((i / 4096) & 255);
        // The address is looked up while the body is still alive. "mapped" shows that the receiver
        // reads the shared file itself and not a heap copy of it.
        resolver.resolve({{"pattern", pattern}, {"mapped", in_body_mapping(body.data())}});
    };
    open("/page.html");
    // Filling, sending and checking 64 MiB can be slow on a loaded machine, so this wait gets 120
    // seconds and not the usual 30.
    ASSERT_TRUE(wait_for("report", 120));
    EXPECT_EQ(find("report")->json, nlohmann::json({{"pattern", true}, {"mapped", true}}));
}

TEST_F(WebviewBridge, AnswersFromOtherThreadsAndUnansweredCalls) {
    pages["/page.html"] = R"(<!doctype html><script>
        const T = window.__TOVIRA__;
        const settle = p => p.then(v => ({ok: v}), e => ({error: String(e)}));
        Promise.all([settle(T.invoke('worker', null)), settle(T.invoke('worker-reject', null)),
                     settle(T.invoke('dropped', null))])
          .then(r => T.invoke('report', r));
        </script>)";
    std::vector<std::thread> workers;
    respond = [&workers](const Seen& seen, const Resolver& resolver) {
        // The worker takes the resolver by value: the reference passed to respond may be gone by
        // the time the thread runs. The answer therefore has to find its way back to the webview
        // from a foreign thread.
        if (seen.command == "worker")
            workers.emplace_back([resolver] { resolver.resolve("from a worker"); });
        else if (seen.command == "worker-reject")
            workers.emplace_back([resolver] { resolver.reject("refusé ailleurs"); });
        else if (seen.command == "report")
            resolver.resolve(nullptr);
        // "dropped": nobody answers; the resolver goes with this call's last copy.
    };
    open("/page.html");
    // The report is sent only after all three promises have settled, so its arrival already shows
    // that the dropped call did not hang.
    ASSERT_TRUE(wait_for("report"));
    for (auto& worker : workers) worker.join();
    const nlohmann::json& report = find("report")->json;
    ASSERT_EQ(report.size(), 3u);
    EXPECT_EQ(report[0], nlohmann::json({{"ok", "from a worker"}}));
    EXPECT_EQ(report[1], nlohmann::json({{"error", "refusé ailleurs"}}));
    // A command that took the call and dropped it unanswered still settles the promise.
    EXPECT_TRUE(report[2].contains("error")) << report[2];
}

}  // namespace
