// The plugin's commands, called as the bridge calls them, on a shell without a display.
#include <chrono>
#include <future>

#include <gtest/gtest.h>

#include "core/core.h"
#include "platform/plugins/opener.h"
#include "recorder.h"

namespace {

using platform::Result;
using nlohmann::json;

// Builds the map form {"url": pattern}, the same shape as the scope entries for which the opener
// reads patterns.
platform::ScopeValue url_entry(std::string pattern) {
    platform::ScopeValue::Map map;
    map.emplace("url", platform::ScopeValue::text(std::move(pattern)));
    return platform::ScopeValue{std::move(map)};
}

// A shell whose authority holds the open-URL scope under id 1, with the opener set up.
class OpenerCommands : public ::testing::Test {
protected:
    // The lists and the empty cache store are both filed under id 1, the id that scoped_ carries,
    // so a grant leads to its patterns and to the place where their derived form is kept. The
    // plugin is initialized last, on a shell that already holds its authority.
    void SetUp() override {
        state_ = std::make_shared<platform::ShellState>();
        state_->core = std::make_unique<platform::ShellState::Core>();
        platform::ScopeLists lists;
        lists.allow = {url_entry("https://**"), url_entry("mailto:**")};
        state_->context.authority.command_scope.emplace(1, std::move(lists));
        state_->context.authority.scope_cache.emplace(1, std::make_unique<platform::TypeStore>());
        plugin_ = platform::opener::init();
        ASSERT_EQ(plugin_->name(), "opener");
        ASSERT_TRUE(plugin_->initialize(platform::ShellHandle(state_)).ok());
    }

    // Keeps two results apart: whether the plugin recognised the command, and what it answered
    // through the resolver. A rejected address is still served.
    struct Call {
        bool served = false;
        std::future<Result<json>> answer;
    };

    Call call(const std::string& command, json body, const std::vector<const platform::CommandGrant*>& grants) {
        // The resolver's lambda shares ownership of the promise, so an answer that arrives after
        // call() has returned still has somewhere to go. A second answer would make set_value
        // throw.
        auto promise = std::make_shared<std::promise<Result<json>>>();
        Call made;
        made.answer = promise->get_future();
        platform::Invocation invocation;
        // The invocation carries the full name with its prefix, while handle_command is given the
        // bare name.
        invocation.command = "plugin:opener|" + command;
        invocation.request.body = std::move(body);
        invocation.window_label = "main";
        invocation.webview_label = "main";
        invocation.resolver = platform::Resolver([promise](Result<json> result) { promise->set_value(std::move(result)); });
        invocation.grants = grants;
        invocation.shell_state = state_;
        made.served = plugin_->handle_command(command, invocation);
        return made;
    }

    // The answer's text: "null" or the JSON of the value, "error: <text>" for a rejection.
    static std::string outcome(Call& made) {
        // The time limit turns a lost answer into a readable mismatch instead of a hanging test.
        // get() empties the future, so outcome() can be used once per Call.
        if (made.answer.wait_for(std::chrono::seconds(10)) != std::future_status::ready) return "(no answer)";
        Result<json> result = made.answer.get();
        return result.ok() ? result.value().dump() : "error: " + result.error().message;
    }

    // Calls receive pointers to these grants, so they live in the fixture and last as long as the
    // test. They differ in the last member alone: scope id 1, or no scope.
    platform::CommandGrant scoped_{platform::LocalOrigin{}, {}, {}, 1};
    platform::CommandGrant unscoped_{platform::LocalOrigin{}, {}, {}, std::nullopt};
    std::shared_ptr<platform::ShellState> state_;
    std::unique_ptr<platform::Plugin> plugin_;
};

TEST_F(OpenerCommands, TheStateIsManagedForTheProgram) {
    // Initializing the plugin in SetUp is what puts the Opener into the shell's state; here it is
    // fetched back by its type.
    auto opener = platform::ShellHandle(state_).state<platform::opener::Opener>();
    ASSERT_NE(opener, nullptr);
    EXPECT_FALSE(opener->wsl());  // the test machine is no WSL
}

TEST_F(OpenerCommands, AnAllowedAddressIsOpenedByTheFirstLauncherAndAnsweredNull) {
    opener_test::RecorderFolder folder;
    folder.add_recorder("xdg-open");
    folder.use_first();
    // The launcher must get the parsed address, not the page's text: scheme and host in lower
    // case, the blank as %20.
    Call made = call("open_url", json{{"url", "HTTPS://Example.org/a b?q=1"}}, {&scoped_});
    EXPECT_TRUE(made.served);
    EXPECT_EQ(outcome(made), "null");
    auto lines = folder.wait_for("xdg-open");
    ASSERT_TRUE(lines);
    EXPECT_EQ(opener_test::arguments(*lines), std::vector<std::string>{"https://example.org/a%20b?q=1"});
    // Checking the address has left the derived patterns in the store of id 1, where later calls
    // find them.
    EXPECT_FALSE(state_->context.authority.scope_cache.at(1)->empty());

    // Sent after the first log has been read, because the same recorder overwrites xdg-open.log
    // when it runs again.
    Call mail = call("open_url", json{{"url", "mailto:a@b.example"}}, {&scoped_});
    EXPECT_EQ(outcome(mail), "null");
}

TEST_F(OpenerCommands, ThePageCannotChooseTheProgram) {
    opener_test::RecorderFolder folder;
    folder.add_recorder("xdg-open");
    folder.add_recorder("chosen");
    folder.use_first();
    // The extra member "with" names a program that is on PATH and could run. The call still
    // succeeds through xdg-open, so the member is ignored rather than rejected.
    Call made = call("open_url", json{{"url", "https://example.org/"}, {"with", "chosen"}}, {&scoped_});
    EXPECT_EQ(outcome(made), "null");
    auto lines = folder.wait_for("xdg-open");
    ASSERT_TRUE(lines);
    EXPECT_EQ(opener_test::arguments(*lines), std::vector<std::string>{"https://example.org/"});
    EXPECT_FALSE(folder.recorded("chosen"));
}

TEST_F(OpenerCommands, AddressesOutsideTheScopeAreRefusedAndNothingStarts) {
    opener_test::RecorderFolder folder;
    folder.add_recorder("xdg-open");
    folder.use_first();
    struct Case {
        json body;
        std::vector<const platform::CommandGrant*> grants;
        const char* expected;
    };
    std::vector<Case> cases;
    // There are two kinds of refusal. A text address that is out of scope, does not parse
    // ("https:") or comes without a scoped grant is named in the message. A body without a text
    // "url", be it a number or an array, gets the message about the missing member.
    cases.push_back({json{{"url", "http://example.org/"}}, {&scoped_}, "error: Not allowed to open url http://example.org/"});
    cases.push_back({json{{"url", "tel:+33123"}}, {&scoped_}, "error: Not allowed to open url tel:+33123"});
    cases.push_back({json{{"url", "https:"}}, {&scoped_}, "error: Not allowed to open url https:"});
    cases.push_back({json{{"url", "https://example.org/"}}, {&unscoped_}, "error: Not allowed to open url https://example.org/"});
    cases.push_back({json{{"url", "https://example.org/"}}, {}, "error: Not allowed to open url https://example.org/"});
    cases.push_back({json{{"url", 5}}, {&scoped_}, "error: open_url needs the text member url"});
    cases.push_back({json::array({"https://example.org/"}), {&scoped_}, "error: open_url needs the text member url"});
    for (Case& c : cases) {
        // The body is moved into the call on the next line, so its text for failure messages is
        // taken beforehand.
        const std::string shown = c.body.dump();
        Call made = call("open_url", std::move(c.body), c.grants);
        EXPECT_TRUE(made.served);
        EXPECT_EQ(outcome(made), c.expected) << shown;
    }
    // Raw bytes are no request at all.
    auto promise = std::make_shared<std::promise<Result<json>>>();
    auto answer = promise->get_future();
    platform::Invocation raw;
    raw.request.body = platform::Bytes::copy_of(std::vector<std::uint8_t>{'h', 't'});
    raw.resolver = platform::Resolver([promise](Result<json> result) { promise->set_value(std::move(result)); });
    raw.grants = {&scoped_};
    raw.shell_state = state_;
    // A body of bytes is still served, since the command name is known; the failure comes through
    // the resolver.
    EXPECT_TRUE(plugin_->handle_command("open_url", raw));
    ASSERT_EQ(answer.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_FALSE(answer.get().ok());
    EXPECT_FALSE(folder.recorded("xdg-open"));
}

TEST_F(OpenerCommands, OpenPathAndRevealAreServedAndOtherCommandsAreNot) {
    opener_test::RecorderFolder folder;
    folder.add_recorder("xdg-open");
    folder.use_first();
    // No grants are passed: unlike open_url, this command does not ask for a scope entry, and the
    // path reaches the launcher as it was sent.
    Call opened = call("open_path", json{{"path", "/tmp/rapport.pdf"}}, {});
    EXPECT_TRUE(opened.served);
    EXPECT_EQ(outcome(opened), "null");
    auto lines = folder.wait_for("xdg-open");
    ASSERT_TRUE(lines);
    EXPECT_EQ(opener_test::arguments(*lines), std::vector<std::string>{"/tmp/rapport.pdf"});

    // An item that does not exist is reported with the system's error text instead of having its
    // folder opened.
    Call missing = call("reveal_item_in_dir", json{{"path", (folder.root() / "absent.pdf").string()}}, {});
    EXPECT_TRUE(missing.served);
    EXPECT_EQ(outcome(missing), "error: No such file or directory (os error 2)");

    // Names must match exactly: another case, a trailing blank or an empty name is not served,
    // even with a scoped grant.
    for (const char* other : {"open", "openUrl", "open_url ", "default_urls", ""}) {
        Call made = call(other, json::object(), {&scoped_});
        EXPECT_FALSE(made.served) << other;
    }
}

}  // namespace
