/*
 * Turns signals and exit calls into one recorded code that quits the main loop, and then ends the
 * process. A signal goes to request_exit() when the application is known, else it is noted for
 * deliver_to() to act on.
 */
#include "core/exit.h"

#include <signal.h>
#include <unistd.h>

#include <cstdio>

#include <glib-unix.h>

#include "core/core.h"

namespace platform {

ExitSignals::ExitSignals() {
    const int numbers[] = {SIGTERM, SIGINT, SIGHUP};
    for (std::size_t i = 0; i < std::size(numbers); ++i) sources_[i] = g_unix_signal_add(numbers[i], on_signal, this);
}

ExitSignals::~ExitSignals() {
    for (guint source : sources_)
        if (source != 0) g_source_remove(source);
}

void ExitSignals::deliver_to(std::weak_ptr<ShellState> state) {
    state_ = std::move(state);
    if (!pending_) return;
    if (auto target = state_.lock()) core::request_exit(*target, 0);
}

gboolean ExitSignals::on_signal(gpointer self) {
    auto* signals = static_cast<ExitSignals*>(self);
    if (auto state = signals->state_.lock())
        core::request_exit(*state, 0);
    else
        signals->pending_ = true;
    // Removing the source here would leave a stale id in sources_ for the destructor.
    return G_SOURCE_CONTINUE;
}

namespace core {

void request_exit(ShellState& state, int code) {
    ShellState::Core& core = *state.core;
    if (core.exit_code) return;
    core.exit_code = code;
    g_main_loop_quit(core.loop);
}

bool exit_requested(const ShellState& state) { return state.core->exit_code.has_value(); }

void end_process(const ShellHandle& shell, int code) {
    ShellState::Core& core = *shell.internal().core;
    std::thread::id none;
    // A failed exchange writes the holder's id into none, which tells a nested call from another
    // thread's.
    if (!core.ending_thread.compare_exchange_strong(none, std::this_thread::get_id())) {
        if (none == std::this_thread::get_id()) return;
        // The thread that ends the process is busy with the clean-up and then ends it.
        for (;;) pause();
    }
    // Comes first, so threads waiting on queued closures get their failure before the clean-up.
    core.dispatcher.stop();
    shell.cleanup_before_exit();
    // _exit() does not flush stdio buffers.
    std::fflush(nullptr);
    _exit(code);
}

}  // namespace core
}  // namespace platform
