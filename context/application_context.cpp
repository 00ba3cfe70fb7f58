/*
 * Assembles the context record from the settings, assets, icon, package description and authority.
 * The manifests must exist before the authority, which takes them over by move.
 */
#include "application_context.h"

#include <memory>

#include "embedded.h"
#include "grants.h"
#include "manifests.h"
#include "settings.h"

platform::ApplicationContext build_application_context(platform::AssetTable asset_table) {
    platform::ApplicationSettings settings = make_application_settings();
    // The table moves to the heap because the record holds it through an owning pointer; the
    // caller's argument is already given up.
    auto assets = std::make_unique<platform::AssetTable>(std::move(asset_table));
    platform::PackageDescription package = make_package_description();
    platform::ManifestMap manifests = build_manifests();
    platform::CommandAuthority authority = build_command_authority(std::move(manifests));

    return platform::ApplicationContext{
        .settings = std::move(settings),
        .asset_table = std::move(assets),
        .default_window_icon = default_window_icon(),
        .app_icon = std::nullopt,
        .tray_icon = std::nullopt,
        .package_description = std::move(package),
        .isolation = platform::Isolation::Plain,
        .authority = std::move(authority),
        .global_api_scripts = std::nullopt,
    };
}
