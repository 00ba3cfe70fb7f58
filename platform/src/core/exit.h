// The application's end: exit requests, the signals that ask for one, and the end of
// the process itself.
#pragma once

#include <memory>

#include <glib.h>

#include "shell_state.h"

namespace platform {

// SIGTERM (a session's logout, kill), SIGINT (Ctrl+C in a terminal) and SIGHUP (the
// terminal gone) end the application as an exit request with code 0 does. The signals
// only wake the default main context; the request is made on the event loop, where
// the exit's clean-up may do what no signal handler could.
//
// Made with the application's description, before the program starts threads of its
// own and before the libraries start theirs, so that no moment of the start is left
// with a signal at its default disposition (which ends the process at once). Used on
// the event-loop thread only.
class ExitSignals {
public:
    ExitSignals();  // watches the signals from now on
    ~ExitSignals();
    ExitSignals(const ExitSignals&) = delete;
    ExitSignals& operator=(const ExitSignals&) = delete;

    // The application that a signal ends. One that came before is delivered now.
    void deliver_to(std::weak_ptr<ShellState> state);

private:
    static gboolean on_signal(gpointer self);

    guint sources_[3] = {};
    std::weak_ptr<ShellState> state_;
    bool pending_ = false;
};

namespace core {

// On the event-loop thread: asks the loop to end with the code. The first request
// decides the code; later ones find the loop already ending.
void request_exit(ShellState& state, int code);

// Whether an exit has been asked for (event-loop thread).
bool exit_requested(const ShellState& state);

// Ends the process with the code after the clean-up before exit (plugins' exit
// handlers, the tray's files). Its end does not run static destructors or atexit
// handlers: threads of the program, of the bus library and of the web engine are
// still running and may be using what those would tear down.
//
// The process ends once. A later call from the thread that is ending it (an exit
// handler asking to exit) returns, and the end goes on; one from another thread
// waits for that end.
void end_process(const ShellHandle& shell, int code);

}  // namespace core
}  // namespace platform
