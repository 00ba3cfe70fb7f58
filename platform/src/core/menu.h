// The native parts behind MenuItem and Menu.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <gtk/gtk.h>

#include "core/gobject.h"
#include "platform/shell.h"

namespace platform {

// GTK widgets must go on the event-loop thread; the natives may be dropped anywhere,
// so their last reference is handed to the loop when they go elsewhere.
struct MenuItem::Native {
    std::weak_ptr<ShellState> state;
    std::string id;
    core::GObjectPtr<GtkWidget> widget;
    ~Native();
};

struct Menu::Native {
    std::weak_ptr<ShellState> state;
    core::GObjectPtr<GtkWidget> widget;
    std::vector<std::shared_ptr<MenuItem::Native>> items;  // menu order
    ~Native();
};

}  // namespace platform
