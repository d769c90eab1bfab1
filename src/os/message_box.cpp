#include "os/message_box.h"

#include <gtk/gtk.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <iostream>

#include "os/gtk_start.h"

namespace {

bool display_given() {
  const char* x11 = std::getenv("DISPLAY");
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  return (x11 && *x11) || (wayland && *wayland);
}

MessageAnswer ask_on_terminal(const std::string& caption, const std::string& text, MessageStyle style) {
  std::fprintf(stderr, "%s: %s\n", caption.c_str(), text.c_str());
  if (style != MessageStyle::question) return MessageAnswer::ok;
  std::fprintf(stderr, "[y/N] ");
  std::string answer;
  if (!std::getline(std::cin, answer)) return MessageAnswer::no;
  size_t first = answer.find_first_not_of(" \t\r");
  answer =
      first == std::string::npos ? "" : answer.substr(first, answer.find_last_not_of(" \t\r") - first + 1);
  for (char& c : answer) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return answer == "y" || answer == "yes" ? MessageAnswer::yes : MessageAnswer::no;
}

}  // namespace

MessageAnswer show_message(const std::string& caption, const std::string& text, MessageStyle style) {
  if (!display_given() || !gtk_started()) return ask_on_terminal(caption, text, style);
  GtkMessageType type = style == MessageStyle::error      ? GTK_MESSAGE_ERROR
                        : style == MessageStyle::question ? GTK_MESSAGE_QUESTION
                                                          : GTK_MESSAGE_INFO;
  GtkButtonsType buttons = style == MessageStyle::question ? GTK_BUTTONS_YES_NO : GTK_BUTTONS_OK;
  GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, type, buttons, "%s", text.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), caption.c_str());
  gint response = gtk_dialog_run(GTK_DIALOG(dialog));
  gtk_widget_destroy(dialog);
  finish_gtk_events();
  if (style != MessageStyle::question) return MessageAnswer::ok;
  return response == GTK_RESPONSE_YES ? MessageAnswer::yes : MessageAnswer::no;
}
