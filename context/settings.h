// The descriptive members of the application context.
#pragma once

#include "platform/context.h"

platform::ApplicationSettings make_application_settings();

// Stops the process if the fixed version text does not parse.
platform::PackageDescription make_package_description();
