// The desktop shell: the program's own functions around the remote page.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/plugins/opener.h"
#include "platform/shell.h"
#include "platform/url.h"

// Settings fixed at build time.
inline constexpr std::string_view DEFAULT_URL_TEXT = DEFAULT_URL;
inline constexpr std::string_view DEFAULT_SERVER_DOMAIN_TEXT = DEFAULT_SERVER_DOMAIN;

inline constexpr std::string_view MAIN_WINDOW_LABEL = "main";
inline constexpr std::string_view TRAY_ICON_ID = "tovira";
inline constexpr double MAIN_WINDOW_WIDTH = 1280.0, MAIN_WINDOW_HEIGHT = 820.0;
inline constexpr double MAIN_WINDOW_MIN_WIDTH = 900.0, MAIN_WINDOW_MIN_HEIGHT = 600.0;
inline constexpr std::size_t CONTEXT_THREAD_STACK_SIZE = 8 * 1024 * 1024;

// ---- Start-up and setup
std::string start_url();
platform::Status setup_app(platform::App& app);

// ---- Window and tray listeners
void show_main_window(const platform::ShellHandle& app);
void on_tray_menu_event(const platform::ShellHandle& app, const platform::MenuEvent& event);
void on_tray_pointer_event(const platform::TrayIcon& tray, const platform::TrayIconEvent& event);
void on_main_window_event(const platform::ShellHandle& app, const platform::WindowEvent& event);
void on_second_instance(const platform::ShellHandle& app, std::vector<std::string> argv,
                        std::string cwd);

// ---- Navigation policy
struct NavigationPolicy {
    platform::ShellHandle app;
    std::string allowed_host;
};
bool is_internal_url(const platform::url::Url& url, std::string_view allowed_host);
bool on_navigation_request(const NavigationPolicy& policy, const platform::url::Url& url);
platform::NewWindowDecision on_new_window_request(const NavigationPolicy& policy,
                                                  const platform::url::Url& url,
                                                  platform::NewWindowFeatures features);
platform::Status open_external_url(const platform::opener::Opener& opener, std::string_view url);

// ---- Unread-count watcher
[[noreturn]] void unread_watcher(platform::ShellHandle app);
std::uint32_t parse_unread_count(std::string_view title);
std::string unread_tooltip_text(std::uint32_t count);

// ---- Document hand-over command
inline constexpr std::size_t MAX_DOCUMENT_SIZE = 67'108'864;
inline constexpr std::size_t MAX_FILE_STEM_CHARS = 80;
inline constexpr std::string_view ALLOWED_EXTENSIONS[] = {
    "doc", "docx", "odt", "rtf", "xls", "xlsx", "ods", "csv", "ppt", "pptx", "odp", "pdf", "txt",
};
bool dispatch_command(platform::Invocation& invocation);
platform::Status ouvrir_document_local(const platform::ShellHandle& app,
                                       const platform::CommandRequest& request);
// The checks and the write of the command, into the given folder; returns the path.
platform::Result<std::string> write_local_document(const platform::CommandRequest& request,
                                                  std::string_view folder);
std::string percent_decode_name(std::string_view value);
std::string safe_file_name(std::string_view name, std::string_view extension);
std::string documents_dir(const platform::ShellHandle& app);
std::string documents_dir_in(std::string_view temp_dir);
