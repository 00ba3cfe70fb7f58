// A main context and its loop, run by a thread of their own: the bus threads of the
// plugins, whose callbacks must never wait for the application's event loop.
#pragma once

#include <thread>

#include <glib.h>

namespace platform::core {

struct LoopThread {
    GMainContext* context = g_main_context_new();
    GMainLoop* loop = g_main_loop_new(context, FALSE);
    std::thread worker;  // started by the owner, runs the loop

    LoopThread() = default;
    LoopThread(const LoopThread&) = delete;
    LoopThread& operator=(const LoopThread&) = delete;
    // An owner whose members the thread uses calls quit_and_join in its own destructor,
    // before those members go.
    ~LoopThread() {
        quit_and_join();
        g_main_loop_unref(loop);
        g_main_context_unref(context);
    }

    // Asks the loop to quit and waits for the thread. The quit is attached to the
    // context rather than called, so that it is not lost when the loop has not run yet.
    void quit_and_join() {
        if (!worker.joinable()) return;
        GSource* source = g_idle_source_new();
        g_source_set_callback(source, quit, loop, nullptr);
        g_source_attach(source, context);
        g_source_unref(source);
        worker.join();
    }

private:
    static gboolean quit(gpointer data) {
        g_main_loop_quit(static_cast<GMainLoop*>(data));
        return G_SOURCE_REMOVE;
    }
};

}  // namespace platform::core
