// Admission and delivery of calls, with a small authority of the program's shape.
#include <mutex>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "bridge/delivery.h"

namespace {

using namespace platform;
using bridge::IncomingCall;

constexpr char APP[] = "https://app.tovira.example";

std::vector<CommandGrant> main_window_grants() {
    std::vector<CommandGrant> grants;
    // Builds a fresh pattern list for each grant, since each grant owns its own.
    auto window = [] {
        std::vector<GlobPattern> patterns;
        patterns.push_back(GlobPattern::compile("main").value());
        return patterns;
    };
    grants.push_back(CommandGrant{LocalOrigin{}, window(), {}, std::nullopt});
    grants.push_back(CommandGrant{RemoteOrigin{UrlPattern::compile_origin(APP).value()}, window(), {}, std::nullopt});
    grants.push_back(CommandGrant{RemoteOrigin{UrlPattern::compile_origin(std::string(APP) + "/*").value()}, window(),
                                  {}, std::nullopt});
    return grants;
}

class Notifications : public Plugin {
public:
    std::string_view name() const override { return "notification"; }
    // Receives the command without its prefix: "plugin:notification|notify" arrives as "notify".
    // Returning false means the plugin does not serve it, and the caller is then told "Command
    // cancel not found", again with the short name.
    bool handle_command(const std::string& command, Invocation& invocation) override {
        if (command == "notify") {
            Invocation taken = std::move(invocation);
            // Puts the grant count and window label in the answer, so the test can see what
            // routing attached to the invocation.
            taken.resolver.resolve("notify:" + std::to_string(taken.grants.size()) + ":" + taken.window_label);
            return true;
        }
        if (command == "is_permission_granted") {
            // Answers, then wrongly says it does not serve the command: the answer stands.
            invocation.resolver.resolve(true);
            return false;
        }
        return false;
    }
};

// Stands in for the program's own commands, those without a plugin prefix. The answer reports how
// many grants came along and whether the body was raw bytes or JSON.
bool dispatch(Invocation& invocation) {
    if (invocation.command == "ouvrir_document_local") {
        Invocation taken = std::move(invocation);
        const bool raw = taken.request.is_raw();
        taken.resolver.resolve("dispatched:" + std::to_string(taken.grants.size()) + (raw ? ":raw" : ":json"));
        return true;
    }
    if (invocation.command == "moved_then_declined") {
        // Takes the invocation and destroys it unanswered before declining. The page must still
        // get "Command moved_then_declined not found", so the name and the resolver have to be
        // kept apart from the object handed over.
        Invocation taken = std::move(invocation);
        return false;
    }
    return false;
}

class Routing : public ::testing::Test {
protected:
    void SetUp() override {
        // Grants are keyed by the full command name. The absent plugin is granted on purpose: its
        // call passes admission and fails later, at the plugin lookup. "plugin:opener|open_path"
        // has no entry and is refused before that.
        for (const char* key : {"plugin:notification|notify", "plugin:notification|cancel",
                                "plugin:notification|is_permission_granted", "plugin:absent|anything"})
            authority_.grants.emplace(key, main_window_grants());
    }

    // A request as the reader of a received call gives it, counted in reads_.
    bridge::RequestReader reader(bool raw) {
        // The lambda keeps a pointer to the fixture and counts when it is run, not when it is
        // made, so reads_ shows whether routing asked for the request.
        return [this, raw]() -> Result<CommandRequest> {
            ++reads_;
            CommandRequest request;
            if (raw) request.body = Bytes::copy_of(std::vector<std::uint8_t>{1, 2, 3});
            else request.body = nlohmann::json(nullptr);
            return request;
        };
    }

    // The page's answer: "ok:<JSON>" or "error:<text>", or "" when none came.
    std::string call(const std::string& address, const std::string& window, const std::string& command,
                     bool raw = false) {
        return call_with(address, window, command, reader(raw));
    }

    std::string call_with(const std::string& address, const std::string& window, const std::string& command,
                          bridge::RequestReader read_request) {
        std::string answer;
        // Writes to a local by reference, so the answer has to arrive before route_call returns;
        // an empty string would mean that none came.
        Resolver resolver([&answer](Result<nlohmann::json> result) {
            answer = result ? "ok:" + result->dump() : "error:" + result.error().message;
        });
        // The route borrows the fixture's authority and mutex. Its predicate makes the scheme
        // "tovira" local and every other scheme remote, and its lookup knows a single plugin.
        const bridge::Route route{
            authority_,
            mutex_,
            [](const url::Url& url) { return url.scheme == "tovira"; },
            [this](std::string_view name) -> Plugin* { return name == plugin_.name() ? &plugin_ : nullptr; },
            dispatch,
            nullptr,
        };
        IncomingCall incoming;
        incoming.command = command;
        incoming.frame_address = address;
        incoming.main_frame = true;
        incoming.read_request = std::move(read_request);
        bridge::route_call(route, window, "main", std::move(incoming), resolver);
        return answer;
    }

    CommandAuthority authority_;
    std::mutex mutex_;
    Notifications plugin_;
    // Total requests read during one test; each test gets a new fixture, so it starts at zero.
    int reads_ = 0;
};

TEST_F(Routing, AnswersOfTheProgramsCalls) {
    const std::string app_page = std::string(APP) + "/boite?x=1#y";
    const std::string local_page = "tovira://localhost/index.html";
    struct Case {
        std::string address, window, command, answer;
    };
    // A plugin command needs a grant that matches both origin and window, even from a local page:
    // window "other" is refused. Program commands have no grants here, and a local page may call
    // them from either window, with zero grants attached, while a remote page may not. A different
    // scheme, a subdomain, an empty address and one that does not parse all fail to match.
    const Case cases[] = {
        {app_page, "main", "plugin:notification|notify", R"(ok:"notify:2:main")"},
        {local_page, "main", "plugin:notification|notify", R"(ok:"notify:1:main")"},
        {app_page, "main", "plugin:notification|cancel", "error:Command cancel not found"},
        {app_page, "main", "plugin:notification|is_permission_granted", "ok:true"},
        {app_page, "main", "plugin:absent|anything", "error:plugin absent not found"},
        {app_page, "main", "plugin:opener|open_path", "error:Command plugin:opener|open_path not allowed by ACL"},
        {app_page, "other", "plugin:notification|notify",
         "error:Command plugin:notification|notify not allowed by ACL"},
        {local_page, "other", "plugin:notification|notify",
         "error:Command plugin:notification|notify not allowed by ACL"},
        {"http://app.tovira.example/", "main", "plugin:notification|notify",
         "error:Command plugin:notification|notify not allowed by ACL"},
        {"https://sub.app.tovira.example/", "main", "plugin:notification|notify",
         "error:Command plugin:notification|notify not allowed by ACL"},
        {app_page, "main", "ouvrir_document_local", "error:Command ouvrir_document_local not allowed by ACL"},
        {local_page, "other", "ouvrir_document_local", R"(ok:"dispatched:0:json")"},
        {local_page, "main", "inconnue", "error:Command inconnue not found"},
        {local_page, "main", "moved_then_declined", "error:Command moved_then_declined not found"},
        {"", "main", "ouvrir_document_local", "error:Command ouvrir_document_local not allowed by ACL"},
        {"not an address", "main", "plugin:notification|notify",
         "error:Command plugin:notification|notify not allowed by ACL"},
    };
    for (const Case& c : cases) {
        // reads_ keeps growing over the loop, so each case is measured as a difference. A command
        // that is admitted but not found still counts one read, since reading comes before
        // delivery.
        const int reads = reads_;
        EXPECT_EQ(call(c.address, c.window, c.command), c.answer) << c.address << " " << c.window << " " << c.command;
        // The request is read once for an admitted call, never for a refused one.
        const bool refused = c.answer.ends_with("not allowed by ACL");
        EXPECT_EQ(reads_ - reads, refused ? 0 : 1) << c.address << " " << c.window << " " << c.command;
    }
}

TEST_F(Routing, AnUnreadableRequestIsTheAnswerOnlyOnceAdmitted) {
    // Counts the attempt, then fails, so the test can tell a refused call from an admitted one
    // whose body is bad.
    auto unreadable = [this]() -> Result<CommandRequest> {
        ++reads_;
        return Error{"the call's JSON body cannot be read"};
    };
    struct Case {
        std::string address, command, answer;
    };
    // The first two calls are admitted and report the reading error. The last two are refused, and
    // the refusal hides that the body was unreadable.
    const Case cases[] = {
        {std::string(APP) + "/", "plugin:notification|notify", "error:the call's JSON body cannot be read"},
        {"tovira://localhost/", "ouvrir_document_local", "error:the call's JSON body cannot be read"},
        {std::string(APP) + "/", "ouvrir_document_local", "error:Command ouvrir_document_local not allowed by ACL"},
        {"https://chat.tovira.example/", "plugin:notification|notify",
         "error:Command plugin:notification|notify not allowed by ACL"},
    };
    for (const Case& c : cases) EXPECT_EQ(call_with(c.address, "main", c.command, unreadable), c.answer) << c.address;
    // One read for each of the two admitted calls, none for the refused ones.
    EXPECT_EQ(reads_, 2);
    // A call that came without a way to read its request is answered, not dropped.
    EXPECT_EQ(call_with("tovira://localhost/", "main", "ouvrir_document_local", nullptr),
              "error:bridge call without its request");
}

TEST_F(Routing, RawBodyReachesTheDispatcherAndNothingRunsWhenRefused) {
    // The suffix ":raw" shows that the byte body got through as bytes; the zero is the number of
    // grants on a local program command.
    EXPECT_EQ(call("tovira://localhost/", "main", "ouvrir_document_local", true), R"(ok:"dispatched:0:raw")");
    // A dispatcher would have answered "dispatched"; the refusal is the only answer.
    EXPECT_EQ(call(std::string(APP) + "/", "main", "ouvrir_document_local", true),
              "error:Command ouvrir_document_local not allowed by ACL");
}

// Calls deliver directly, with no admission step in front, so even commands without a grant get as
// far as the lookup. Each invocation must be answered exactly once and in order, as the final
// comparison of the whole list requires.
TEST(Delivery, WithoutDispatcherOrPluginsEverythingIsNotFound) {
    std::vector<std::string> answers;
    auto invocation = [&answers](std::string command) {
        Invocation inv;
        inv.command = std::move(command);
        inv.resolver = Resolver([&answers](Result<nlohmann::json> r) { answers.push_back(r.error().message); });
        return inv;
    };
    bridge::deliver(nullptr, nullptr, invocation("plugin:opener|open_url"));
    bridge::deliver(nullptr, nullptr, invocation("ouvrir_document_local"));
    // Both names are empty here. The prefix still makes it a plugin call, so the message has
    // nothing between its two spaces.
    bridge::deliver(nullptr, nullptr, invocation("plugin:|"));
    EXPECT_EQ(answers, (std::vector<std::string>{"plugin opener not found", "Command ouvrir_document_local not found",
                                                 "plugin  not found"}));
}

}  // namespace
