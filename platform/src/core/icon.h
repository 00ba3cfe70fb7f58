// Icon images as GdkPixbufs.
#pragma once

#include <gdk-pixbuf/gdk-pixbuf.h>

#include "core/gobject.h"
#include "platform/context.h"

namespace platform::core {

// A pixbuf holding a copy of the icon's pixels; empty when the image is malformed.
GObjectPtr<GdkPixbuf> pixbuf_of(const IconImage& icon);

}  // namespace platform::core
