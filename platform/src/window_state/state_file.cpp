/*
 * Turns the map of window records into JSON text and back, and moves that text to and from disk.
 * Reading runs through read_regular_file, parse and read_record, and any failure on the way ends
 * in an empty map. Writing fills a temporary file, syncs it and renames it over the target, so
 * that a failed write leaves the old file in place. The reason for a failed system call travels in
 * errno, which has to be used or saved before the next call can change it.
 */
#include "window_state/state_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <limits>

#include <glib.h>
#include <nlohmann/json.hpp>

namespace platform::window_state {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// Stores the member only if it is an integer that T can hold; otherwise returns false and leaves
// out alone. For a 32-bit unsigned T, 4294967296 fails the first range check and -1 the second.
template <class T>
bool read_integer(const json& object, const char* name, T& out) {
    auto member = object.find(name);
    if (member == object.end()) return false;
    // Only integers: a fraction, or a number written with an exponent, is another type.
    if (member->is_number_unsigned()) {
        auto value = member->get<std::uint64_t>();
        if (value > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) return false;
        out = static_cast<T>(value);
        return true;
    }
    if (member->is_number_integer()) {
        auto value = member->get<std::int64_t>();
        if (value < static_cast<std::int64_t>(std::numeric_limits<T>::min()) ||
            value > static_cast<std::int64_t>(std::numeric_limits<T>::max()))
            return false;
        out = static_cast<T>(value);
        return true;
    }
    return false;
}

bool read_bool(const json& object, const char* name, bool& out) {
    auto member = object.find(name);
    if (member == object.end() || !member->is_boolean()) return false;
    out = member->get<bool>();
    return true;
}

// A record is taken whole or not at all: the chain stops at the first member that is missing or of
// the wrong type, and the half-filled record is dropped. Unknown members are ignored.
std::optional<WindowStateRecord> read_record(const json& value) {
    if (!value.is_object()) return std::nullopt;
    WindowStateRecord record;
    bool whole = read_integer(value, "width", record.width) && read_integer(value, "height", record.height) &&
                 read_integer(value, "x", record.x) && read_integer(value, "y", record.y) &&
                 read_integer(value, "prev_x", record.prev_x) && read_integer(value, "prev_y", record.prev_y) &&
                 read_bool(value, "maximized", record.maximized) && read_bool(value, "visible", record.visible) &&
                 read_bool(value, "decorated", record.decorated) && read_bool(value, "fullscreen", record.fullscreen);
    if (!whole) return std::nullopt;
    return record;
}

Error errno_error(const std::string& what, const std::string& path) {
    return Error{what + " " + path + ": " + os_error_text(errno)};
}

bool write_all(int fd, const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
        // One call may take fewer bytes than offered. If 4096 of 10000 are written, done becomes
        // 4096 and the next call offers the remaining 5904.
        ssize_t written = ::write(fd, text.data() + done, text.size() - done);
        if (written < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        done += static_cast<std::size_t>(written);
    }
    return true;
}

Error not_a_file(const std::string& path) { return Error{path + " is not a regular file"}; }

// The whole text of the regular file at path (a link to one counts). Anything else there,
// a FIFO, a device, a socket or a folder, is refused before it is opened, since reading it
// could wait for ever or never end. The descriptor is checked again, for a node put in the
// file's place in between; the open cannot wait on such a node either.
Result<std::string> read_regular_file(const std::string& path) {
    struct stat found {};
    if (::stat(path.c_str(), &found) != 0) return errno_error("cannot read", path);
    if (!S_ISREG(found.st_mode)) return not_a_file(path);
    int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return errno_error("cannot open", path);
    struct stat opened {};
    if (::fstat(fd, &opened) != 0 || !S_ISREG(opened.st_mode)) {
        ::close(fd);
        return not_a_file(path);
    }
    std::string text;
    char buffer[16384];
    for (;;) {
        ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got > 0) {
            text.append(buffer, static_cast<std::size_t>(got));
        } else if (got == 0) {
            break;
        } else if (errno != EINTR) {
            // Built before the close, which may overwrite errno.
            Error error = errno_error("cannot read", path);
            ::close(fd);
            return error;
        }
    }
    ::close(fd);
    return text;
}

// Makes the rename itself last; a folder that cannot be synced is no reason to fail.
void sync_folder(const std::string& folder) {
    int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    (void)::fsync(fd);
    ::close(fd);
}

}  // namespace

std::string serialise(const StateMap& map) {
    // The ordered variant keeps members in the order they are added instead of sorting them by
    // name.
    ordered_json root = ordered_json::object();
    for (const auto& [label, record] : map) {
        ordered_json value = ordered_json::object();
        value["width"] = record.width;
        value["height"] = record.height;
        value["x"] = record.x;
        value["y"] = record.y;
        value["prev_x"] = record.prev_x;
        value["prev_y"] = record.prev_y;
        value["maximized"] = record.maximized;
        value["visible"] = record.visible;
        value["decorated"] = record.decorated;
        value["fullscreen"] = record.fullscreen;
        root[label] = std::move(value);
    }
    // A label that is not valid UTF-8 is written with replacement characters rather
    // than making the whole save fail.
    return root.dump(2, ' ', false, json::error_handler_t::replace);
}

// Gives empty for text that is not JSON, for a top level other than an object and for a single
// record that fails, so a map never comes back with entries left out. The parser is told not to
// throw and marks bad text as discarded instead.
std::optional<StateMap> parse(std::string_view text) {
    json root = json::parse(text.begin(), text.end(), nullptr, false);
    if (root.is_discarded() || !root.is_object()) return std::nullopt;
    StateMap map;
    for (const auto& [label, value] : root.items()) {
        auto record = read_record(value);
        if (!record) return std::nullopt;
        map[label] = *record;
    }
    return map;
}

StateMap read_state_file(const std::string& path) {
    Result<std::string> text = read_regular_file(path);
    // A missing file, as on a first run, and an unusable one look the same to the caller: an empty
    // map and no error.
    if (!text) return {};
    return parse(*text).value_or(StateMap{});
}

Status write_state_file(const std::string& path, const StateMap& map) {
    std::string folder;
    std::string::size_type slash = path.rfind('/');
    // "/a/b" gives "/a", "/b" gives "/" rather than an empty string, and a bare "b" leaves folder
    // empty, so none is created or synced.
    if (slash != std::string::npos) folder = path.substr(0, slash == 0 ? 1 : slash);
    if (!folder.empty() && g_mkdir_with_parents(folder.c_str(), 0755) != 0)
        return errno_error("cannot create the folder", folder);

    std::string text = serialise(map);
    // Placed beside the target because rename works only within one file system. mkostemp
    // overwrites the X's in this string with the name it chose.
    std::string temporary = path + ".XXXXXX";
    int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
    if (fd < 0) return errno_error("cannot create a temporary file beside", path);
    // The data must be on disk before the rename, or a crash could leave path naming a file
    // without its contents.
    bool written = write_all(fd, text) && ::fsync(fd) == 0;
    int saved_errno = errno;
    // close can report a late write error; it counts only if nothing failed earlier, so that the
    // first cause is the one reported.
    if (::close(fd) != 0 && written) {
        written = false;
        saved_errno = errno;
    }
    if (!written) {
        ::unlink(temporary.c_str());
        // unlink may have changed errno, which errno_error reads.
        errno = saved_errno;
        return errno_error("cannot write", temporary);
    }
    if (::rename(temporary.c_str(), path.c_str()) != 0) {
        saved_errno = errno;
        ::unlink(temporary.c_str());
        errno = saved_errno;
        return errno_error("cannot replace", path);
    }
    if (!folder.empty()) sync_folder(folder);
    return {};
}

}  // namespace platform::window_state
