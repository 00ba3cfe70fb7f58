// Constant data generated from icons/ and shell/ when the program is built.
#pragma once

#include <cstdint>
#include <span>

namespace embedded {

// The pixels of icons/32x32.png: 32 x 32, RGBA, row by row from the top, all opaque.
std::span<const std::uint8_t> window_icon_rgba();

// shell/index.html compressed with Brotli.
std::span<const std::uint8_t> fallback_page_brotli();

}  // namespace embedded
