// Entry point: describes the application to the shell, builds the application context
// on a thread of its own, builds the application and hands the main thread to the
// event loop.
#include <pthread.h>

#include <cerrno>
#include <memory>
#include <optional>
#include <utility>

#include "application_context.h"
#include "platform/plugins/notification.h"
#include "platform/plugins/opener.h"
#include "platform/plugins/single_instance.h"
#include "platform/plugins/window_state.h"
#include "platform/shell.h"
#include "tovira.h"

namespace {

// What the context thread is given and what it hands back.
struct ContextJob {
    std::optional<platform::AssetTable> asset_table;
    std::optional<platform::ApplicationContext> context;
};

void* build_context_thread(void* arg) {
    auto* job = static_cast<ContextJob*>(arg);
    job->context.emplace(build_application_context(std::move(*job->asset_table)));
    job->asset_table.reset();
    return nullptr;
}

// Runs build_application_context on a thread with a stack of CONTEXT_THREAD_STACK_SIZE
// and waits for its record. std::thread cannot set a stack size, hence pthreads.
platform::ApplicationContext build_context_on_own_thread(platform::AssetTable asset_table) {
    ContextJob job;
    job.asset_table.emplace(std::move(asset_table));

    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    int error = pthread_attr_setstacksize(&attributes, CONTEXT_THREAD_STACK_SIZE);
    pthread_t thread{};
    if (error == 0) error = pthread_create(&thread, &attributes, build_context_thread, &job);
    pthread_attr_destroy(&attributes);
    if (error != 0)
        platform::fatal("unable to create thread with 8MiB stack: " + platform::os_error_text(error));
    pthread_setname_np(thread, "context-builder");
    pthread_join(thread, nullptr);
    return std::move(*job.context);
}

}  // namespace

int main() {
    auto builder = platform::Builder::with_defaults();
    builder.plugin(platform::single_instance::init(on_second_instance));
    builder.plugin(platform::window_state::Builder()
                       .with_filename(".window-state.json")
                       .with_state_flags(platform::window_state::ALL)
                       .with_denylist({})
                       .skip_initial_state({})
                       .build());
    builder.plugin(platform::opener::init());
    builder.plugin(platform::notification::init());
    builder.invoke_handler(dispatch_command);
    builder.setup(setup_app);

    platform::ApplicationContext context = build_context_on_own_thread(make_asset_table());

    auto app = builder.build(std::move(context));
    if (!app) platform::fatal("Tovira n'a pas pu démarrer: " + app.error().message);
    app->run();
}
