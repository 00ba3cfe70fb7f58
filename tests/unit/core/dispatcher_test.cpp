/*
 * Checks how closures cross from other threads into a GLib main loop: posted ones wait for the
 * loop, run_or_post runs at once on the loop's own thread, and call blocks another thread until
 * the answer is there or the dispatcher stops. The fixture gives each test a private context, and
 * the test's thread plays the loop by iterating it by hand, so what is queued stays queued until
 * the test lets it run.
 */
#include "core/dispatcher.h"

#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

using platform::core::MainDispatcher;

// A private main context, so the tests do not depend on anything else on the default one.
class DispatcherTest : public ::testing::Test {
protected:
    // Pushing also acquires the context for this thread, so the test's thread owns it until the
    // destructor pops it; push and pop have to happen on the same thread.
    DispatcherTest() : context_(g_main_context_new()) { g_main_context_push_thread_default(context_); }
    ~DispatcherTest() override {
        // The dispatcher goes first, while its context is still pushed and referenced.
        dispatcher_.reset();
        g_main_context_pop_thread_default(context_);
        g_main_context_unref(context_);
    }
    void make() { dispatcher_ = std::make_unique<MainDispatcher>(context_); }
    // Runs the context until done() holds; every wake-up is a real dispatch.
    template <class Done>
    void iterate_until(Done done) {
        while (!done()) g_main_context_iteration(context_, TRUE);
    }

    GMainContext* context_;
    std::unique_ptr<MainDispatcher> dispatcher_;
};

TEST_F(DispatcherTest, RunsPostsFromSeveralThreadsInEachThreadsOrder) {
    make();
    constexpr int threads = 4, per_thread = 500;
    std::vector<std::pair<int, int>> seen;  // touched on this (the loop's) thread only
    std::vector<std::thread> posters;
    for (int t = 0; t < threads; ++t) {
        posters.emplace_back([&, t] {
            for (int i = 0; i < per_thread; ++i)
                ASSERT_TRUE(dispatcher_->post([&seen, t, i] { seen.emplace_back(t, i); }));
        });
    }
    // Ends at 2000 entries, 4 threads times 500 posts. A lost closure would leave the loop blocked
    // here.
    iterate_until([&] { return seen.size() == threads * per_thread; });
    for (auto& poster : posters) poster.join();

    // next[t] is the number expected from thread t. Threads may interleave freely, but within one
    // the numbers must run 0, 1, 2 and so on.
    std::vector<int> next(threads, 0);
    for (auto [t, i] : seen) {
        EXPECT_EQ(i, next[t]) << "thread " << t;
        next[t] = i + 1;
    }
}

TEST_F(DispatcherTest, PostFromTheLoopThreadWaitsForTheLoopButRunOrPostRunsAtOnce) {
    make();
    std::vector<int> order;
    // Queued first yet numbered 2: it waits for the loop, while the closure after it runs before
    // run_or_post returns.
    ASSERT_TRUE(dispatcher_->post([&] { order.push_back(2); }));
    ASSERT_TRUE(dispatcher_->run_or_post([&] { order.push_back(1); }));
    EXPECT_EQ(order, std::vector<int>{1});
    // A closure that posts more: the new work runs after what was already queued.
    ASSERT_TRUE(dispatcher_->post([&] {
        order.push_back(3);
        (void)dispatcher_->post([&] { order.push_back(5); });
    }));
    // Queued before the closure above has run, so 4 comes ahead of the 5 posted from inside it.
    ASSERT_TRUE(dispatcher_->post([&] { order.push_back(4); }));
    iterate_until([&] { return order.size() == 5; });
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3, 4, 5}));
}

TEST_F(DispatcherTest, CallFromAnotherThreadWaitsForTheLoopsAnswer) {
    make();
    EXPECT_EQ(*dispatcher_->call<int>([] { return platform::Result<int>(7); }), 7);  // at once here

    std::atomic<bool> finished{false};
    std::optional<platform::Result<std::thread::id>> answer;
    std::thread caller([&] {
        answer.emplace(dispatcher_->call<std::thread::id>(
            [] { return platform::Result<std::thread::id>(std::this_thread::get_id()); }));
        finished = true;
        // The loop may be asleep in the context, where a changed flag is not noticed. The wakeup
        // follows the store, so the condition holds when it is asked again.
        g_main_context_wakeup(context_);
    });
    iterate_until([&] { return finished.load(); });
    caller.join();
    ASSERT_TRUE(answer->ok());
    EXPECT_EQ(answer->value(), std::this_thread::get_id());
}

TEST_F(DispatcherTest, CallFailsInsteadOfBlockingWhenTheLoopStops) {
    make();
    std::atomic<bool> posted{false};
    std::optional<platform::Result<int>> pending;
    std::thread caller([&] {
        pending.emplace(dispatcher_->call<int>([&] {
            ADD_FAILURE() << "ran after the loop stopped";
            return platform::Result<int>(1);
        }));
    });
    // The call is queued (the loop is not iterated); stopping drops it and frees the caller.
    while (!posted) {
        g_main_context_acquire(context_);
        // Looks for a ready source without dispatching it, so the queued closure is seen but not
        // run.
        posted = g_main_context_pending(context_);
        g_main_context_release(context_);
        std::this_thread::yield();
    }
    dispatcher_->stop();
    // This join would hang if stop left the queued call waiting.
    caller.join();
    ASSERT_FALSE(pending->ok());

    std::optional<platform::Result<int>> late;
    std::thread late_caller([&] { late.emplace(dispatcher_->call<int>([] { return platform::Result<int>(2); })); });
    late_caller.join();
    EXPECT_FALSE(late->ok());
    EXPECT_FALSE(dispatcher_->post([] {}));
}

}  // namespace
