// The opener: addresses and files opened with the desktop's default handler.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.h"
#include "platform/shell.h"

namespace platform::opener {

// One launcher to try: the program (looked up on PATH) and its arguments. env holds
// variables set for that child only.
struct Launcher {
    std::string program;
    std::vector<std::string> args;
    std::vector<std::pair<std::string, std::string>> env;
};

// The launchers for a target, in the order they are tried.
std::vector<Launcher> launchers_for(std::string_view target, bool wsl);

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
    // Opens with the desktop's default handler when `with` is absent.
    Status open_url(std::string_view url, std::optional<std::string> with = std::nullopt) const;
    Status open_path(std::string_view path, std::optional<std::string> with = std::nullopt) const;
    Status reveal_item_in_dir(std::string_view path) const;
    bool wsl() const { return wsl_; }

private:
    bool wsl_;
};

std::unique_ptr<Plugin> init();

}  // namespace platform::opener
