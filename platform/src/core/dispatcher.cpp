#include "core/dispatcher.h"

namespace platform::core {
namespace {

struct DispatcherSource {
    GSource base;
    MainDispatcher* owner;
};

gboolean dispatch_source(GSource* source, GSourceFunc, gpointer) {
    // Ready again only when something new is posted.
    g_source_set_ready_time(source, -1);
    reinterpret_cast<DispatcherSource*>(source)->owner->drain();
    return G_SOURCE_CONTINUE;
}

// GLib never writes to the table; it only asks for a non-const pointer.
const GSourceFuncs dispatcher_funcs = {nullptr, nullptr, dispatch_source, nullptr, nullptr, nullptr};

}  // namespace

MainDispatcher::MainDispatcher(GMainContext* context) : owner_(std::this_thread::get_id()) {
    source_ = g_source_new(const_cast<GSourceFuncs*>(&dispatcher_funcs), sizeof(DispatcherSource));
    reinterpret_cast<DispatcherSource*>(source_)->owner = this;
    g_source_set_name(source_, "tovira-dispatcher");
    g_source_set_ready_time(source_, -1);
    g_source_attach(source_, context);
}

MainDispatcher::~MainDispatcher() {
    stop();
    g_source_destroy(source_);
    g_source_unref(source_);
}

bool MainDispatcher::post(std::function<void()> fn) {
    {
        std::lock_guard lock(mutex_);
        if (stopped_) return false;
        queue_.push_back(std::move(fn));
    }
    // Safe from any thread: wakes the loop's context when another thread owns it.
    g_source_set_ready_time(source_, 0);
    return true;
}

void MainDispatcher::drain() {
    std::deque<std::function<void()>> batch;
    {
        std::lock_guard lock(mutex_);
        batch.swap(queue_);
    }
    // What the closures post meanwhile goes to the next round, after this batch.
    while (!batch.empty()) {
        std::function<void()> fn = std::move(batch.front());
        batch.pop_front();
        fn();
    }
}

void MainDispatcher::stop() {
    std::deque<std::function<void()>> dropped;
    {
        std::lock_guard lock(mutex_);
        stopped_ = true;
        dropped.swap(queue_);
    }
    // Dropped outside the lock: their guards answer waiting callers.
}

bool MainDispatcher::stopped() const {
    std::lock_guard lock(mutex_);
    return stopped_;
}

}  // namespace platform::core
