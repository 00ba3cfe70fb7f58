// The embedded assets: kept in a file of its own, so that a build with other pages
// (the end-to-end tests' local pages) can link its own table instead.
#include "application_context.h"
#include "embedded_data.h"

platform::AssetTable make_asset_table() {
    return platform::AssetTable({{"/index.html", embedded::fallback_page_brotli()}});
}
