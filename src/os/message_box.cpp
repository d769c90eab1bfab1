/*
 * Tries the window module's dialog when a display is named in the environment, and falls back to
 * the terminal when there is none, the module is missing or it answers with a negative number.
 */
#include "os/message_box.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <iostream>

#include "os/window_module.h"

namespace {

bool display_given() {
  const char* x11 = std::getenv("DISPLAY");
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  // A variable that is set but empty counts as no display.
  return (x11 && *x11) || (wayland && *wayland);
}

MessageAnswer ask_on_terminal(const std::string& caption, const std::string& text, MessageStyle style) {
  std::fprintf(stderr, "%s: %s\n", caption.c_str(), text.c_str());
  if (style != MessageStyle::question) return MessageAnswer::ok;
  std::fprintf(stderr, "[y/N] ");
  std::string answer;
  // End of input counts as no, so a run without a terminal never agrees by accident.
  if (!std::getline(std::cin, answer)) return MessageAnswer::no;
  // Blanks and a carriage return are trimmed and case is ignored: " Yes\r" becomes "yes". Anything
  // but "y" or "yes" means no.
  size_t first = answer.find_first_not_of(" \t\r");
  answer =
      first == std::string::npos ? "" : answer.substr(first, answer.find_last_not_of(" \t\r") - first + 1);
  for (char& c : answer) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return answer == "y" || answer == "yes" ? MessageAnswer::yes : MessageAnswer::no;
}

}  // namespace

MessageAnswer show_message(const std::string& caption, const std::string& text, MessageStyle style) {
  // Without the window module (a server without a desktop) the terminal asks.
  if (display_given()) {
    if (auto module = window_module()) {
      int answer = (*module)->show_message(caption.c_str(), text.c_str(), static_cast<int>(style));
      if (answer >= 0) return static_cast<MessageAnswer>(answer);
    }
  }
  return ask_on_terminal(caption, text, style);
}
