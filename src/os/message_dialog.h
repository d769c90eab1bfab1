// The message dialog of the window module (GTK): modal, on the thread that
// shows the module's dialogs.
#pragma once
#include <optional>
#include <string>

#include "os/message_box.h"

// The button pressed; nothing when GTK cannot start (no display).
std::optional<MessageAnswer> show_message_dialog(const std::string& caption, const std::string& text,
                                                 MessageStyle style);
