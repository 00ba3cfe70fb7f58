// Mirrors the unread count that web applications put in front of the page title, as
// "(N) ...", into the tray icon's tooltip, once a second.
#include <chrono>
#include <optional>
#include <thread>

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "tovira.h"

namespace {

constexpr auto UNREAD_POLL_INTERVAL = std::chrono::seconds(1);

bool is_white_space(UChar32 c) { return c >= 0 && u_hasBinaryProperty(c, UCHAR_WHITE_SPACE); }

// The title without Unicode White_Space at either end; a view into the same text.
std::string_view trim_white_space(std::string_view text) {
    const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
    auto length = static_cast<int32_t>(text.size());
    int32_t start = 0;
    while (start < length) {
        int32_t next = start;
        UChar32 c;
        U8_NEXT(bytes, next, length, c);
        if (!is_white_space(c)) break;
        start = next;
    }
    int32_t end = length;
    while (end > start) {
        int32_t previous = end;
        UChar32 c;
        U8_PREV(bytes, start, previous, c);
        if (!is_white_space(c)) break;
        end = previous;
    }
    return text.substr(static_cast<size_t>(start), static_cast<size_t>(end - start));
}

}  // namespace

std::uint32_t parse_unread_count(std::string_view title) {
    std::string_view text = trim_white_space(title);
    if (text.empty() || text.front() != '(') return 0;
    std::size_t close = text.find(')', 1);
    if (close == std::string_view::npos) return 0;
    std::string_view inside = text.substr(1, close - 1);
    while (!inside.empty() && inside.back() == '+') inside.remove_suffix(1);
    if (inside.empty()) return 0;
    std::uint64_t value = 0;
    for (char c : inside) {
        if (c < '0' || c > '9') return 0;
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
        if (value > 0xFFFFFFFFull) return 0;
    }
    return static_cast<std::uint32_t>(value);
}

std::string unread_tooltip_text(std::uint32_t count) {
    if (count == 0) return "Tovira";
    if (count == 1) return "Tovira \u2014 1 message non lu";
    return "Tovira \u2014 " + std::to_string(count) + " messages non lus";
}

void unread_watcher(platform::ShellHandle app) {
    std::optional<std::uint32_t> last_count;
    for (;;) {
        // sleep_for resumes after interruptions until the whole interval has passed.
        std::this_thread::sleep_for(UNREAD_POLL_INTERVAL);
        auto window = app.get_window(MAIN_WINDOW_LABEL);
        if (!window) continue;
        auto title = window->title();
        std::uint32_t count = parse_unread_count(title ? std::string_view(*title) : std::string_view());
        if (last_count && *last_count == count) continue;
        if (auto tray = app.tray_by_id(TRAY_ICON_ID)) (void)tray->set_tooltip(unread_tooltip_text(count));
        last_count = count;
    }
}
