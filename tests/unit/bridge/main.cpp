// Runs the bridge's tests; when no display is set, starts a private Xvfb for the
// webview tests (they skip when neither is available).
#include <cstdlib>
#include <string>

#include <unistd.h>

#include <gio/gio.h>
#include <glib-unix.h>
#include <gtest/gtest.h>

namespace {

class PrivateDisplay : public ::testing::Environment {
public:
    void SetUp() override {
        const char* display = g_getenv("DISPLAY");
        if (display != nullptr && *display != '\0') return;
        gchar* xvfb = g_find_program_in_path("Xvfb");
        if (xvfb == nullptr) return;
        int fds[2];
        if (!g_unix_open_pipe(fds, FD_CLOEXEC, nullptr)) {
            g_free(xvfb);
            return;
        }
        GSubprocessLauncher* launcher = g_subprocess_launcher_new(G_SUBPROCESS_FLAGS_STDERR_SILENCE);
        g_subprocess_launcher_take_fd(launcher, fds[1], 3);
        server_ = g_subprocess_launcher_spawn(launcher, nullptr, xvfb, "-displayfd", "3", "-nolisten", "tcp",
                                              "-screen", "0", "1280x1024x24", nullptr);
        g_object_unref(launcher);
        g_free(xvfb);
        if (server_ == nullptr) {
            close(fds[0]);
            return;
        }
        // Xvfb writes the display number, then a newline, once it accepts clients.
        std::string number;
        char c = 0;
        while (read(fds[0], &c, 1) == 1 && c != '\n') number.push_back(c);
        close(fds[0]);
        if (!number.empty()) g_setenv("DISPLAY", (":" + number).c_str(), TRUE);
    }
    void TearDown() override {
        if (server_ == nullptr) return;
        g_subprocess_force_exit(server_);
        g_subprocess_wait(server_, nullptr, nullptr);
        g_object_unref(server_);
        server_ = nullptr;
    }

private:
    GSubprocess* server_ = nullptr;
};

}  // namespace

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    ::testing::AddGlobalTestEnvironment(new PrivateDisplay);
    return RUN_ALL_TESTS();
}
