/*
 * Decides from the owner's settings whether a local hour lies in the render window.
 */
#include "prefs.h"

#include <string>

namespace {
int64_t setting_int(const char* key) {
  Json value = setting_value(key);
  return value.is_number_integer() ? value.get<int64_t>() : 0;
}
}  // namespace

bool in_render_window_at(double unix_seconds) {
  if (setting_value("window_enabled") != true) return true;
  int hour = std::stoi(format_local_time(unix_seconds, "%H"));
  int64_t start = setting_int("window_start_hour");
  int64_t end = setting_int("window_end_hour");
  if (start < end) return start <= hour && hour < end;
  // The window passes midnight: from 22 to 6, hours 23 and 5 are inside and 12 is not. Equal hours
  // mean the whole day.
  return hour >= start || hour < end || start == end;
}

bool in_render_window() { return in_render_window_at(now_secs()); }
