// Window geometry and state kept in a per-user file across restarts.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/shell.h"

namespace platform::window_state {

enum StateFlags : std::uint32_t {
    SIZE = 1, POSITION = 2, MAXIMIZED = 4, VISIBLE = 8, DECORATIONS = 16, FULLSCREEN = 32,
    ALL = 63,
};

struct WindowStateRecord {
    std::uint32_t width = 0, height = 0;
    std::int32_t x = 0, y = 0, prev_x = 0, prev_y = 0;
    bool maximized = false, visible = true, decorated = true, fullscreen = false;
    bool operator==(const WindowStateRecord&) const = default;
};

using StateMap = std::map<std::string, WindowStateRecord>;

// The file's text (pretty JSON, two-space indentation) and its reading; a member
// missing or of another type gives nullopt.
std::string serialise(const StateMap& map);
std::optional<StateMap> parse(std::string_view text);

class Builder {
public:
    Builder& with_filename(std::string name) { filename_ = std::move(name); return *this; }
    Builder& with_state_flags(std::uint32_t flags) { flags_ = flags; return *this; }
    Builder& with_denylist(std::vector<std::string> labels) { denylist_ = std::move(labels); return *this; }
    Builder& skip_initial_state(std::vector<std::string> labels) { skip_ = std::move(labels); return *this; }
    std::unique_ptr<Plugin> build();

private:
    std::string filename_ = ".window-state.json";
    std::uint32_t flags_ = ALL;
    std::vector<std::string> denylist_;
    std::vector<std::string> skip_;
};

}  // namespace platform::window_state
