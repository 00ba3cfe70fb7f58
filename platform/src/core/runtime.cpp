/*
 * Runs tasks on detached threads that share one queue. The first spawn() creates both; each call
 * then appends its task and wakes a worker, which takes from the front. The destructor drops tasks
 * not yet taken and tells the workers to leave, while their shares keep the queue alive.
 */
#include "core/runtime.h"

#include <algorithm>
#include <system_error>
#include <thread>

#include "platform/result.h"

namespace platform::core {

WorkerPool::~WorkerPool() {
    std::shared_ptr<Queue> queue;
    {
        std::lock_guard lock(start_mutex_);
        queue = queue_;
    }
    if (!queue) return;
    std::lock_guard lock(queue->mutex);
    queue->shutting_down = true;
    queue->tasks.clear();
    queue->wake.notify_all();
}

void WorkerPool::spawn(std::function<void()> task) {
    std::shared_ptr<Queue> queue;
    {
        std::lock_guard lock(start_mutex_);
        if (!queue_) {
            queue_ = std::make_shared<Queue>();
            // hardware_concurrency() may be 0 when unknown, which gives 2 workers; 16 gives 4.
            unsigned count = std::clamp(std::thread::hardware_concurrency(), 2u, 4u);
            // The workers are detached and share the queue, so the pool's owner may go
            // away (even from a worker thread) without joining a thread that runs a task.
            for (unsigned i = 0; i < count; ++i) {
                try {
                    std::thread(work, queue_).detach();
                } catch (const std::system_error&) {
                    fatal("failed to spawn thread");
                }
            }
        }
        queue = queue_;
    }
    std::lock_guard lock(queue->mutex);
    queue->tasks.push_back(std::move(task));
    queue->wake.notify_one();
}

void WorkerPool::work(std::shared_ptr<Queue> queue) {
    for (;;) {
        std::function<void()> task;
        {
            std::unique_lock lock(queue->mutex);
            queue->wake.wait(lock, [&] { return queue->shutting_down || !queue->tasks.empty(); });
            // Tested after every wake-up and before front(), since the queue may be empty at
            // shutdown.
            if (queue->shutting_down) return;
            task = std::move(queue->tasks.front());
            queue->tasks.pop_front();
        }
        // Runs unlocked, so a task may itself call spawn().
        task();
    }
}

}  // namespace platform::core
