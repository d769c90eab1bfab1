// The desktop app's shell over GTK 3, WebKitGTK and AppIndicator, part of the
// window module; the program reaches it through the module's table. Main
// thread, as desktop/shell.h says.
#pragma once
#include "desktop/shell.h"

// Connects to the display and makes the window. Errors: the toolkit's text.
Result<std::unique_ptr<Shell>> create_gtk_shell(const ShellWindowOptions& options);
// Asks a running app with this id, over the session bus, to show its window.
bool raise_gtk_app(const std::string& app_id);
