#include "core/paths.h"

#include <cstdlib>

#include <glib.h>

namespace platform::core {
namespace {

bool is_absolute(const char* value) { return value != nullptr && value[0] == '/'; }

// An XDG base folder: the variable when it holds an absolute path (relative ones are
// invalid by the XDG rules and ignored), else the fallback under the home folder.
std::string xdg_dir(const EnvLookup& env, const char* variable, std::string_view under_home) {
    const char* value = env(variable);
    if (is_absolute(value)) return value;
    return join_path(home_dir(env), under_home);
}

}  // namespace

EnvLookup process_environment() {
    return [](const char* name) -> const char* { return std::getenv(name); };
}

std::string home_dir(const EnvLookup& env) {
    const char* home = env("HOME");
    if (home != nullptr && home[0] != '\0') return home;
    return g_get_home_dir();
}

std::string temp_dir(const EnvLookup& env) {
    // Taken as it is, even empty or relative: that is what the program's callers see.
    const char* value = env("TMPDIR");
    return value != nullptr ? std::string(value) : std::string("/tmp");
}

std::string config_dir(const EnvLookup& env) { return xdg_dir(env, "XDG_CONFIG_HOME", ".config"); }
std::string data_dir(const EnvLookup& env) { return xdg_dir(env, "XDG_DATA_HOME", ".local/share"); }
std::string cache_dir(const EnvLookup& env) { return xdg_dir(env, "XDG_CACHE_HOME", ".cache"); }

std::string runtime_dir(const EnvLookup& env) {
    const char* value = env("XDG_RUNTIME_DIR");
    if (is_absolute(value)) return value;
    return temp_dir(env);
}

std::string join_path(std::string_view folder, std::string_view name) {
    std::string joined(folder);
    if (!joined.empty() && joined.back() != '/') joined += '/';
    joined += name;
    return joined;
}

}  // namespace platform::core
