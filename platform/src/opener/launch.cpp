// Starting the desktop's launchers: the table of programs and the detached start.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <iterator>

#include "platform/plugins/opener.h"

extern char** environ;

namespace platform::opener {

namespace {

// A target that begins with "-" would be read as an option by the launchers that take
// no "--"; "./" in front keeps it a target.
std::string primed(std::string_view target) {
    // "-notes.txt" becomes "./-notes.txt"; an empty target stays empty.
    if (!target.empty() && target.front() == '-') return "./" + std::string(target);
    return std::string(target);
}

// The target travels in an environment variable and not in the command text, so quotes, semicolons
// or dollar signs in it are not parsed as PowerShell code.
Launcher powershell_launcher(std::string_view target) {
    std::string value(target);
    // Only absolute Linux paths are translated; a URL or a relative path goes through unchanged.
    if (!value.empty() && value.front() == '/') {
        const char* distro = std::getenv("WSL_DISTRO_NAME");
        value = windows_path(value, distro != nullptr ? distro : "");
    }
    // Windows programs see only the variables that WSLENV names.
    std::string wslenv;
    // WSLENV is a colon-separated list, so the names already in it are kept and this one is added
    // at the end.
    if (const char* existing = std::getenv("WSLENV"); existing != nullptr && *existing != '\0')
        wslenv = std::string(existing) + ":";
    wslenv += WSL_TARGET_VARIABLE;
    return Launcher{"powershell.exe",
                    {"-NoProfile", "-NonInteractive", "-Command",
                     "Start-Process -FilePath $env:" + std::string(WSL_TARGET_VARIABLE)},
                    {{std::string(WSL_TARGET_VARIABLE), std::move(value)}, {"WSLENV", std::move(wslenv)}}};
}

// The child's environment: the parent's, with the launcher's own variables in place of
// any of the same name.
std::vector<std::string> child_environment(const Launcher& launcher) {
    // The parent's entry has to be left out, not just followed by the new one: getenv returns the
    // first match, so the launcher's value would go unseen.
    std::vector<std::string> entries;
    for (char** item = environ; item != nullptr && *item != nullptr; ++item) {
        std::string_view entry(*item);
        std::string_view name = entry.substr(0, entry.find('='));
        bool replaced = false;
        for (const auto& [key, value] : launcher.env) replaced = replaced || key == name;
        if (!replaced) entries.emplace_back(entry);
    }
    for (const auto& [key, value] : launcher.env) entries.push_back(key + "=" + value);
    return entries;
}

// Sends the raw bytes of the int, which the parent reads back into an int of the same size. Short
// writes and interrupted calls are continued.
void report_errno(int fd, int error) {
    const char* bytes = reinterpret_cast<const char*>(&error);
    std::size_t written = 0;
    while (written < sizeof error) {
        ssize_t n = write(fd, bytes + written, sizeof error - written);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        written += static_cast<std::size_t>(n);
    }
}

// Runs in the grandchild, after fork in a process that may have other threads: only
// async-signal-safe calls from here on.
[[noreturn]] void exec_detached(int report_fd, const char* program, char* const* argv, char* const* envp) {
    (void)setsid();
    sigset_t none;
    sigemptyset(&none);
    // A signal mask survives exec, so signals blocked in the forking thread would stay blocked in
    // the launcher.
    sigprocmask(SIG_SETMASK, &none, nullptr);
    // Opened without O_CLOEXEC because it may itself land on 0, 1 or 2. dup2 onto the same number
    // changes nothing, so the flag would stay and exec would close that descriptor.
    int null = open("/dev/null", O_RDWR);
    if (null < 0) {
        report_errno(report_fd, errno);
        _exit(127);
    }
    for (int fd = 0; fd <= 2; ++fd) {
        if (dup2(null, fd) < 0) {
            report_errno(report_fd, errno);
            _exit(127);
        }
    }
    // At 2 or below it is one of the standard descriptors and must stay open.
    if (null > 2) close(null);
    // Returns only on failure. errno then goes through the pipe, which is how the parent learns
    // that the program is missing.
    execvpe(program, argv, envp);
    report_errno(report_fd, errno);
    _exit(127);
}

}  // namespace

// The order is the order of preference, as open_with_default stops at the first that starts.
// kde-open gets "--" before the target, so it needs no "./" prefix.
std::vector<Launcher> launchers_for(std::string_view target, bool wsl) {
    std::vector<Launcher> launchers;
    if (wsl) launchers.push_back(powershell_launcher(target));
    launchers.push_back(Launcher{"xdg-open", {primed(target)}, {}});
    launchers.push_back(Launcher{"gio", {"open", primed(target)}, {}});
    launchers.push_back(Launcher{"gnome-open", {primed(target)}, {}});
    launchers.push_back(Launcher{"kde-open", {"--", std::string(target)}, {}});
    return launchers;
}

// "/mnt/c/docs/a.txt" becomes "C:\docs\a.txt" and "/mnt/c" becomes "C:\". Other absolute paths go
// through the distribution's network share: "/home/a.txt" in distro "Mine" becomes
// "\\wsl.localhost\Mine\home\a.txt".
std::string windows_path(std::string_view path, std::string_view distro) {
    auto backslashed = [](std::string_view text) {
        std::string out(text);
        for (char& c : out)
            if (c == '/') c = '\\';
        return out;
    };
    constexpr std::string_view MOUNTS = "/mnt/";
    // One letter must stand alone between slashes or at the end to count as a drive. In
    // "/mnt/data/x" the "d" is followed by "a", so that path goes to the share.
    if (path.starts_with(MOUNTS) && path.size() > MOUNTS.size() &&
        std::isalpha(static_cast<unsigned char>(path[MOUNTS.size()])) &&
        (path.size() == MOUNTS.size() + 1 || path[MOUNTS.size() + 1] == '/')) {
        std::string drive(1, static_cast<char>(std::toupper(static_cast<unsigned char>(path[MOUNTS.size()]))));
        std::string_view rest = path.substr(MOUNTS.size() + 1);
        return drive + ":" + (rest.empty() ? std::string("\\") : backslashed(rest));
    }
    // Without a distribution name no share path can be built, so the path is returned as it came.
    if (!path.starts_with('/') || distro.empty()) return std::string(path);
    return "\\\\wsl.localhost\\" + std::string(distro) + backslashed(path);
}

bool is_wsl_release(std::string_view osrelease) {
    std::string lower(osrelease);
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return lower.find("microsoft") != std::string::npos || lower.find("wsl") != std::string::npos;
}

// A file that cannot be opened counts as not WSL.
bool detect_wsl() {
    std::ifstream file("/proc/sys/kernel/osrelease");
    if (!file) return false;
    std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    return is_wsl_release(text);
}

// Forks twice, so that the launcher is no child of this process and leaves no zombie to reap.
// Success means that the program was executed, not that it opened the target.
Status spawn_detached(const Launcher& launcher) {
    // Everything the children use is made before the fork.
    std::vector<std::string> words;
    words.push_back(launcher.program);
    words.insert(words.end(), launcher.args.begin(), launcher.args.end());
    std::vector<char*> argv;
    // These pointers lead into the strings of words, which must not grow or change until the fork;
    // a reallocation would leave them dangling.
    for (std::string& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    std::vector<std::string> environment = child_environment(launcher);
    std::vector<char*> envp;
    for (std::string& entry : environment) envp.push_back(entry.data());
    envp.push_back(nullptr);

    // The write end closes on a successful exec, so an empty read means "executed".
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return os_error(errno);
    if (fds[1] <= 2) {
        // Keep the write end clear of the standard descriptors the grandchild replaces.
        int moved = fcntl(fds[1], F_DUPFD_CLOEXEC, 3);
        // Saved at once, as the close below may overwrite errno.
        int error = errno;
        close(fds[1]);
        if (moved < 0) {
            close(fds[0]);
            return os_error(error);
        }
        fds[1] = moved;
    }

    pid_t child = fork();
    if (child < 0) {
        int error = errno;
        close(fds[0]);
        close(fds[1]);
        return os_error(error);
    }
    if (child == 0) {
        close(fds[0]);
        pid_t grandchild = fork();
        if (grandchild < 0) {
            report_errno(fds[1], errno);
            _exit(127);
        }
        // The middle process exits right away, which orphans the grandchild and lets the parent's
        // waitpid return promptly.
        if (grandchild > 0) _exit(0);
        exec_detached(fds[1], argv[0], argv.data(), envp.data());
    }
    // Needed before the read loop: while the parent held a write end itself, the read would never
    // see end of file.
    close(fds[1]);
    while (waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
    }

    int reported = 0;
    std::size_t got = 0;
    char* into = reinterpret_cast<char*>(&reported);
    while (got < sizeof reported) {
        ssize_t n = read(fds[0], into + got, sizeof reported - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
    }
    close(fds[0]);
    // A complete int is the errno of a failed step in a child. With nothing read, the exec closed
    // the pipe and the start succeeded.
    if (got == sizeof reported) return os_error(reported);
    return {};
}

// Returns at the first launcher that starts, otherwise with the error of the last one tried. If
// none of the programs is installed, that is the "no such file" error from kde-open.
Status open_with_default(std::string_view target, bool wsl) {
    Status last = Error{"no launcher to try"};
    for (const Launcher& launcher : launchers_for(target, wsl)) {
        last = spawn_detached(launcher);
        if (last.ok()) return last;
    }
    return last;
}

}  // namespace platform::opener
