/*
 * Builds a GTK open dialog with the given filters, runs it until the user answers and returns the
 * chosen name. The dialog is destroyed whatever the answer, and the pending GTK work is then left
 * to finish_gtk_events.
 */
#include "os/file_dialog.h"

#include <gtk/gtk.h>

#include "os/gtk_start.h"

std::optional<std::string> choose_file_to_open(const std::string& title,
                                               const std::vector<FileFilter>& filters) {
  if (!gtk_started()) return std::nullopt;
  GtkWidget* dialog =
      gtk_file_chooser_dialog_new(title.c_str(), nullptr, GTK_FILE_CHOOSER_ACTION_OPEN, "_Cancel",
                                  GTK_RESPONSE_CANCEL, "_Open", GTK_RESPONSE_ACCEPT, nullptr);
  for (const FileFilter& filter : filters) {
    GtkFileFilter* gtk_filter = gtk_file_filter_new();
    gtk_file_filter_set_name(gtk_filter, filter.name.c_str());
    for (const std::string& pattern : filter.patterns)
      gtk_file_filter_add_pattern(gtk_filter, pattern.c_str());
    gtk_file_chooser_add_filter(GTK_FILE_CHOOSER(dialog), gtk_filter);  // the chooser owns it
  }
  std::optional<std::string> picked;
  if (gtk_dialog_run(GTK_DIALOG(dialog)) == GTK_RESPONSE_ACCEPT) {
    // Null when the choice has no local file name; picked then stays empty, as on cancel. The
    // string belongs to the caller, hence the copy and g_free.
    if (char* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog))) {
      picked = name;
      g_free(name);
    }
  }
  gtk_widget_destroy(dialog);
  finish_gtk_events();
  return picked;
}
