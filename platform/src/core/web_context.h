// The one web context of the application: persistent site data and the asset scheme.
#pragma once

#include <string_view>

#include <webkit2/webkit2.h>

namespace platform {
struct ShellState;
}

namespace platform::core {

// Made on first use, on the event-loop thread.
WebKitWebContext* web_context(ShellState& state);

// The MIME type served for an asset path, from its extension.
std::string_view asset_mime_type(std::string_view path);

}  // namespace platform::core
