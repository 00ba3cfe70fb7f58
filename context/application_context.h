// The application context that the program hands to the shell at start.
#pragma once

#include "platform/context.h"

// The embedded assets: one entry, the fallback page "/index.html".
platform::AssetTable make_asset_table();

// Builds the whole record; runs once, on the context thread.
platform::ApplicationContext build_application_context(platform::AssetTable asset_table);
