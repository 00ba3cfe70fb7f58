// Recording programs in a private folder put first on PATH: each writes its arguments
// (and a few facts about how it was started) to a file named after it.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace opener_test {

class RecorderFolder {
public:
    RecorderFolder() {
        std::string pattern = (std::filesystem::temp_directory_path() / "opener-test-XXXXXX").string();
        if (mkdtemp(pattern.data()) != nullptr) root_ = pattern;
        const char* path = std::getenv("PATH");
        saved_path_ = path != nullptr ? std::optional<std::string>(path) : std::nullopt;
    }
    ~RecorderFolder() {
        if (saved_path_)
            setenv("PATH", saved_path_->c_str(), 1);
        else
            unsetenv("PATH");
        std::error_code ignored;
        std::filesystem::remove_all(root_, ignored);
    }
    RecorderFolder(const RecorderFolder&) = delete;
    RecorderFolder& operator=(const RecorderFolder&) = delete;

    const std::filesystem::path& root() const { return root_; }

    // The program writes one argument per line, then "pid <pid>", "stat <its
    // /proc/self/stat>", "fd0 <what stdin was at start>" ... and a last line "end".
    void add_recorder(const std::string& name) const {
        std::filesystem::path out = root_ / (name + ".log");
        write_program(name,
                      "#!/bin/sh\n"
                      "f0=$(readlink /proc/$$/fd/0); f1=$(readlink /proc/$$/fd/1); f2=$(readlink /proc/$$/fd/2)\n"
                      "{\n"
                      "  for a in \"$@\"; do printf 'arg %s\\n' \"$a\"; done\n"
                      "  printf 'pid %s\\n' \"$$\"\n"
                      "  read -r stat < /proc/$$/stat; printf 'stat %s\\n' \"$stat\"\n"
                      "  printf 'fd0 %s\\nfd1 %s\\nfd2 %s\\n' \"$f0\" \"$f1\" \"$f2\"\n"
                      "  printf 'var %s\\n' \"$RECORDED_VARIABLE\"\n"
                      "  printf 'end\\n'\n"
                      "} > '" + out.string() + "'\n");
    }

    void write_program(const std::string& name, const std::string& text, mode_t mode = 0755) const {
        std::filesystem::path file = root_ / name;
        std::ofstream(file) << text;
        chmod(file.c_str(), mode);
    }

    // PATH: this folder alone, or in front of the original one.
    void use_alone() const { setenv("PATH", root_.c_str(), 1); }
    void use_first() const {
        std::string value = root_.string() + (saved_path_ ? ":" + *saved_path_ : "");
        setenv("PATH", value.c_str(), 1);
    }

    bool recorded(const std::string& name) const { return std::filesystem::exists(root_ / (name + ".log")); }

    // The recorded lines once the program has written them all; nullopt after 10 s.
    std::optional<std::vector<std::string>> wait_for(const std::string& name) const {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (std::chrono::steady_clock::now() < deadline) {
            std::ifstream file(root_ / (name + ".log"));
            std::vector<std::string> lines;
            for (std::string line; std::getline(file, line);) lines.push_back(line);
            if (!lines.empty() && lines.back() == "end") return lines;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return std::nullopt;
    }

private:
    std::filesystem::path root_;
    std::optional<std::string> saved_path_;
};

// The "arg ..." lines of a record.
inline std::vector<std::string> arguments(const std::vector<std::string>& lines) {
    std::vector<std::string> args;
    for (const std::string& line : lines)
        if (line.rfind("arg ", 0) == 0) args.push_back(line.substr(4));
    return args;
}

// The value of the line that starts with key and a blank.
inline std::string field(const std::vector<std::string>& lines, const std::string& key) {
    for (const std::string& line : lines)
        if (line.rfind(key + " ", 0) == 0) return line.substr(key.size() + 1);
    return {};
}

}  // namespace opener_test
