// The permission manifests of the shell's core and of its plugins.
#pragma once

#include "platform/permissions.h"

// The thirteen manifests, built from the compiled-in command lists in one pass.
platform::ManifestMap build_manifests();
