/*
 * Builds the application context from a fresh asset table and checks that the record carries the
 * program's fixed identity, its page, its window icon and its command authority, and leaves the
 * parts it does not use empty. The icon refers to pixel data held elsewhere, so the tests compare
 * addresses as well as sizes. The last test moves the record and reads the same parts through the
 * new one.
 */
#include <gtest/gtest.h>

#include <string>

#include "application_context.h"
#include "embedded.h"

TEST(ApplicationContext, RecordHoldsEveryPart) {
    const auto context = build_application_context(make_asset_table());

    EXPECT_EQ(context.settings.product_name, "Tovira");
    EXPECT_EQ(context.settings.identifier, APPLICATION_IDENTIFIER);
    EXPECT_EQ(context.package_description.version, (platform::SemVer{1, 0, 0, {}, {}}));
    EXPECT_EQ(context.package_description.package_name, "tovira-desktop");

    ASSERT_NE(context.asset_table, nullptr);
    const auto page = context.asset_table->get("/index.html");
    ASSERT_TRUE(page.has_value());
    EXPECT_EQ(page->size(), 440u);
    EXPECT_FALSE(context.asset_table->get("/autre.html").has_value());

    ASSERT_TRUE(context.default_window_icon.has_value());
    EXPECT_EQ(context.default_window_icon->width(), 32u);
    EXPECT_EQ(context.default_window_icon->height(), 32u);
    EXPECT_TRUE(context.default_window_icon->is_borrowed());
    // Equal addresses, not just equal bytes, show that the record's icon points at the same pixels
    // as a fresh default_window_icon().
    EXPECT_EQ(context.default_window_icon->rgba().data(), default_window_icon().rgba().data());

    EXPECT_FALSE(context.app_icon.has_value());
    EXPECT_FALSE(context.tray_icon.has_value());
    EXPECT_FALSE(context.global_api_scripts.has_value());
    EXPECT_EQ(context.isolation, platform::Isolation::Plain);

    EXPECT_EQ(context.authority.manifests.size(), 13u);
    EXPECT_EQ(context.authority.grants.size(), 17u);
    EXPECT_EQ(context.authority.command_scope.size(), 1u);
}

TEST(ApplicationContext, MovedRecordKeepsItsAssetsAndIcon) {
    auto context = build_application_context(make_asset_table());
    // Saved before the move, because the old record is not read afterwards.
    const auto* icon_data = context.default_window_icon->rgba().data();
    platform::ApplicationContext moved = std::move(context);
    EXPECT_EQ(moved.default_window_icon->rgba().data(), icon_data);
    ASSERT_NE(moved.asset_table, nullptr);
    EXPECT_TRUE(moved.asset_table->get("/index.html").has_value());
    EXPECT_EQ(moved.authority.grants.at("plugin:opener|open_url").size(), 3u);
}
