// The one way onto the event loop: a persistent GSource that runs closures posted from
// any thread, in posting order.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include <glib.h>

#include "platform/result.h"

namespace platform::core {

class MainDispatcher {
public:
    // The calling thread becomes the loop's thread; the source is attached to context
    // (the default main context when null).
    explicit MainDispatcher(GMainContext* context = nullptr);
    ~MainDispatcher();
    MainDispatcher(const MainDispatcher&) = delete;
    MainDispatcher& operator=(const MainDispatcher&) = delete;

    bool is_main_thread() const { return std::this_thread::get_id() == owner_; }

    // Queues fn for the loop even when called on its thread. False once stopped.
    bool post(std::function<void()> fn);
    // Runs fn at once on the loop's thread, else posts it.
    bool run_or_post(std::function<void()> fn) {
        if (is_main_thread()) {
            fn();
            return true;
        }
        return post(std::move(fn));
    }

    // Runs fn on the loop's thread and answers its result. From another thread the
    // caller waits; when the loop stops before fn ran, the call fails instead.
    template <class T>
    Result<T> call(std::function<Result<T>()> fn);

    // Refuses further posts and drops what is queued (waiting callers get a failure).
    void stop();
    bool stopped() const;

    // Runs what is queued; called by the source on the loop's thread.
    void drain();

private:

    std::thread::id owner_;
    GSource* source_ = nullptr;
    mutable std::mutex mutex_;
    std::deque<std::function<void()>> queue_;
    bool stopped_ = false;
};

namespace detail {

template <class T>
struct Answer {
    std::mutex mutex;
    std::condition_variable ready;
    std::optional<Result<T>> value;

    void set(Result<T> result) {
        std::lock_guard lock(mutex);
        if (!value) value.emplace(std::move(result));
        ready.notify_all();
    }
    Result<T> wait() {
        std::unique_lock lock(mutex);
        ready.wait(lock, [this] { return value.has_value(); });
        return std::move(*value);
    }
};

// Held by the posted closure only: when the closure is dropped unrun (the loop
// stopped), the waiting caller is answered with a failure rather than left blocked.
template <class T>
struct AnswerGuard {
    explicit AnswerGuard(std::shared_ptr<Answer<T>> target) : answer(std::move(target)) {}
    AnswerGuard(const AnswerGuard&) = delete;
    AnswerGuard& operator=(const AnswerGuard&) = delete;
    std::shared_ptr<Answer<T>> answer;
    ~AnswerGuard() { answer->set(Error{"the event loop stopped before answering"}); }
};

}  // namespace detail

template <class T>
Result<T> MainDispatcher::call(std::function<Result<T>()> fn) {
    if (is_main_thread()) return fn();
    auto answer = std::make_shared<detail::Answer<T>>();
    auto guard = std::make_shared<detail::AnswerGuard<T>>(answer);
    bool posted = post([guard, fn = std::move(fn)] { guard->answer->set(fn()); });
    guard.reset();
    if (!posted) return Error{"the event loop is not running"};
    return answer->wait();
}

}  // namespace platform::core
