// A message under a caption, as a dialog when a display can show one (GTK),
// else on standard error with a yes/no question read from standard input.
// Modal, on the calling thread.
#pragma once
#include <string>

enum class MessageStyle { error, question, information };
enum class MessageAnswer { ok, yes, no };

MessageAnswer show_message(const std::string& caption, const std::string& text, MessageStyle style);
