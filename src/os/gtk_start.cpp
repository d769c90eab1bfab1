/*
 * A once_flag guards gtk_init_check and the outcome is kept, so a failed start is not retried.
 */
#include "os/gtk_start.h"

#include <gtk/gtk.h>

#include <mutex>

bool gtk_started() {
  static std::once_flag once;
  static bool started = false;
  std::call_once(once, [] { started = gtk_init_check(nullptr, nullptr); });
  return started;
}

void finish_gtk_events() {
  while (gtk_events_pending()) gtk_main_iteration_do(FALSE);
}
