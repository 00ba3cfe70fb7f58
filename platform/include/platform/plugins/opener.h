// The opener: addresses and files opened with the desktop's default handler.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/authority.h"
#include "platform/result.h"
#include "platform/shell.h"

namespace platform::opener {

// One launcher to try: the program (looked up on PATH) and its arguments. env holds
// variables set for that child only.
struct Launcher {
    std::string program;
    std::vector<std::string> args;
    std::vector<std::pair<std::string, std::string>> env;
    bool operator==(const Launcher&) const = default;
};

// The variable that carries the target to powershell.exe under WSL, so that the target
// never becomes part of the command text.
inline constexpr std::string_view WSL_TARGET_VARIABLE = "TOVIRA_OPEN_TARGET";

// The launchers for a target, in the order they are tried.
std::vector<Launcher> launchers_for(std::string_view target, bool wsl);

// The Windows form of an absolute Linux path under WSL: /mnt/<drive>/... becomes
// <DRIVE>:\..., any other absolute path goes through \\wsl.localhost\<distro>\ (left
// unchanged when the distribution's name is unknown).
std::string windows_path(std::string_view path, std::string_view distro);

// Whether a kernel release text (/proc/sys/kernel/osrelease) is that of WSL.
bool is_wsl_release(std::string_view osrelease);
// Reads the running kernel's release; made once by the plugin and kept in its state.
bool detect_wsl();

// Starts one launcher detached (null stdio, double fork, new session) and reports only
// whether the program could be executed.
Status spawn_detached(const Launcher& launcher);

// Tries the launchers in order: success with the first that starts, else the failure
// of the last one tried.
Status open_with_default(std::string_view target, bool wsl);

// The opener plugin's state, found through ShellHandle::state<Opener>().
class Opener {
public:
    explicit Opener(bool wsl) : wsl_(wsl) {}
    // Opens with the desktop's default handler when `with` is absent, else with that
    // program.
    Status open_url(std::string_view url, std::optional<std::string> with = std::nullopt) const;
    Status open_path(std::string_view path, std::optional<std::string> with = std::nullopt) const;
    // Shows the item selected in the file manager, else opens the folder that holds it.
    Status reveal_item_in_dir(std::string_view path) const;
    bool wsl() const { return wsl_; }

private:
    bool wsl_;
};

// ---- Scope of the page's open_url command ---------------------------------------------

// Matches a URL glob: "**" matches any run of characters, "*" any run without "/",
// "?" one character other than "/"; every other character stands for itself.
bool url_glob_matches(std::string_view pattern, std::string_view text);

// The URL entries of one scope's lists: every map entry with a text under "url".
struct UrlScope {
    std::vector<std::string> allow;
    std::vector<std::string> deny;
};
UrlScope derive_url_scope(const ScopeLists& lists);

// Whether the call's scopes allow the address text (an href): it must match an allow
// entry of some scope and no deny entry of any. Each store keeps the UrlScope derived
// from its lists on first use. No scope at all allows nothing.
bool url_allowed(std::string_view href, const std::vector<std::pair<const ScopeLists*, TypeStore*>>& scopes);

std::unique_ptr<Plugin> init();

}  // namespace platform::opener
