// The window-state file: its exact text, what reading it accepts, and a write that never
// leaves a broken file in place of a good one.
#include "window_state/state_file.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include <gtest/gtest.h>

namespace {

using namespace platform::window_state;
namespace fs = std::filesystem;

// The text is compared byte for byte: two spaces of indent, members in this order and no newline
// at the end. The second record holds the limits of the 32-bit types, 0 and 4294967295 for sizes,
// -2147483648 and 2147483647 for positions, so they have to survive both directions.
const char* const SAVED_TEXT = R"({
  "main": {
    "width": 1000,
    "height": 700,
    "x": -100,
    "y": 50,
    "prev_x": 100,
    "prev_y": 60,
    "maximized": false,
    "visible": false,
    "decorated": true,
    "fullscreen": false
  },
  "other": {
    "width": 4294967295,
    "height": 0,
    "x": -2147483648,
    "y": 2147483647,
    "prev_x": 0,
    "prev_y": 0,
    "maximized": true,
    "visible": true,
    "decorated": false,
    "fullscreen": true
  }
})";

// The same data as SAVED_TEXT; the two must be changed together. The initialisers follow the order
// of the members in the text.
StateMap saved_map() {
    WindowStateRecord main{1000, 700, -100, 50, 100, 60, false, false, true, false};
    WindowStateRecord other{4294967295u, 0, INT32_MIN, INT32_MAX, 0, 0, true, true, false, true};
    return {{"main", main}, {"other", other}};
}

TEST(Serialise, PrettyTextWithMembersInOrder) {
    EXPECT_EQ(serialise(saved_map()), SAVED_TEXT);
    EXPECT_EQ(serialise({}), "{}");
}

TEST(Parse, GoodFileRoundTrips) {
    auto parsed = parse(SAVED_TEXT);
    ASSERT_TRUE(parsed);
    // Reading gives back equal records, including the values at the limits of their types.
    EXPECT_EQ(*parsed, saved_map());
    // Compact text, members in another order and members of no meaning are read too.
    auto compact = parse(R"({"main":{"fullscreen":false,"decorated":true,"visible":true,"maximized":false,)"
                         R"("prev_y":0,"prev_x":0,"y":2,"x":1,"height":20,"width":10,"extra":"x"}})");
    ASSERT_TRUE(compact);
    // The member named extra is ignored, and the order in the text does not matter.
    EXPECT_EQ(compact->at("main"), (WindowStateRecord{10, 20, 1, 2, 0, 0, false, true, true, false}));
    auto empty = parse("{}");
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->empty());
}

// Changes the first occurrence only, so a fragment found in both records is altered in the first.
// A missing fragment is reported and replace then throws, so a case cannot quietly test the
// unchanged text.
std::string replaced(std::string text, const std::string& from, const std::string& to) {
    auto at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return text.replace(at, from.size(), to);
}

// Each case has one fault, and a single bad record refuses the whole file, not just that record.
// The numbers beyond 32 bits are one past the limit: cut to 32 bits, 4294967296 would pass as 0
// and 2147483648 as -2147483648. A number written as 1000.0 is refused too, though its value is
// whole.
TEST(Parse, RefusesBrokenFiles) {
    const std::string good = SAVED_TEXT;
    struct Case {
        const char* name;
        std::string text;
    };
    const Case cases[] = {
        {"empty", ""},
        {"truncated", good.substr(0, good.size() / 2)},
        {"not an object", "[]"},
        {"a record that is no object", R"({"main": 3})"},
        {"a member missing", replaced(good, R"("prev_y": 60,)", "")},
        {"a member missing in the second record", replaced(good, R"("fullscreen": true)", R"("full": true)")},
        {"a number as text", replaced(good, R"("width": 1000)", R"("width": "1000")")},
        {"a boolean as a number", replaced(good, R"("visible": false)", R"("visible": 0)")},
        {"a fraction", replaced(good, R"("width": 1000)", R"("width": 1000.5)")},
        {"a whole number written as a fraction", replaced(good, R"("width": 1000)", R"("width": 1000.0)")},
        {"null", replaced(good, R"("x": -100)", R"("x": null)")},
        {"a negative size", replaced(good, R"("height": 700)", R"("height": -1)")},
        {"a size beyond 32 bits", replaced(good, R"("width": 4294967295)", R"("width": 4294967296)")},
        {"a position beyond 32 bits", replaced(good, R"("y": 2147483647)", R"("y": 2147483648)")},
        {"a position below 32 bits", replaced(good, R"("x": -2147483648)", R"("x": -2147483649)")},
        {"trailing text", good + " x"},
    };
    for (const Case& c : cases) EXPECT_FALSE(parse(c.text)) << c.name;
}

// Exits 0 when the write failed, as it must with no room for the text.
[[noreturn]] void write_with_little_room(const fs::path& path, const StateMap& map) {
    // By default this signal ends the process when a write passes the limit. Ignored, it lets the
    // write fail with an error that write_state_file can report.
    std::signal(SIGXFSZ, SIG_IGN);
    // Soft and hard limit, in bytes. It holds for the rest of the process, so this function must
    // run only in a child.
    rlimit limit{100, 100};
    setrlimit(RLIMIT_FSIZE, &limit);
    // Leaves at once, without running the exit handlers and destructors that the child inherited
    // from the test process.
    _exit(write_state_file(path, map) ? 1 : 0);
}

class StateFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A writable array, because mkdtemp puts the name it chose in place of the X characters.
        char pattern[] = "/tmp/window-state-test-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        folder_ = pattern;
    }
    void TearDown() override { fs::remove_all(folder_); }

    static std::string contents(const fs::path& path) {
        std::ifstream in(path, std::ios::binary);
        std::ostringstream text;
        text << in.rdbuf();
        return text.str();
    }
    static void put(const fs::path& path, const std::string& text) {
        // The temporary stream is closed at the end of the statement, so the text is on file
        // before the caller goes on.
        std::ofstream(path, std::ios::binary) << text;
    }
    std::vector<std::string> names_in(const fs::path& folder) const {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename());
        // A directory is listed in no particular order; sorting makes the comparison with a fixed
        // list possible.
        std::sort(names.begin(), names.end());
        return names;
    }

    fs::path folder_;
};

// Neither config nor example.app exists beforehand, so the write has to create both levels.
TEST_F(StateFileTest, WritesTheFolderAndReadsItBack) {
    fs::path path = folder_ / "config" / "example.app" / ".window-state.json";
    ASSERT_TRUE(write_state_file(path, saved_map()));
    EXPECT_EQ(contents(path), SAVED_TEXT);
    EXPECT_EQ(read_state_file(path), saved_map());
    // Nothing but the file is left in the folder.
    EXPECT_EQ(names_in(path.parent_path()), std::vector<std::string>{".window-state.json"});
}

TEST_F(StateFileTest, MissingOrCorruptFileReadsAsEmpty) {
    EXPECT_TRUE(read_state_file(folder_ / "absent.json").empty());
    put(folder_ / "corrupt.json", R"({"main": {"width": 1000}})");
    // The object is valid JSON, but its record lacks nine members, so nothing of it is kept, not
    // even the width.
    EXPECT_TRUE(read_state_file(folder_ / "corrupt.json").empty());
    EXPECT_TRUE(read_state_file(folder_).empty());  // a folder, not a file
}

// Nodes that are no regular file, each made at path; the returned function undoes what
// keeps them alive.
struct Node {
    const char* name;
    // Makes the node at the path and returns its release, which the caller must run only after the
    // check: a released node may no longer behave like a live one.
    std::function<std::function<void()>(const fs::path&)> make;
};

// With no writer, a plain blocking open for reading would wait here for ever. The node needs
// nothing to keep it alive, so its release does nothing.
std::function<void()> make_fifo(const fs::path& path) {
    EXPECT_EQ(mkfifo(path.c_str(), 0600), 0);
    return [] {};
}

std::function<void()> make_socket(const fs::path& path) {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The address holds only a short path, and one that is too long would be cut by the copy
    // below.
    EXPECT_LT(path.native().size(), sizeof address.sun_path);
    // The structure was zeroed, so leaving out the last byte keeps the path terminated.
    path.native().copy(address.sun_path, sizeof address.sun_path - 1);
    // This is what makes the node in the folder. Closing the descriptor later does not remove it;
    // the tests do that themselves.
    EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(listen(fd, 1), 0);
    return [fd] { close(fd); };
}

// A link to a terminal that nobody types into: a read from it waits for ever.
std::function<void()> link_to_a_terminal(const fs::path& path) {
    // O_NOCTTY keeps the terminal from becoming the controlling one of the test process. The
    // descriptor stays open until the release, because closing it hangs up the other side and a
    // read there would no longer wait.
    int leader = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    EXPECT_GE(leader, 0);
    EXPECT_EQ(grantpt(leader), 0);
    // The other side cannot be opened before it is unlocked.
    EXPECT_EQ(unlockpt(leader), 0);
    fs::create_symlink(ptsname(leader), path);
    return [leader] { close(leader); };
}

std::function<void()> link_to_a_fifo(const fs::path& path) {
    // A fixed name beside the link, so the release must remove it before the next test round lists
    // or reuses the folder.
    fs::path fifo = path.parent_path() / "fifo";
    EXPECT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    fs::create_symlink(fifo, path);
    return [fifo] { fs::remove(fifo); };
}

const Node OTHER_NODES[] = {
    {"a FIFO", make_fifo},
    {"a link to a FIFO", link_to_a_fifo},
    {"a socket", make_socket},
    {"a link to a terminal", link_to_a_terminal},
};

TEST_F(StateFileTest, NodeOtherThanAFileReadsAsEmptyWithoutWaiting) {
    for (const Node& node : OTHER_NODES) {
        fs::path path = folder_ / ".window-state.json";
        auto release = node.make(path);
        // A read that waits would hang the test here instead of failing it.
        EXPECT_TRUE(read_state_file(path).empty()) << node.name;
        release();
        // Removes the link itself, not what it points to, and frees the name for the next node.
        fs::remove(path);
    }
    // A link to a regular file is read through.
    put(folder_ / "saved.json", SAVED_TEXT);
    fs::create_symlink(folder_ / "saved.json", folder_ / "link.json");
    EXPECT_EQ(read_state_file(folder_ / "link.json"), saved_map());
}

TEST_F(StateFileTest, WriteReplacesANodeOtherThanAFileWithoutWaiting) {
    for (const Node& node : OTHER_NODES) {
        fs::path path = folder_ / ".window-state.json";
        auto release = node.make(path);
        ASSERT_TRUE(write_state_file(path, saved_map())) << node.name;
        // symlink_status does not follow links, so this shows that the link itself was replaced
        // and that the text was not written through it.
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(path))) << node.name;
        EXPECT_EQ(contents(path), SAVED_TEXT) << node.name;
        release();
        fs::remove(path);
    }
}

TEST_F(StateFileTest, ReplacesTheOldFile) {
    fs::path path = folder_ / ".window-state.json";
    // Much longer than the new text, so writing over it without cutting it would leave old bytes
    // at the end.
    put(path, std::string(10000, ' ') + "{}");
    ASSERT_TRUE(write_state_file(path, saved_map()));
    EXPECT_EQ(contents(path), SAVED_TEXT);
}

TEST_F(StateFileTest, FailedWriteKeepsTheOldFileWhole) {
    fs::path path = folder_ / ".window-state.json";
    put(path, SAVED_TEXT);
    StateMap big;
    // Two hundred records are far more text than the 100 bytes allowed, so the write cannot
    // succeed.
    for (int i = 0; i < 200; ++i) big["window-" + std::to_string(i)] = WindowStateRecord{};
    // The child may write only a few bytes per file, as on a full disk.
    EXPECT_EXIT(write_with_little_room(path, big), ::testing::ExitedWithCode(0), "");
    EXPECT_EQ(contents(path), SAVED_TEXT);
    // What the failed write had begun must be gone as well, not left beside the good file.
    EXPECT_EQ(names_in(folder_), std::vector<std::string>{".window-state.json"});
}

TEST_F(StateFileTest, UnwritablePlaceIsAnError) {
    // The folder to create is a file.
    put(folder_ / "config", "");
    EXPECT_FALSE(write_state_file(folder_ / "config" / "app" / ".window-state.json", saved_map()));
    // The file's place is taken by a folder with something in it.
    fs::create_directories(folder_ / "taken" / ".window-state.json" / "inside");
    EXPECT_FALSE(write_state_file(folder_ / "taken" / ".window-state.json", saved_map()));
    // A failed write leaves nothing of its own next to the folder either.
    EXPECT_EQ(names_in(folder_ / "taken"), std::vector<std::string>{".window-state.json"});
}

}  // namespace
