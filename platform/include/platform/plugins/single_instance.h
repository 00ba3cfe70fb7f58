// One running instance per user session, over the D-Bus session bus.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/shell.h"

namespace platform::single_instance {

using Callback = void (*)(const ShellHandle& shell, std::vector<std::string> argv, std::string cwd);

std::string bus_name(std::string_view identifier);       // identifier + ".SingleInstance"
std::string object_path(std::string_view bus_name);      // "/" + dots to "/", "-" to "_"

std::unique_ptr<Plugin> init(Callback callback);

}  // namespace platform::single_instance
