// The notification plugin: the Notify call's values, the answers pages get, and one
// real call on a private session bus to a stand-in notification service.
#include <chrono>
#include <future>
#include <map>
#include <thread>

#include <gio/gio.h>
#include <gtest/gtest.h>

#include "core/core.h"
#include "platform/plugins/notification.h"

namespace {

using nlohmann::json;
using platform::Result;
using platform::notification::NotifyArgs;
using platform::notification::notify_args;

// Fields not set here keep the defaults of NotifyArgs. Comparing against this value would
// therefore miss a changed default, which is why the table test also checks replaces_id, actions
// and expire_timeout against literals.
NotifyArgs expected_args(std::string icon, std::string summary, std::string body, std::optional<std::string> sound) {
    NotifyArgs args;
    args.app_name = "tovira";
    args.app_icon = std::move(icon);
    args.summary = std::move(summary);
    args.body = std::move(body);
    args.sound = std::move(sound);
    return args;
}

// The count is of copies, not bytes: repeated("€", 1365) is 4095 bytes long.
std::string repeated(std::string_view text, std::size_t count) {
    std::string result;
    for (std::size_t i = 0; i < count; ++i) result += text;
    return result;
}

// A missing, empty or wrongly typed title falls back to the product name and such an icon to the
// executable name, while the body becomes empty and the sound is left out. Options that are not an
// object at all, such as null or an array, are read like an empty object.
TEST(NotifyArguments, ComeFromTheOptionsWithTheProgramsDefaults) {
    struct Case {
        json options;
        NotifyArgs expected;
    };
    // The long rows sit on both sides of a 4096-byte limit. 1365 "€" take 4095 bytes and one more
    // would need 4098; "a" plus 2047 "é" is also 4095 and the next would reach 4097. The last row
    // has exactly 4096 bytes in each text and must come through whole.
    const std::vector<Case> cases = {
        {json{{"title", "Nouveau message"}, {"body", "Bonjour"}, {"icon", "mail-unread"}, {"sound", "message-new-instant"}},
         expected_args("mail-unread", "Nouveau message", "Bonjour", "message-new-instant")},
        {json{{"title", "Titre"}}, expected_args("tovira", "Titre", "", std::nullopt)},
        {json::object(), expected_args("tovira", "Tovira", "", std::nullopt)},
        {json{{"title", ""}, {"icon", ""}, {"sound", ""}}, expected_args("tovira", "Tovira", "", std::nullopt)},
        {json{{"title", 3}, {"body", nullptr}, {"icon", json::array()}, {"sound", true}},
         expected_args("tovira", "Tovira", "", std::nullopt)},
        {json(nullptr), expected_args("tovira", "Tovira", "", std::nullopt)},
        {json::array({"Titre"}), expected_args("tovira", "Tovira", "", std::nullopt)},
        // The summary and the body are cut after their last whole character within
        // LONGEST_TEXT bytes (each "€" is 3 bytes, each "é" 2); the icon is not.
        {json{{"title", repeated("€", 2000)}, {"body", "a" + repeated("é", 3000)}, {"icon", repeated("i", 5000)}},
         expected_args(repeated("i", 5000), repeated("€", 1365), "a" + repeated("é", 2047), std::nullopt)},
        {json{{"title", repeated("t", 4096)}, {"body", repeated("é", 2048)}},
         expected_args("tovira", repeated("t", 4096), repeated("é", 2048), std::nullopt)},
    };
    for (const Case& c : cases) {
        NotifyArgs args = notify_args(c.options, "tovira", "Tovira");
        EXPECT_EQ(args, c.expected) << c.options.dump();
        EXPECT_EQ(args.replaces_id, 0u);
        EXPECT_TRUE(args.actions.empty());
        EXPECT_EQ(args.expire_timeout, -1);
    }
}

// The limit counts bytes, yet a cut may not fall inside a UTF-8 sequence, so the result can be
// shorter than the limit. In "aé" with limit 2 the "é" takes bytes 2 and 3, and only "a" is left.
TEST(NotifyArguments, TextIsCutAfterItsLastWholeCharacter) {
    struct Case {
        std::string text;
        std::size_t longest;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"", 0, ""},
        {"abc", 3, "abc"},
        {"abcd", 3, "abc"},
        {"aé", 2, "a"},           // two bytes
        {"aé", 3, "aé"},
        {"€€", 5, "€"},           // three bytes
        {"€€", 6, "€€"},
        {"a\U0001F600", 4, "a"},  // four bytes
        {"a\U0001F600b", 5, "a\U0001F600"},
        {"\U0001F600", 0, ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(platform::notification::cut_text(c.text, c.longest), c.expected) << c.text << " " << c.longest;
}

// Only "&", "<" and ">" are replaced; quotes stay. An "&" made by the escaping must not be escaped
// again: "<a" becomes "&lt;a", not "&amp;lt;a". The summary is left as it is for both kinds of
// server.
TEST(NotifyArguments, ABodyIsEscapedOnlyForAServerThatReadsMarkup) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", ""},
        {"Bonjour, Léa", "Bonjour, Léa"},
        {R"(<a href="https://evil.example/">clic</a>)", R"(&lt;a href="https://evil.example/"&gt;clic&lt;/a&gt;)"},
        {"a & b", "a &amp; b"},
        {"&amp; &lt;", "&amp;amp; &amp;lt;"},  // text that looks escaped is text
        {"'\"", "'\""},
    };
    for (const auto& [body, escaped] : cases) {
        NotifyArgs args = expected_args("tovira", "<b>Titre</b>", body, std::nullopt);
        NotifyArgs marked = platform::notification::for_server(args, true);
        EXPECT_EQ(marked.body, escaped);
        EXPECT_EQ(marked.summary, "<b>Titre</b>");
        EXPECT_EQ(platform::notification::for_server(args, false), args) << body;
    }
}

// This ties the test to the name of its own binary: renaming the test target breaks it, and also
// the bus test that expects the same name as app name and default icon.
TEST(NotifyArguments, TheExecutablesFileNameIsOurs) {
    EXPECT_EQ(platform::notification::executable_name(), "unit_notification");
}

// A shell without a display, with the plugin set up on it.
class NotificationPlugin : public ::testing::Test {
protected:
    // Builds a fresh state and plugin each time, so a test may call it again to replace both. The
    // state is filled in before initialize receives its handle.
    void SetUp() override {
        state_ = std::make_shared<platform::ShellState>();
        state_->core = std::make_unique<platform::ShellState::Core>();
        // Becomes the summary of a notification without a title, as the bus test sees in its
        // second call.
        state_->context.settings.product_name = "Tovira";
        plugin_ = platform::notification::init();
        ASSERT_EQ(plugin_->name(), "notification");
        ASSERT_TRUE(plugin_->initialize(platform::ShellHandle(state_)).ok());
    }

    // One command sent to the plugin: whether it was taken, and the channel its answer comes back
    // through.
    struct Call {
        bool served = false;
        // Shared with the lambda inside the resolver, so the promise outlives a Call that a test
        // throws away while the plugin may still answer. It must stay declared before the future,
        // whose initializer uses it.
        std::shared_ptr<std::promise<Result<json>>> promise = std::make_shared<std::promise<Result<json>>>();
        std::future<Result<json>> answer = promise->get_future();
        // Held as the bridge holds it, so that a declined call stays unanswered here.
        platform::Resolver held;
        // The answer given by the time handle_command returned.
        std::string at_once() {
            // A zero wait only looks and never blocks, so an answer that comes later does not
            // count. get() empties the future, so call this once per Call. The value is dumped as
            // JSON, which is why a string answer shows its quotes and an empty one reads "null".
            if (answer.wait_for(std::chrono::seconds(0)) != std::future_status::ready) return "(none yet)";
            Result<json> result = answer.get();
            return result.ok() ? result.value().dump() : "error: " + result.error().message;
        }
    };

    // Runs a command the way a page would send it: the invocation carries the prefixed name, while
    // handle_command is given the bare one.
    Call call(const std::string& command, json body) {
        Call made;
        platform::Invocation invocation;
        invocation.command = "plugin:notification|" + command;
        invocation.request.body = std::move(body);
        // Answering twice would not pass unnoticed: set_value throws std::future_error the second
        // time.
        invocation.resolver =
            platform::Resolver([promise = made.promise](Result<json> result) { promise->set_value(std::move(result)); });
        invocation.shell_state = state_;
        // Copied before the invocation is handed over, so a resolver stays alive here whatever the
        // plugin does with its own.
        made.held = invocation.resolver;
        made.served = plugin_->handle_command(command, invocation);
        return made;
    }

    std::shared_ptr<platform::ShellState> state_;
    std::unique_ptr<platform::Plugin> plugin_;
};

TEST_F(NotificationPlugin, ServesThePermissionQuestionsAtOnce) {
    Call asked = call("request_permission", json::object());
    EXPECT_TRUE(asked.served);
    EXPECT_EQ(asked.at_once(), "\"granted\"");
    Call granted = call("is_permission_granted", json::object());
    EXPECT_TRUE(granted.served);
    EXPECT_EQ(granted.at_once(), "true");
}

// Besides the thirteen commands the list has "Notify", which differs from the served command only
// in case, and an empty name; both must be declined too.
TEST_F(NotificationPlugin, DeclinesTheThirteenOtherCommandsWithoutAnswering) {
    for (const char* name : {"batch", "cancel", "check_permissions", "create_channel", "delete_channel", "get_active",
                             "get_pending", "list_channels", "permission_state", "register_action_types",
                             "register_listener", "remove_active", "show", "Notify", ""}) {
        Call made = call(name, json::object());
        EXPECT_FALSE(made.served) << name;
        EXPECT_EQ(made.at_once(), "(none yet)") << name;
    }
}

// ---- On a private session bus -------------------------------------------------------

const char* const NOTIFICATIONS_XML = R"(
<node>
  <interface name="org.freedesktop.Notifications">
    <method name="Notify">
      <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
      <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
      <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/><arg type="u" direction="out"/>
    </method>
    <method name="GetCapabilities"><arg type="as" direction="out"/></method>
  </interface>
</node>)";

// What the stand-in service received, hints shown in GVariant text form.
struct Received {
    std::string app_name;
    std::uint32_t replaces_id = 0;
    std::string app_icon, summary, body;
    std::vector<std::string> actions;
    // Being sorted by key, the map compares the same whatever order the hints came in. A string
    // value keeps the single quotes of the text form.
    std::map<std::string, std::string> hints;
    std::int32_t expire_timeout = 0;
};

// Owns org.freedesktop.Notifications on the bus and records each Notify call; with
// answer_notify false it never answers one. Its calls are dispatched on its own main
// context, which wait_for() runs.
class FakeNotifications {
public:
    // Failures do not throw: they leave ready() false and the message in problem(), so tests
    // assert on ready() first.
    explicit FakeNotifications(const char* address, std::vector<std::string> capabilities = {"body"},
                               bool answer_notify = true)
        : context_(g_main_context_new()), capabilities_(std::move(capabilities)), answer_notify_(answer_notify) {
        // GDBus delivers calls on a registered object to the context that is thread-default at
        // registration. Pushing context_ here makes on_call run only while that context is
        // iterated, so received_ needs no lock.
        g_main_context_push_thread_default(context_);
        GError* error = nullptr;
        // A connection of its own, not the shared session one, so the service is a separate peer
        // on the bus from the plugin it tests.
        connection_ = g_dbus_connection_new_for_address_sync(
            address,
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, &error);
        if (connection_ != nullptr) {
            node_ = g_dbus_node_info_new_for_xml(NOTIFICATIONS_XML, &error);
            static const GDBusInterfaceVTable vtable = {&FakeNotifications::on_call, nullptr, nullptr, {}};
            // The object is registered before the name is requested, so a caller that finds the
            // name owned also finds the object behind it.
            registration_ = g_dbus_connection_register_object(connection_, "/org/freedesktop/Notifications",
                                                              node_->interfaces[0], &vtable, this, nullptr, &error);
            GVariant* reply = g_dbus_connection_call_sync(
                connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
                g_variant_new("(su)", "org.freedesktop.Notifications", 4u), G_VARIANT_TYPE("(u)"),
                G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
            if (reply != nullptr) {
                std::uint32_t code = 0;
                g_variant_get(reply, "(u)", &code);
                // Any reply code other than 1 leaves ready() false even though no error is set.
                owned_ = code == 1;
                g_variant_unref(reply);
            }
        }
        if (error != nullptr) {
            // The text is copied before the error that owns it is freed.
            problem_ = error->message;
            g_error_free(error);
        }
        // Reached on failure as well, so the push above is matched and code that runs later on
        // this thread gets its usual context back.
        g_main_context_pop_thread_default(context_);
    }
    ~FakeNotifications() {
        // Returning a value also consumes the invocation, so this both releases the kept ones and
        // ends the waits of their callers. It has to come before the connection is closed.
        for (GDBusMethodInvocation* invocation : unanswered_)
            g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", 0u));
        if (registration_ != 0) g_dbus_connection_unregister_object(connection_, registration_);
        if (connection_ != nullptr) {
            // Closing also gives up the bus name, so that the next service made in this process
            // can own it.
            g_dbus_connection_close_sync(connection_, nullptr, nullptr);
            g_object_unref(connection_);
        }
        if (node_ != nullptr) g_dbus_node_info_unref(node_);
        // Dispatches what is still queued on the context without blocking, so leftover sources are
        // handled while this object exists.
        while (g_main_context_iteration(context_, FALSE)) {
        }
        g_main_context_unref(context_);
    }
    // The registration holds a raw pointer to this object, and the GLib pointers are released once
    // in the destructor; a copy would break both.
    FakeNotifications(const FakeNotifications&) = delete;
    FakeNotifications& operator=(const FakeNotifications&) = delete;

    bool ready() const { return owned_; }
    const std::string& problem() const { return problem_; }

    // The calls received once there are at least `count`, or what came within the wait.
    const std::vector<Received>& wait_for(std::size_t count,
                                          std::chrono::milliseconds longest = std::chrono::seconds(10)) {
        const auto deadline = std::chrono::steady_clock::now() + longest;
        while (received_.size() < count && std::chrono::steady_clock::now() < deadline) {
            // The iteration does not block, so the deadline is checked again at least about every
            // 5 ms when nothing arrives. Sleeping only when nothing was dispatched lets a burst of
            // calls through without delay.
            if (!g_main_context_iteration(context_, FALSE)) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        // A reference to the live list: later waits add to it, and an element reference taken
        // earlier may dangle once it grows.
        return received_;
    }

private:
    // Each invocation must either be answered here, which consumes it, or be kept in unanswered_
    // for the destructor.
    static void on_call(GDBusConnection*, const char*, const char*, const char*, const char* method,
                        GVariant* parameters, GDBusMethodInvocation* invocation, gpointer self_pointer) {
        auto* self = static_cast<FakeNotifications*>(self_pointer);
        if (std::string_view(method) == "GetCapabilities") {
            GVariantBuilder list;
            g_variant_builder_init(&list, G_VARIANT_TYPE("as"));
            for (const std::string& capability : self->capabilities_)
                g_variant_builder_add(&list, "s", capability.c_str());
            // g_variant_new takes over the builder's contents, so the builder needs no clearing.
            g_dbus_method_invocation_return_value(invocation, g_variant_new("(as)", &list));
            return;
        }
        if (std::string_view(method) == "Notify") {
            Received got;
            const char *app_name, *icon, *summary, *body;
            GVariantIter* actions;
            GVariantIter* hints;
            // The "&s" strings point into parameters and are copied below; the two iterators are
            // new and must be freed. The numbers are written straight into got, whose fields have
            // the matching 32-bit types.
            g_variant_get(parameters, "(&su&s&s&sasa{sv}i)", &app_name, &got.replaces_id, &icon, &summary, &body,
                          &actions, &hints, &got.expire_timeout);
            got.app_name = app_name;
            got.app_icon = icon;
            got.summary = summary;
            got.body = body;
            const char* action;
            while (g_variant_iter_next(actions, "&s", &action)) got.actions.emplace_back(action);
            const char* key;
            GVariant* value;
            // Each round hands out a new reference to value, hence the unref at its end, while key
            // is only borrowed.
            while (g_variant_iter_next(hints, "{&sv}", &key, &value)) {
                char* shown = g_variant_print(value, TRUE);
                got.hints.emplace(key, shown);
                g_free(shown);
                g_variant_unref(value);
            }
            g_variant_iter_free(actions);
            g_variant_iter_free(hints);
            // Recorded before deciding on an answer, so wait_for also counts calls that are left
            // waiting.
            self->received_.push_back(std::move(got));
            if (!self->answer_notify_) {
                self->unanswered_.push_back(invocation);
                return;
            }
        }
        // No test looks at this id; the reply only has to have the declared type.
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", 7u));
    }

    GMainContext* context_;
    std::vector<std::string> capabilities_;
    bool answer_notify_;
    // Notify calls held back when answer_notify_ is false, owned here until the destructor answers
    // them.
    std::vector<GDBusMethodInvocation*> unanswered_;
    GDBusConnection* connection_ = nullptr;
    GDBusNodeInfo* node_ = nullptr;
    unsigned registration_ = 0;
    bool owned_ = false;
    std::string problem_;
    std::vector<Received> received_;
};

// Runs the same fixture with one private bus shared by the whole suite; each test makes its own
// service on it, or starts without one.
class OnAPrivateBus : public NotificationPlugin {
protected:
    // The bus is set up before anything in this process asks for the session bus.
    static void SetUpTestSuite() {
        bus_ = g_test_dbus_new(G_TEST_DBUS_NONE);
        // Also points the session bus address in this process's environment at the new bus, which
        // is how a session bus lookup ends up there.
        g_test_dbus_up(bus_);
    }
    static void TearDownTestSuite() {
        g_test_dbus_down(bus_);
        g_object_unref(bus_);
        bus_ = nullptr;
    }
    static const char* address() { return g_test_dbus_get_bus_address(bus_); }

    static GTestDBus* bus_;
};
GTestDBus* OnAPrivateBus::bus_ = nullptr;

TEST_F(OnAPrivateBus, NotifyAnswersAtOnceAndSendsOneCallWithThePagesValues) {
    FakeNotifications service(address());
    ASSERT_TRUE(service.ready()) << service.problem();

    Call full = call("notify", json{{"options", {{"title", "Nouveau message"}, {"body", "Bonjour, Léa"},
                                                 {"icon", "mail-unread"}, {"sound", "message-new-instant"}}}});
    EXPECT_TRUE(full.served);
    EXPECT_EQ(full.at_once(), "null");
    // Waiting for the first call before making the second settles which entry of the list belongs
    // to which.
    ASSERT_EQ(service.wait_for(1).size(), 1u);

    Call bare = call("notify", json{{"options", json::object()}});
    EXPECT_EQ(bare.at_once(), "null");
    const std::vector<Received>& calls = service.wait_for(2);
    ASSERT_EQ(calls.size(), 2u);

    // Taken only after both calls are in, since a growing list could move its elements.
    const Received& first = calls[0];
    EXPECT_EQ(first.app_name, "unit_notification");
    EXPECT_EQ(first.replaces_id, 0u);
    EXPECT_EQ(first.app_icon, "mail-unread");
    EXPECT_EQ(first.summary, "Nouveau message");
    EXPECT_EQ(first.body, "Bonjour, Léa");
    EXPECT_TRUE(first.actions.empty());
    EXPECT_EQ(first.hints, (std::map<std::string, std::string>{{"sound-name", "'message-new-instant'"}}));
    EXPECT_EQ(first.expire_timeout, -1);

    const Received& second = calls[1];
    EXPECT_EQ(second.app_name, "unit_notification");
    EXPECT_EQ(second.app_icon, "unit_notification");
    EXPECT_EQ(second.summary, "Tovira");
    EXPECT_EQ(second.body, "");
    EXPECT_TRUE(second.actions.empty());
    EXPECT_TRUE(second.hints.empty());
    EXPECT_EQ(second.expire_timeout, -1);

    // One call per notification, no more: nothing else comes in a while.
    EXPECT_EQ(service.wait_for(3, std::chrono::milliseconds(300)).size(), 2u);
}

// The same body goes to two servers that differ in their capabilities. Only "body-markup" may
// switch the escaping on.
TEST_F(OnAPrivateBus, ABodyIsEscapedForAServerThatReadsMarkupAndOnlyThen) {
    const std::string body = "<i>Léa</i> & co";
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
        {{"body"}, body},
        {{"body", "body-markup", "actions"}, "&lt;i&gt;Léa&lt;/i&gt; &amp; co"},
    };
    for (const auto& [capabilities, expected] : cases) {
        // A plugin of its own for each server, so that each asks its own connection.
        SetUp();
        // Lives for one round: its destructor gives the name back before the next round asks for
        // it.
        FakeNotifications service(address(), capabilities);
        ASSERT_TRUE(service.ready()) << service.problem();
        call("notify", json{{"options", {{"title", "<b>Titre</b>"}, {"body", body}}}});
        const std::vector<Received>& calls = service.wait_for(1);
        ASSERT_EQ(calls.size(), 1u);
        EXPECT_EQ(calls[0].body, expected);
        EXPECT_EQ(calls[0].summary, "<b>Titre</b>");
        // Drops the plugin while its server is still there, since the service is destroyed only at
        // the end of the round.
        plugin_.reset();
    }
}

TEST_F(OnAPrivateBus, AServerThatNeverAnswersHoldsUpNoLaterCall) {
    // GetCapabilities is still answered; only Notify is left hanging. A plugin that waited for one
    // reply before sending the next would get no further than the first message.
    FakeNotifications service(address(), {"body"}, false);
    ASSERT_TRUE(service.ready()) << service.problem();
    for (int i = 0; i < 8; ++i) {
        Call made = call("notify", json{{"options", {{"title", "Message " + std::to_string(i)}}}});
        EXPECT_EQ(made.at_once(), "null");
    }
    // All of them are sent while none is answered.
    const std::vector<Received>& calls = service.wait_for(8);
    ASSERT_EQ(calls.size(), 8u);
    // The calls must also arrive in the order they were made.
    for (int i = 0; i < 8; ++i) EXPECT_EQ(calls[static_cast<std::size_t>(i)].summary, "Message " + std::to_string(i));
    // The plugin goes while its calls still wait for their answers.
    plugin_.reset();
}

// A failed first attempt must not settle anything for good: the second call has to find the new
// server and learn its capabilities, which the escaped body shows.
TEST_F(OnAPrivateBus, WithoutAServiceTheCallIsDroppedAndALaterOneStillGoes) {
    // The page gets its answer at once, with no server to send to.
    Call lost = call("notify", json{{"options", {{"title", "perdue"}}}});
    EXPECT_EQ(lost.at_once(), "null");
    // Once a server is there, the next notification reaches it, escaped as it asks.
    FakeNotifications service(address(), {"body-markup"});
    ASSERT_TRUE(service.ready()) << service.problem();
    call("notify", json{{"options", {{"title", "reçue"}, {"body", "a<b"}}}});
    // The first one may still have been on its way when the server came.
    const std::vector<Received>& calls = service.wait_for(1);
    ASSERT_FALSE(calls.empty());
    // If the first notification did get through, the wanted one is the second. calls refers to the
    // live list, so this wait extends it and back() is then the later call.
    if (calls.front().summary == "perdue") service.wait_for(2);
    EXPECT_EQ(calls.back().summary, "reçue");
    EXPECT_EQ(calls.back().body, "a&lt;b");
    // One entry or two, depending on that race; a third would mean something was sent twice.
    EXPECT_LE(calls.size(), 2u);
}

}  // namespace
