// The single-instance plugin: the first start owns a name on the session bus; a later
// start hands its command line to the owner and ends before anything is shown.
#include <unistd.h>

#include <cstdio>

#include "platform/plugins/single_instance.h"
#include "shell_state.h"
#include "single_instance/bus_service.h"

namespace platform::single_instance {
namespace {

class SingleInstancePlugin final : public Plugin {
public:
    explicit SingleInstancePlugin(Callback callback) : callback_(callback) {}

    std::string_view name() const override { return "single-instance"; }

    Status initialize(const ShellHandle& shell) override {
        std::string name = bus_name(shell.context().settings.identifier);
        if (!is_well_known_name(name)) fatal("invalid single-instance bus name \"" + name + "\"");
        std::string path = object_path(name);

        // A weak reference: the shell owns this plugin, and the handler must not keep
        // the shell alive.
        std::weak_ptr<ShellState> weak = shell.internal().weak_from_this();
        Callback callback = callback_;
        auto [claim, service] = BusService::claim(name, path, [weak, callback](std::vector<std::string> argv,
                                                                                std::string cwd) {
            auto state = weak.lock();
            if (state && callback != nullptr) callback(ShellHandle(state), std::move(argv), std::move(cwd));
        });

        switch (claim) {
        case Claim::Primary:
            service_ = std::move(service);
            break;
        case Claim::Taken:
            call_running_instance(name, path, own_arguments(), own_working_folder());
            shell.cleanup_before_exit();
            std::fflush(nullptr);
            // No destructors: the bus library's threads are still running.
            _exit(0);
        case Claim::Unavailable:
            // Without a bus the program runs unprotected.
            break;
        }
        return {};
    }

    void on_exit(const ShellHandle& shell) override {
        (void)shell;
        if (service_) service_->release_name();
    }

private:
    const Callback callback_;
    std::unique_ptr<BusService> service_;
};

}  // namespace

std::string bus_name(std::string_view identifier) { return std::string(identifier) + ".SingleInstance"; }

std::string object_path(std::string_view bus_name) {
    std::string path = "/";
    path += bus_name;
    for (char& c : path) {
        if (c == '.') c = '/';
    }
    for (char& c : path) {
        if (c == '-') c = '_';
    }
    return path;
}

std::unique_ptr<Plugin> init(Callback callback) { return std::make_unique<SingleInstancePlugin>(callback); }

}  // namespace platform::single_instance
