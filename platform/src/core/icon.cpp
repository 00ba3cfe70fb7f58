/*
 * Copies an icon's RGBA pixels into a GdkPixbuf once its size and buffer agree.
 */
#include "core/icon.h"

namespace platform::core {

GObjectPtr<GdkPixbuf> pixbuf_of(const IconImage& icon) {
    auto rgba = icon.rgba();
    std::size_t stride = std::size_t{icon.width()} * 4;
    // Keeps the stride within int: a width of 536870911 gives 2147483644.
    if (icon.width() == 0 || icon.height() == 0 || icon.width() > G_MAXINT / 4 || icon.height() > G_MAXINT ||
        rgba.size() < stride * icon.height())
        return {};
    GBytes* bytes = g_bytes_new(rgba.data(), stride * icon.height());
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(icon.width()),
                                                  static_cast<int>(icon.height()), static_cast<int>(stride));
    // The pixbuf holds its own reference to the bytes.
    g_bytes_unref(bytes);
    return GObjectPtr<GdkPixbuf>::adopt(pixbuf);
}

}  // namespace platform::core
