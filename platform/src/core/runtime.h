// The async runtime: a few worker threads that run tasks nobody waits for.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

namespace platform::core {

class WorkerPool {
public:
    WorkerPool() = default;
    ~WorkerPool();
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    // Starts the workers on first use.
    void spawn(std::function<void()> task);

private:
    struct Queue {
        std::mutex mutex;
        std::condition_variable wake;
        std::deque<std::function<void()>> tasks;
        bool shutting_down = false;
    };
    static void work(std::shared_ptr<Queue> queue);

    std::mutex start_mutex_;
    std::shared_ptr<Queue> queue_;
};

}  // namespace platform::core
