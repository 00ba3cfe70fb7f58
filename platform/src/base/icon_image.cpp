/*
 * Builds icon images from RGBA pixels that are either borrowed from the caller or owned through a
 * shared buffer. Both factories check the size first and then set a view, so readers of the view
 * need not know who owns the pixels.
 */
#include <cstdint>
#include <string>

#include "platform/context.h"

namespace platform {

namespace {

// Four bytes per pixel: 32x32 needs exactly 4096. A mismatch ends the process.
void check_size(std::uint32_t width, std::uint32_t height, std::size_t bytes) {
    const auto expected = static_cast<std::uint64_t>(width) * height * 4;
    if (bytes != expected)
        fatal("icon image of " + std::to_string(width) + "x" + std::to_string(height) + " needs " +
              std::to_string(expected) + " bytes of RGBA data, got " + std::to_string(bytes));
}

}  // namespace

// owned_ stays empty, so the caller must keep the pixels alive as long as the image or its copies.
IconImage IconImage::borrowed(std::uint32_t width, std::uint32_t height,
                              std::span<const std::uint8_t> rgba) {
    check_size(width, height, rgba.size());
    IconImage image;
    image.width_ = width;
    image.height_ = height;
    image.view_ = rgba;
    return image;
}

IconImage IconImage::owned(std::uint32_t width, std::uint32_t height,
                           std::vector<std::uint8_t> rgba) {
    check_size(width, height, rgba.size());
    IconImage image;
    image.width_ = width;
    image.height_ = height;
    image.owned_ = std::make_shared<const std::vector<std::uint8_t>>(std::move(rgba));
    // The view must come from the shared vector, since rgba has been moved from.
    image.view_ = std::span<const std::uint8_t>(*image.owned_);
    return image;
}

// Owned pixels are immutable and shared, so a copy shares them and its view stays valid.
IconImage::IconImage(const IconImage& other) = default;
IconImage& IconImage::operator=(const IconImage& other) = default;

}  // namespace platform
