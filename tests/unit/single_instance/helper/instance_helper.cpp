// A program with nothing but the single-instance plugin and a plugin that notes what
// happens to it, started by the tests as a further instance.
//
//   instance_helper second [args...]  expected to hand over and exit 0 while building
//   instance_helper alone             expected to build (no bus) and print "built"
//
// TEST_IDENTIFIER names the application; TEST_MARKS names a file that the noting plugin
// appends "initialize" and "exit" lines to.
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "platform/plugins/single_instance.h"
#include "platform/shell.h"

namespace {

void note(const char* line) {
    const char* marks = std::getenv("TEST_MARKS");
    if (marks == nullptr) return;
    if (std::FILE* file = std::fopen(marks, "a")) {
        std::fprintf(file, "%s\n", line);
        std::fclose(file);
    }
}

class NotingPlugin final : public platform::Plugin {
public:
    std::string_view name() const override { return "noting"; }
    platform::Status initialize(const platform::ShellHandle&) override {
        note("initialize");
        return {};
    }
    void on_exit(const platform::ShellHandle&) override { note("exit"); }
};

void unexpected_call(const platform::ShellHandle&, std::vector<std::string>, std::string) {
    note("callback");
}

}  // namespace

int main(int argc, char** argv) {
    std::string mode = argc > 1 ? argv[1] : "";
    const char* identifier = std::getenv("TEST_IDENTIFIER");

    auto builder = platform::Builder::with_defaults();
    builder.plugin(platform::single_instance::init(unexpected_call));
    builder.plugin(std::make_unique<NotingPlugin>());
    platform::ApplicationContext context;
    context.settings.identifier = identifier != nullptr ? identifier : "test.single-instance.desktop";
    auto app = builder.build(std::move(context));
    if (!app) {
        std::fprintf(stderr, "build failed: %s\n", app.error().message.c_str());
        return 2;
    }
    std::printf("built\n");
    return mode == "second" ? 3 : 0;
}
