/*
 * Pins the fixed data the application is built from: the settings that one factory returns and the
 * package description that another returns. The tests call the factory afresh and compare fields
 * with literals, so a value changed in the product has to be changed here too. The identifier is
 * compared with its constant first and then checked for its shape in a test of its own.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "settings.h"

TEST(ApplicationSettings, HoldTheProductsValues) {
    const auto s = make_application_settings();
    EXPECT_EQ(s.product_name, "Tovira");
    EXPECT_EQ(s.version, "1.0.0");
    EXPECT_EQ(s.identifier, APPLICATION_IDENTIFIER);
    EXPECT_EQ(s.frontend_folder, "../shell");
    EXPECT_EQ(s.bundle_icons,
              (std::vector<std::string>{"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png",
                                        "icons/icon.icns", "icons/icon.ico"}));
    EXPECT_EQ(s.rpm_release, "1");
    EXPECT_EQ(s.macos_minimum_system_version, "10.13");
    EXPECT_EQ(s.ios_minimum_system_version, "14.0");
    EXPECT_EQ(s.dmg_window_size.width, 660u);
    EXPECT_EQ(s.dmg_window_size.height, 400u);
    EXPECT_EQ(s.dmg_app_position.x, 180u);
    EXPECT_EQ(s.dmg_app_position.y, 170u);
    EXPECT_EQ(s.dmg_applications_folder_position.x, 480u);
    EXPECT_EQ(s.dmg_applications_folder_position.y, 170u);
    EXPECT_FALSE(s.gtk_application_id_enabled);
    EXPECT_FALSE(s.freeze_prototype);
    EXPECT_FALSE(s.global_page_api);
    // No policy is set at all, which is not the same as an empty one.
    EXPECT_FALSE(s.content_security_policy.has_value());
}

TEST(ApplicationSettings, IdentifierHasThreeLabelsEndingInDesktop) {
    const std::string id = make_application_settings().identifier;
    // Two dots make three labels. With the checks below for a leading dot and for two dots in a
    // row, and the suffix fixing the last label, no label can be empty.
    EXPECT_EQ(std::count(id.begin(), id.end(), '.'), 2);
    EXPECT_TRUE(id.ends_with(".desktop"));
    EXPECT_FALSE(id.starts_with("."));
    EXPECT_EQ(id.find(".."), std::string::npos);
}

TEST(PackageDescription, HoldsNameVersionAndTexts) {
    const auto p = make_package_description();
    EXPECT_EQ(p.name, "Tovira");
    EXPECT_EQ(p.version, (platform::SemVer{1, 0, 0, {}, {}}));
    EXPECT_TRUE(p.version.pre_release.empty());
    EXPECT_EQ(p.authors, "Tovira");
    EXPECT_EQ(p.description, "Tovira pour ordinateur");
    EXPECT_EQ(p.description.size(), 22u);
    EXPECT_EQ(p.package_name, "tovira-desktop");
}
