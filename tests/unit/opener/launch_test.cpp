// The launcher table and the detached start of a launcher.
#include <unistd.h>

#include <sstream>

#include <gtest/gtest.h>

#include "platform/plugins/opener.h"
#include "recorder.h"

namespace {

using platform::opener::Launcher;
using platform::opener::launchers_for;

// The whole table is compared, so order, length and empty environments all count. A target that
// starts with a dash gets "./" in front for xdg-open, gio and gnome-open, which would otherwise
// read it as an option: "-rf" becomes "./-rf". kde-open is given "--" first, so it takes the
// target unchanged. An empty target stays empty.
TEST(Launchers, AreTriedInTableOrderWithDashTargetsKeptFromOptions) {
    struct Case {
        const char* target;
        const char* primed;  // what the launchers without "--" receive
    };
    for (const Case& c : {Case{"https://example.org/a?b", "https://example.org/a?b"},
                          Case{"/tmp/rapport.pdf", "/tmp/rapport.pdf"},
                          Case{"-rf", "./-rf"},
                          Case{"--help", "./--help"},
                          Case{"", ""}}) {
        std::vector<Launcher> expected = {
            {"xdg-open", {c.primed}, {}},
            {"gio", {"open", c.primed}, {}},
            {"gnome-open", {c.primed}, {}},
            {"kde-open", {"--", c.target}, {}},
        };
        EXPECT_EQ(launchers_for(c.target, false), expected) << c.target;
    }
}

// With the WSL flag set, powershell.exe goes in front of the same four launchers, which keep their
// order and their Linux arguments.
TEST(Launchers, UnderWslPowershellComesFirstAndTakesTheTargetFromItsEnvironment) {
    // The expected environment below depends on WSLENV being absent; an inherited value would show
    // up in front of the added name.
    unsetenv("WSLENV");
    // The target holds characters that a command line would interpret: a semicolon, an ampersand,
    // both quotes and a substitution. It must turn up in the environment alone, while the command
    // text stays the same for every target.
    const std::string target = "https://example.org/?q=1;calc.exe&x='\"$(whoami)";
    auto launchers = launchers_for(target, true);
    // Entries 0 to 4 are read below, so a wrong size has to stop the test here.
    ASSERT_EQ(launchers.size(), 5u);
    const Launcher& first = launchers[0];
    EXPECT_EQ(first.program, "powershell.exe");
    ASSERT_EQ(first.args.size(), 4u);
    EXPECT_EQ(std::vector<std::string>(first.args.begin(), first.args.begin() + 3),
              (std::vector<std::string>{"-NoProfile", "-NonInteractive", "-Command"}));
    EXPECT_EQ(first.args[3], "Start-Process -FilePath $env:TOVIRA_OPEN_TARGET");
    using Env = std::vector<std::pair<std::string, std::string>>;
    // WSLENV lists the variables that WSL hands over to Windows processes. Without the name in it,
    // PowerShell would find the target variable unset.
    EXPECT_EQ(first.env, (Env{{"TOVIRA_OPEN_TARGET", target}, {"WSLENV", "TOVIRA_OPEN_TARGET"}}));
    EXPECT_EQ(launchers[1], (Launcher{"xdg-open", {target}, {}}));
    EXPECT_EQ(launchers[4], (Launcher{"kde-open", {"--", target}, {}}));

    // An existing WSLENV keeps its names; an absolute path reaches Windows in its form.
    setenv("WSLENV", "HOME/p", 1);
    // One path takes two forms: the PowerShell entry gets the drive form, and xdg-open keeps the
    // Linux path. The new name is appended to the old WSLENV value after a colon, giving
    // "HOME/p:TOVIRA_OPEN_TARGET".
    auto for_path = launchers_for("/mnt/c/Users/moi/Été.pdf", true);
    EXPECT_EQ(for_path[0].env, (Env{{"TOVIRA_OPEN_TARGET", "C:\\Users\\moi\\Été.pdf"},
                                    {"WSLENV", "HOME/p:TOVIRA_OPEN_TARGET"}}));
    EXPECT_EQ(for_path[1].args, std::vector<std::string>{"/mnt/c/Users/moi/Été.pdf"});
    unsetenv("WSLENV");
}

// One letter under /mnt is a drive, with or without a trailing slash: "/mnt/d" and "/mnt/d/" both
// give "D:\". Another absolute path becomes a network path through the distribution's name, as
// does "/mnt/cd/x", since "cd" is two letters. Without a distribution name, or for a relative
// path, the text comes back unchanged.
TEST(Launchers, WindowsPathsOfWslPaths) {
    struct Case {
        const char* path;
        const char* distro;
        const char* expected;
    };
    for (const Case& c : {Case{"/mnt/c/Users/moi/a b.txt", "Debian", "C:\\Users\\moi\\a b.txt"},
                          Case{"/mnt/d", "Debian", "D:\\"},
                          Case{"/mnt/d/", "Debian", "D:\\"},
                          Case{"/mnt/cd/x", "Debian", "\\\\wsl.localhost\\Debian\\mnt\\cd\\x"},
                          Case{"/tmp/tovira-documents/r.pdf", "Debian",
                               "\\\\wsl.localhost\\Debian\\tmp\\tovira-documents\\r.pdf"},
                          Case{"/tmp/r.pdf", "", "/tmp/r.pdf"},
                          Case{"relative/r.pdf", "Debian", "relative/r.pdf"}}) {
        EXPECT_EQ(platform::opener::windows_path(c.path, c.distro), c.expected) << c.path;
    }
}

// Both spellings of the vendor word count, "microsoft" and "Microsoft", and a trailing newline
// does no harm. An empty release means no WSL.
TEST(Launchers, WslIsRecognisedFromTheKernelRelease) {
    EXPECT_TRUE(platform::opener::is_wsl_release("5.15.90.1-microsoft-standard-WSL2\n"));
    EXPECT_TRUE(platform::opener::is_wsl_release("4.4.0-19041-Microsoft"));
    EXPECT_FALSE(platform::opener::is_wsl_release("6.1.0-18-amd64\n"));
    EXPECT_FALSE(platform::opener::is_wsl_release(""));
}

// "pid (comm) state ppid pgrp session ...": the numbers after the command name.
std::vector<long> stat_numbers(const std::string& stat) {
    // The search runs from the end because a command name may itself contain blanks and
    // parentheses; the last ")" is the one that closes it.
    std::istringstream rest(stat.substr(stat.rfind(')') + 1));
    std::string state;
    // The state is a letter and would stop the numeric reads, so it is taken off first.
    rest >> state;
    std::vector<long> numbers;
    // Stops after parent, group and session: "42 (sh) S 1 40 40 0" gives {1, 40, 40}. A short text
    // gives fewer numbers, so callers check the size before indexing.
    for (long n; numbers.size() < 3 && rest >> n;) numbers.push_back(n);
    return numbers;
}

TEST(SpawnDetached, ExecutesTheProgramFoundOnPathDetachedWithItsArguments) {
    opener_test::RecorderFolder folder;
    folder.add_recorder("tovira-recorder");
    // The recorder script calls readlink, so the original PATH has to stay behind the folder.
    folder.use_first();
    // A shell in between would split the argument with the blank, run the substitution or lose the
    // empty string. Equality with launcher.args below shows that the arguments arrive one by one
    // and untouched.
    Launcher launcher{"tovira-recorder", {"open", "-x", "a b", "$(touch pwned)", ""}, {{"RECORDED_VARIABLE", "v=1"}}};
    ASSERT_TRUE(platform::opener::spawn_detached(launcher).ok());

    // A successful start does not mean that the recorder has finished, so the log is polled until
    // its closing "end" line.
    auto lines = folder.wait_for("tovira-recorder");
    ASSERT_TRUE(lines) << "the recorder never ran";
    EXPECT_EQ(opener_test::arguments(*lines), launcher.args);
    EXPECT_EQ(opener_test::field(*lines, "var"), "v=1");
    EXPECT_FALSE(std::filesystem::exists(folder.root() / "pwned"));
    for (const char* fd : {"fd0", "fd1", "fd2"}) EXPECT_EQ(opener_test::field(*lines, fd), "/dev/null") << fd;

    // Its own session, and not our child: the intermediate process is gone.
    const long pid = std::stol(opener_test::field(*lines, "pid"));
    auto numbers = stat_numbers(opener_test::field(*lines, "stat"));
    ASSERT_EQ(numbers.size(), 3u);
    // Index 0 is the parent and index 2 the session. A session number equal to the recorder's own
    // pid means that it leads its session, for example pid 500 with "S 1 500 500".
    EXPECT_NE(numbers[0], static_cast<long>(getpid()));
    EXPECT_EQ(numbers[2], pid);
    EXPECT_NE(numbers[2], static_cast<long>(getsid(0)));
}

// A failed execution has to come back to the caller as the system's error text, even though the
// program is started detached.
TEST(SpawnDetached, ReportsWhyTheProgramCouldNotBeExecuted) {
    opener_test::RecorderFolder folder;
    // Mode 0644 makes the file findable but not executable, which separates error 13 from the
    // error 2 of a name that does not exist.
    folder.write_program("not-executable", "#!/bin/sh\nexit 0\n", 0644);
    folder.use_alone();
    auto missing = platform::opener::spawn_detached(Launcher{"tovira-no-such-program", {"x"}, {}});
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().message, "No such file or directory (os error 2)");
    auto refused = platform::opener::spawn_detached(Launcher{"not-executable", {}, {}});
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().message, "Permission denied (os error 13)");
}

TEST(OpenWithDefault, TheFirstLauncherThatStartsWins) {
    opener_test::RecorderFolder folder;
    folder.add_recorder("gio");
    folder.add_recorder("kde-open");
    // With the folder alone on PATH, an xdg-open installed on the machine cannot be found, so gio
    // is the first launcher able to start.
    folder.use_alone();
    // The recorder's own tools (readlink) are not needed for its arguments.
    ASSERT_TRUE(platform::opener::open_with_default("-fichier.pdf", false).ok());
    auto lines = folder.wait_for("gio");
    ASSERT_TRUE(lines);
    EXPECT_EQ(opener_test::arguments(*lines), (std::vector<std::string>{"open", "./-fichier.pdf"}));
    // kde-open could have run as well; its missing log shows that the table is left after the
    // first success.
    EXPECT_FALSE(folder.recorded("kde-open"));
}

TEST(OpenWithDefault, FailsWithTheLastLaunchersErrorWhenNoneStarts) {
    opener_test::RecorderFolder folder;
    // Gives the last launcher an error of its own, 13, so that it can be told from the error 2 of
    // the three before it.
    folder.write_program("kde-open", "#!/bin/sh\nexit 0\n", 0644);
    folder.use_alone();
    auto none = platform::opener::open_with_default("https://example.org/", false);
    ASSERT_FALSE(none.ok());
    // xdg-open, gio and gnome-open are missing; kde-open, tried last, is not executable.
    EXPECT_EQ(none.error().message, "Permission denied (os error 13)");

    // Now all four are missing and the message changes to error 2, which shows that it follows the
    // last launcher and is not a fixed text.
    std::filesystem::remove(folder.root() / "kde-open");
    auto missing = platform::opener::open_with_default("https://example.org/", false);
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().message, "No such file or directory (os error 2)");
}

}  // namespace
