/*
 * Wraps the built-in RGBA pixels as the window icon image.
 */
#include "embedded.h"

#include "embedded_data.h"

platform::IconImage default_window_icon() {
    return platform::IconImage::borrowed(32, 32, embedded::window_icon_rgba());
}
