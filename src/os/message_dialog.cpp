/*
 * Builds a GTK message dialog, blocks in it until it is answered and maps the response to a
 * MessageAnswer.
 */
#include "os/message_dialog.h"

#include <gtk/gtk.h>

#include "os/gtk_start.h"

std::optional<MessageAnswer> show_message_dialog(const std::string& caption, const std::string& text,
                                                 MessageStyle style) {
  if (!gtk_started()) return std::nullopt;
  GtkMessageType type = style == MessageStyle::error      ? GTK_MESSAGE_ERROR
                        : style == MessageStyle::question ? GTK_MESSAGE_QUESTION
                                                          : GTK_MESSAGE_INFO;
  GtkButtonsType buttons = style == MessageStyle::question ? GTK_BUTTONS_YES_NO : GTK_BUTTONS_OK;
  // The text goes through "%s" so that a percent sign in it is not read as a format.
  GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, type, buttons, "%s", text.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), caption.c_str());
  gint response = gtk_dialog_run(GTK_DIALOG(dialog));
  gtk_widget_destroy(dialog);
  finish_gtk_events();
  if (style != MessageStyle::question) return MessageAnswer::ok;
  // Closing the dialog without pressing a button gives another response and so counts as no.
  return response == GTK_RESPONSE_YES ? MessageAnswer::yes : MessageAnswer::no;
}
