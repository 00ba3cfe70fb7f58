#include "embedded.h"

#include "application_context.h"
#include "embedded_data.h"

platform::AssetTable make_asset_table() {
    return platform::AssetTable({{"/index.html", embedded::fallback_page_brotli()}});
}

platform::IconImage default_window_icon() {
    return platform::IconImage::borrowed(32, 32, embedded::window_icon_rgba());
}
