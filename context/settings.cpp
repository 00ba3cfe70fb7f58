/*
 * Builds the shell's settings and the package record from fixed values, both drawing on one name
 * and one version constant so that they agree.
 */
#include "settings.h"

#include <string_view>

namespace {

constexpr std::string_view PRODUCT_NAME = "Tovira";
// Must stay a semantic version: the settings take it as plain text, but make_package_description
// parses it.
constexpr std::string_view VERSION = "1.0.0";

}  // namespace

platform::ApplicationSettings make_application_settings() {
    platform::ApplicationSettings settings;
    settings.product_name = PRODUCT_NAME;
    settings.version = VERSION;
    settings.identifier = APPLICATION_IDENTIFIER;
    settings.frontend_folder = "../shell";
    settings.bundle_icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png",
                             "icons/icon.icns", "icons/icon.ico"};
    settings.rpm_release = "1";
    settings.macos_minimum_system_version = "10.13";
    settings.ios_minimum_system_version = "14.0";
    settings.dmg_window_size = {660, 400};
    // Both positions share y 170 and mirror each other about the middle of the window: (180 + 480)
    // / 2 = 330, half of 660.
    settings.dmg_app_position = {180, 170};
    settings.dmg_applications_folder_position = {480, 170};
    settings.gtk_application_id_enabled = false;
    settings.freeze_prototype = false;
    settings.global_page_api = false;
    settings.content_security_policy = std::nullopt;
    return settings;
}

platform::PackageDescription make_package_description() {
    auto version = platform::SemVer::parse(VERSION);
    if (!version)
        platform::fatal("invalid package version \"" + std::string(VERSION) + "\": " + version.error().message);
    // The last three members are views, so their text must outlive the record, as string literals
    // do.
    return platform::PackageDescription{
        .name = std::string(PRODUCT_NAME),
        .version = std::move(*version),
        .authors = "Tovira",
        .description = "Tovira pour ordinateur",
        .package_name = "tovira-desktop",
    };
}
