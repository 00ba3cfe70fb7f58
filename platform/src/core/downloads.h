// Where the web engine's downloads go: the user's download folder, under the name the
// page suggested made safe, never replacing a file that is already there.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <webkit2/webkit2.h>

#include "platform/result.h"

namespace platform::core {

// The suggested name as a plain file name of the folder: valid UTF-8, no "/" or "\"
// (each becomes "_"), no leading dot, never empty.
std::string safe_download_name(std::string_view suggested);

// "plain.txt" with n = 2 is "plain (2).txt": the number goes before the extension, which
// is the part from the last dot ("tar.<x>" counts as one extension: "a (1).tar.gz"); a
// name without a dot gets it at the end.
std::string numbered_name(std::string_view name, unsigned n);

// The folder downloads go to: the XDG download folder when one is configured, else
// ~/Downloads. A configured folder that is the home folder itself (what xdg-user-dirs
// writes for a disabled folder) counts as none.
std::string download_folder(const std::optional<std::string>& configured, const std::string& home);

// Makes the folder (owner only) when it is missing; it must then be a folder. A link
// left at its place is never created through.
Status make_download_folder(const std::string& folder);

// The path in the folder under the name, or under the first free numbered name. A name
// counts as taken by anything at that place, a dangling link included.
Result<std::string> free_download_path(const std::string& folder, std::string_view name);

// Gives every download of the web context its destination, chosen as above; the engine
// is told never to replace a file, so a name taken in the meantime fails the download.
void route_downloads(WebKitWebContext* context);

}  // namespace platform::core
