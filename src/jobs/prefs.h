// The owner's settings: the fixed schema of 22 rows, the rules that turn any
// submitted value into a valid one, settings.json in the data folder, the
// overlay of 14 settings on the limits, the approval flag and the render
// window. The current map lives in AppState behind its settings lock; every
// function here takes the locks it needs, one at a time, and may be called
// from any thread once the worker state is published.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/app.h"

enum class SettingType { boolean, integer, bytes, choice };

struct SettingSpec {
  std::string_view key;
  SettingType type;
  std::string_view label;
  std::string_view unit;
  std::string_view help;
  uint64_t min;
  uint64_t max;
  uint64_t default_value;  // bool rows 0 or 1; choice rows: the first choice
};

// The schema rows in their fixed order.
const std::vector<SettingSpec>& setting_specs();
std::string_view setting_type_name(SettingType type);  // "bool", "int", "bytes", "choice"
Json setting_default(const SettingSpec& spec);
// The texts a choice row accepts (render devices from config.json); empty otherwise.
std::vector<std::string> setting_choices(std::string_view key);

struct NormalizedSettings {
  JsonMap values;                   // all 22 keys
  std::vector<std::string> errors;  // in schema order
};
// Any candidate (an object, or anything else for none) as a complete, valid map.
NormalizedSettings normalize_settings(const Json& candidate);
// The boolean a "bool" row stores for a value: null is false, a number is true
// unless zero, a text, array or object unless empty.
bool setting_truth(const Json& value);
// Whether the owner's change would store require_approval as false.
bool turns_approval_off(const Json& changes);

enum class SaveSettings { no, yes };
// Makes the map current: overlays the limits, sets the approval flag and,
// when asked, writes settings.json ("cannot save settings: {}" on failure).
void install_settings(JsonMap settings, SaveSettings save);
// Start-up: defaults, the config limits, the approval flag and settings.json,
// normalised silently and installed; settings.json is written when absent.
void load_settings_at_startup();
// The owner's change: empty when applied (logged "settings changed by {}: {}"),
// else the errors and nothing changed.
std::vector<std::string> apply_settings(const Json& changes, std::string_view actor);
Json settings_values();
Json settings_schema();

// Whether a queued job may start now (or at that Unix time), by the local hour.
bool in_render_window();
bool in_render_window_at(double unix_seconds);
