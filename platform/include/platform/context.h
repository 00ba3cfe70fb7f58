// The record that the program hands to the shell when the application is built.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/authority.h"
#include "platform/result.h"

namespace platform {

struct ApplicationSettings {
    std::string product_name;
    std::string version;
    std::string identifier;
    std::string frontend_folder;
    std::vector<std::string> bundle_icons;
    std::string rpm_release;
    std::string macos_minimum_system_version;
    std::string ios_minimum_system_version;
    struct Size { std::uint32_t width = 0, height = 0; };
    struct Position { std::uint32_t x = 0, y = 0; };
    Size dmg_window_size;
    Position dmg_app_position;
    Position dmg_applications_folder_position;
    // Switches and lists that this program leaves empty or off.
    bool gtk_application_id_enabled = false;
    bool freeze_prototype = false;
    bool global_page_api = false;
    std::optional<std::string> content_security_policy;
};

// A semantic version: MAJOR.MINOR.PATCH[-PRE][+BUILD].
struct SemVer {
    std::uint64_t major = 0, minor = 0, patch = 0;
    std::vector<std::string> pre_release;
    std::string build;
    static Result<SemVer> parse(std::string_view text);
    bool operator==(const SemVer&) const = default;
};

struct PackageDescription {
    std::string name;
    SemVer version;
    std::string_view authors;
    std::string_view description;
    std::string_view package_name;
};

// RGBA pixels, 8 bits per channel, row by row from the top. The bytes are owned by the
// image or are fixed data of the program that the image only refers to.
class IconImage {
public:
    static IconImage borrowed(std::uint32_t width, std::uint32_t height,
                              std::span<const std::uint8_t> rgba);
    static IconImage owned(std::uint32_t width, std::uint32_t height,
                           std::vector<std::uint8_t> rgba);
    std::uint32_t width() const { return width_; }
    std::uint32_t height() const { return height_; }
    std::span<const std::uint8_t> rgba() const { return view_; }
    bool is_borrowed() const { return !owned_; }

    IconImage(const IconImage& other);
    IconImage& operator=(const IconImage& other);
    IconImage(IconImage&&) noexcept = default;
    IconImage& operator=(IconImage&&) noexcept = default;

private:
    IconImage() = default;
    std::uint32_t width_ = 0, height_ = 0;
    std::shared_ptr<const std::vector<std::uint8_t>> owned_;
    std::span<const std::uint8_t> view_;
};

// Embedded assets: Brotli-compressed bytes by exact path ("/index.html").
class Assets {
public:
    virtual ~Assets() = default;
    virtual void setup() {}
    virtual std::optional<std::vector<std::uint8_t>> get(std::string_view path) const = 0;
    virtual std::vector<std::pair<std::string_view, std::span<const std::uint8_t>>> entries() const = 0;
    virtual std::vector<std::string_view> csp_hashes(std::string_view page_path) const = 0;
};

class AssetTable final : public Assets {
public:
    AssetTable(std::map<std::string_view, std::span<const std::uint8_t>> files,
               std::vector<std::string_view> global_script_hashes = {},
               std::map<std::string_view, std::vector<std::string_view>> page_script_hashes = {});
    std::optional<std::vector<std::uint8_t>> get(std::string_view path) const override;
    std::vector<std::pair<std::string_view, std::span<const std::uint8_t>>> entries() const override;
    std::vector<std::string_view> csp_hashes(std::string_view page_path) const override;

private:
    std::map<std::string_view, std::span<const std::uint8_t>> files_;
    std::vector<std::string_view> global_script_hashes_;
    std::map<std::string_view, std::vector<std::string_view>> page_script_hashes_;
};

// Decompresses Brotli data; nullopt when the data is not valid Brotli.
std::optional<std::vector<std::uint8_t>> brotli_decompress(std::span<const std::uint8_t> data);

enum class Isolation { Plain };

struct ApplicationContext {
    ApplicationSettings settings;
    std::unique_ptr<Assets> asset_table;
    std::optional<IconImage> default_window_icon;
    std::optional<std::vector<std::uint8_t>> app_icon;
    std::optional<IconImage> tray_icon;
    PackageDescription package_description;
    Isolation isolation = Isolation::Plain;
    CommandAuthority authority;
    std::optional<std::vector<std::string>> global_api_scripts;
};

}  // namespace platform
