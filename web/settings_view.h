// The settings form as markup, from the worker's schema rows and two value
// maps (the values to show and the saved ones), and the map of changes read
// back from its controls. Numbers are offered as fixed presets, never as free
// text. Pure; tested on the host.
#pragma once
#include <string>
#include <string_view>
#include <vector>

#include "web/text.h"

namespace panels {

using dash::Json;

// The numbers a number setting offers: its presets, its default, the shown
// and the saved value, sorted, without duplicates, within the row's bounds.
std::vector<long long> int_options(const Json& spec, const Json& shown, const Json& saved);
// The text of one such number: "09:00", "2 GB", "1920 px (Full HD)", "24 frames".
std::string int_label(const Json& spec, long long value);

// All groups of the form; `shown` and `saved` map keys to values.
std::string settings_form(const Json& schema, const Json& shown, const Json& saved);
// Every schema key set to its default.
Json default_values(const Json& schema);

// One control of the drawn form as the page reads it back.
struct FormControl {
  std::string key;
  std::string kind;   // "bool", "choice" or "int"
  bool on = false;    // a switch's class `on`
  std::string value;  // a select's value
};
// The controls whose value differs from the saved one, as {key: value}.
Json settings_changes(const std::vector<FormControl>& controls, const Json& saved);
// "Saved", "Save 1 change", "Save 3 changes".
std::string save_label(size_t changes);
// Whether the changes switch job approval off (which asks first).
bool turns_approval_off(const Json& changes);

}  // namespace panels
