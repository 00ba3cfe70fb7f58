// The program's fixed default window icon (the fixed assets: make_asset_table()).
#pragma once

#include "platform/context.h"

// The 32 x 32 default window icon; refers to the fixed pixel data, copies nothing.
platform::IconImage default_window_icon();
