// A message under a caption, as a dialog when a display can show one (the
// window module's), else on standard error with a yes/no question read from
// standard input. Modal, on the calling thread.
#pragma once
#include <string>

// The values cross into the window module: keep them as they are.
enum class MessageStyle { error = 0, question = 1, information = 2 };
enum class MessageAnswer { ok = 0, yes = 1, no = 2 };

MessageAnswer show_message(const std::string& caption, const std::string& text, MessageStyle style);
