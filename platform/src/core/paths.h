// Where the per-user and temporary folders are, from the environment.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace platform::core {

// Reads one environment variable; null when it is unset.
using EnvLookup = std::function<const char*(const char* name)>;
EnvLookup process_environment();

std::string home_dir(const EnvLookup& env);
std::string temp_dir(const EnvLookup& env);
std::string config_dir(const EnvLookup& env);
std::string data_dir(const EnvLookup& env);
std::string cache_dir(const EnvLookup& env);
std::string runtime_dir(const EnvLookup& env);

std::string join_path(std::string_view folder, std::string_view name);

}  // namespace platform::core
