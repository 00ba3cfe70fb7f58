// Reading and writing the window-state file.
#pragma once

#include <string>

#include "platform/plugins/window_state.h"
#include "platform/result.h"

namespace platform::window_state {

// The saved map, or an empty one when the file is missing, does not parse or is no
// regular file (a FIFO, a device, a socket: none of them is opened in a way that waits).
StateMap read_state_file(const std::string& path);

// Replaces the file with the map's text, creating its folder. The text goes to a
// temporary file beside it first, so the old file stays whole until the new one is.
Status write_state_file(const std::string& path, const StateMap& map);

}  // namespace platform::window_state
