// Desktop notifications through the session's org.freedesktop.Notifications service.
#pragma once

#include <memory>

#include "platform/shell.h"

namespace platform::notification {

std::unique_ptr<Plugin> init();

}  // namespace platform::notification
