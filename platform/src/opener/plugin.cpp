// The opener plugin: its state, its page script and the commands it serves.
#include <optional>
#include <string>

#include "opener_script.h"
#include "platform/plugins/opener.h"
#include "platform/url.h"

namespace platform::opener {

namespace {

const std::string* text_member(const nlohmann::json& body, const char* name) {
    if (!body.is_object()) return nullptr;
    auto found = body.find(name);
    if (found == body.end() || !found->is_string()) return nullptr;
    return found->get_ptr<const std::string*>();
}

const nlohmann::json& json_body(const Invocation& invocation) {
    static const nlohmann::json none;
    if (const auto* json = std::get_if<nlohmann::json>(&invocation.request.body)) return *json;
    return none;
}

void answer(const Resolver& resolver, const Status& status) {
    if (status.ok())
        resolver.resolve(nullptr);
    else
        resolver.reject(status.error().message);
}

class OpenerPlugin final : public Plugin {
public:
    std::string_view name() const override { return "opener"; }

    Status initialize(const ShellHandle& shell) override {
        shell.manage(std::make_shared<Opener>(detect_wsl()));
        return {};
    }

    std::vector<std::string> page_scripts() const override { return {std::string(OPENER_SCRIPT)}; }

    bool handle_command(const std::string& command, Invocation& invocation) override {
        if (command == "open_url") {
            open_url(invocation);
            return true;
        }
        if (command == "open_path") {
            open_path(invocation);
            return true;
        }
        if (command == "reveal_item_in_dir") {
            reveal(invocation);
            return true;
        }
        return false;
    }

private:
    static void open_url(Invocation& invocation) {
        const nlohmann::json& body = json_body(invocation);
        const std::string* text = text_member(body, "url");
        if (text == nullptr) {
            invocation.resolver.reject("open_url needs the text member url");
            return;
        }
        ShellHandle shell = invocation.shell();
        // What was tested against the scope is what gets opened: the parsed address.
        auto parsed = url::parse(*text);
        if (!parsed || !url_allowed(parsed->href(), shell.scopes_of(invocation.grants))) {
            invocation.resolver.reject("Not allowed to open url " + *text);
            return;
        }
        // A page never chooses the program: "with" would let it start any program on
        // PATH with an argument of its own, so only the desktop's default handler opens.
        run(shell, invocation.resolver,
            [href = parsed->href()](const Opener& opener) { return opener.open_url(href, std::nullopt); });
    }

    static void open_path(Invocation& invocation) {
        const nlohmann::json& body = json_body(invocation);
        const std::string* path = text_member(body, "path");
        if (path == nullptr) {
            invocation.resolver.reject("open_path needs the text member path");
            return;
        }
        run(invocation.shell(), invocation.resolver,
            [path = *path](const Opener& opener) { return opener.open_path(path, std::nullopt); });
    }

    static void reveal(Invocation& invocation) {
        const std::string* path = text_member(json_body(invocation), "path");
        if (path == nullptr) {
            invocation.resolver.reject("reveal_item_in_dir needs the text member path");
            return;
        }
        run(invocation.shell(), invocation.resolver,
            [path = *path](const Opener& opener) { return opener.reveal_item_in_dir(path); });
    }

    // Launchers and the bus may take a moment: the work runs on the async runtime, so
    // the event loop never waits for it.
    template <class Work>
    static void run(const ShellHandle& shell, const Resolver& resolver, Work work) {
        std::shared_ptr<Opener> opener = shell.state<Opener>();
        if (!opener) {
            resolver.reject("the opener is not initialised");
            return;
        }
        shell.spawn([opener, resolver, work = std::move(work)] { answer(resolver, work(*opener)); });
    }
};

}  // namespace

std::unique_ptr<Plugin> init() { return std::make_unique<OpenerPlugin>(); }

}  // namespace platform::opener
