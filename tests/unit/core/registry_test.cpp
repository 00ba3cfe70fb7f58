// The handle's registries, which need no display: plugin states and grant scopes.
#include <condition_variable>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "core/core.h"

namespace {

// The least a handle needs here: a default state with an empty core. No builder runs, so no
// application is started.
std::shared_ptr<platform::ShellState> bare_state() {
    auto state = std::make_shared<platform::ShellState>();
    state->core = std::make_unique<platform::ShellState::Core>();
    return state;
}

struct Counter {
    int value = 0;
};

TEST(PluginStates, OneValuePerTypeAndTheFirstStays) {
    platform::ShellHandle shell(bare_state());
    EXPECT_EQ(shell.state<Counter>(), nullptr);
    auto first = std::make_shared<Counter>(Counter{1});
    shell.manage(first);
    // The second value of the same type is dropped instead of replacing the first. The lookup goes
    // through a clone to show that handles share one registry.
    shell.manage(std::make_shared<Counter>(Counter{2}));
    EXPECT_EQ(shell.clone().state<Counter>(), first);
    EXPECT_EQ(shell.state<std::string>(), nullptr);
}

TEST(GrantScopes, AreThoseOfTheGrantsScopeIdsWithOneStoreEach) {
    auto state = bare_state();
    platform::ScopeLists lists;
    // The authority knows one scope id, 4, with empty lists; the 9 used below names nothing.
    state->context.authority.command_scope.emplace(4, std::move(lists));
    platform::ShellHandle shell(state);

    platform::CommandGrant scoped{platform::LocalOrigin{}, {}, {}, 4};
    platform::CommandGrant unscoped{platform::LocalOrigin{}, {}, {}, std::nullopt};
    platform::CommandGrant unknown{platform::LocalOrigin{}, {}, {}, 9};

    // Three grants go in and one pair comes out: a grant without a scope id and one with an
    // unknown id are passed over without an error.
    auto scopes = shell.scopes_of({&unscoped, &scoped, &unknown});
    ASSERT_EQ(scopes.size(), 1u);
    // Compares addresses: the pair points into the authority's own map and holds no copy, so it is
    // valid while that entry lives.
    EXPECT_EQ(scopes[0].first, &state->context.authority.command_scope.at(4));
    ASSERT_NE(scopes[0].second, nullptr);
    // The store is made once and found again, so what a plugin derives is kept.
    auto again = shell.scopes_of({&scoped});
    ASSERT_EQ(again.size(), 1u);
    EXPECT_EQ(again[0].second, scopes[0].second);
}

TEST(LocalAddresses, AreTheAssetSchemeOnLocalhost) {
    auto state = bare_state();
    // Scheme and host must both match, while path, query and fragment play no part. The last
    // address below lacks the "//", so its "localhost" is a path and not a host.
    auto is_local = [&](const char* text) { return state->is_local(platform::url::parse(text).value()); };
    EXPECT_TRUE(is_local("tovira://localhost/"));
    EXPECT_TRUE(is_local("tovira://localhost/index.html?x#y"));
    EXPECT_FALSE(is_local("tovira://example.com/"));
    EXPECT_FALSE(is_local("https://localhost/"));
    EXPECT_FALSE(is_local("tovira:localhost"));
}

}  // namespace

namespace {

TEST(AsyncRuntime, RunsTasksOnSeveralWorkerThreads) {
    platform::ShellHandle shell(bare_state());
    // Two tasks that each wait for the other can only finish when they run side by side.
    struct Meeting {
        std::mutex mutex;
        std::condition_variable changed;
        int arrived = 0;
        std::vector<std::thread::id> workers;
    };
    auto meeting = std::make_shared<Meeting>();
    for (int i = 0; i < 2; ++i) {
        // Each task holds its own reference, so the meeting outlives the test body if a task is
        // still leaving its wait.
        shell.spawn([meeting] {
            std::unique_lock lock(meeting->mutex);
            ++meeting->arrived;
            meeting->workers.push_back(std::this_thread::get_id());
            meeting->changed.notify_all();
            // Waiting releases the mutex and lets the other task in. With a single worker the
            // first task would sit here and the second would not start.
            meeting->changed.wait(lock, [&] { return meeting->arrived >= 2; });
        });
    }
    std::unique_lock lock(meeting->mutex);
    // A task counts itself and records its thread under one hold of the mutex, so once 2 is seen
    // both ids are there to read. The limit turns a missing second worker into a failed wait.
    ASSERT_TRUE(meeting->changed.wait_for(lock, std::chrono::seconds(30), [&] { return meeting->arrived == 2; }));
    EXPECT_NE(meeting->workers[0], meeting->workers[1]);
    for (auto worker : meeting->workers) EXPECT_NE(worker, std::this_thread::get_id());
}

}  // namespace
