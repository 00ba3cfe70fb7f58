// The notification plugin: the page's Notification interface and the Notify call.
#include <unistd.h>

#include <climits>

#include <gio/gio.h>

#include "core/gobject.h"
#include "notification_script.h"
#include "platform/plugins/notification.h"

namespace platform::notification {

namespace {

using core::GErrorOut;
using core::GErrorPtr;
using core::GObjectPtr;
using core::GVariantPtr;


std::optional<std::string> given_text(const nlohmann::json& options, const char* name) {
    if (!options.is_object()) return std::nullopt;
    auto found = options.find(name);
    if (found == options.end() || !found->is_string()) return std::nullopt;
    std::string value = found->get<std::string>();
    if (value.empty()) return std::nullopt;
    return value;
}

GVariant* parameters(const NotifyArgs& args) {
    GVariantBuilder actions;
    g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
    for (const std::string& action : args.actions) g_variant_builder_add(&actions, "s", action.c_str());
    GVariantBuilder hints;
    g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
    if (args.sound) g_variant_builder_add(&hints, "{sv}", "sound-name", g_variant_new_string(args.sound->c_str()));
    return g_variant_new("(susssasa{sv}i)", args.app_name.c_str(), args.replaces_id, args.app_icon.c_str(),
                         args.summary.c_str(), args.body.c_str(), &actions, &hints, args.expire_timeout);
}

// GVariant strings must be valid UTF-8; anything else would abort the builder.
std::string valid_utf8(std::string text) {
    if (g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr)) return text;
    core::GCharPtr fixed(g_utf8_make_valid(text.data(), static_cast<gssize>(text.size())));
    return fixed.get();
}

class NotificationPlugin final : public Plugin {
public:
    std::string_view name() const override { return "notification"; }

    Status initialize(const ShellHandle& shell) override {
        executable_ = executable_name();
        product_name_ = shell.context().settings.product_name;
        return {};
    }

    std::vector<std::string> page_scripts() const override { return {std::string(NOTIFICATION_SCRIPT)}; }

    bool handle_command(const std::string& command, Invocation& invocation) override {
        if (command == "notify") {
            const auto* body = std::get_if<nlohmann::json>(&invocation.request.body);
            nlohmann::json options;
            if (body != nullptr && body->is_object() && body->contains("options")) options = body->at("options");
            NotifyArgs args = notify_args(options, executable_, product_name_);
            invocation.resolver.resolve(nullptr);
            // The page is not told whether the notification could be shown.
            invocation.shell().spawn([args = std::move(args)] { (void)send_notify(args); });
            return true;
        }
        if (command == "request_permission") {
            invocation.resolver.resolve("granted");
            return true;
        }
        if (command == "is_permission_granted") {
            invocation.resolver.resolve(true);
            return true;
        }
        return false;
    }

private:
    std::string executable_;
    std::string product_name_;
};

}  // namespace

NotifyArgs notify_args(const nlohmann::json& options, std::string_view executable_name,
                       std::string_view product_name) {
    NotifyArgs args;
    args.app_name = valid_utf8(std::string(executable_name));
    args.app_icon = valid_utf8(given_text(options, "icon").value_or(std::string(executable_name)));
    args.summary = valid_utf8(given_text(options, "title").value_or(std::string(product_name)));
    args.body = valid_utf8(given_text(options, "body").value_or(""));
    if (auto sound = given_text(options, "sound")) args.sound = valid_utf8(std::move(*sound));
    return args;
}

std::string executable_name() {
    char path[PATH_MAX];
    ssize_t length = readlink("/proc/self/exe", path, sizeof path);
    if (length <= 0) return {};
    std::string_view full(path, static_cast<std::size_t>(length));
    std::size_t slash = full.rfind('/');
    return std::string(slash == std::string_view::npos ? full : full.substr(slash + 1));
}

Status send_notify(const NotifyArgs& args) {
    GErrorPtr error;
    auto bus = GObjectPtr<GDBusConnection>::adopt(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, GErrorOut(error)));
    if (!bus) return Error{core::message_of(error, "no session bus")};
    GVariantPtr reply(g_dbus_connection_call_sync(bus.get(), "org.freedesktop.Notifications",
                                                  "/org/freedesktop/Notifications", "org.freedesktop.Notifications",
                                                  "Notify", parameters(args), G_VARIANT_TYPE("(u)"),
                                                  G_DBUS_CALL_FLAGS_NONE, -1, nullptr, GErrorOut(error)));
    if (!reply) return Error{core::message_of(error, "Notify failed")};
    return {};
}

std::unique_ptr<Plugin> init() { return std::make_unique<NotificationPlugin>(); }

}  // namespace platform::notification
