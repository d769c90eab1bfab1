/*
 * Turns schema rows and value maps into the settings form's markup, and turns the controls read
 * back from it into a map of changes. A fixed list of groups decides which keys are drawn and in
 * what order; each row then becomes a switch, a select of choices or a select of numbers. The
 * markup and the reader share a contract: data-k carries the key and data-t the kind, and the kind
 * decides how a control is compared with its saved value. Numbers pass through one conversion on
 * both sides, so drawing and comparing agree on what counts as equal.
 */
#include "web/settings_view.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>
#include <optional>
#include <set>
#include <utility>

namespace panels {

namespace {
using dash::at;
using dash::esc;
using dash::show;

// The LL makes the products 64 bits wide. 4 * GiB is 4294967296, which a 32-bit int can't hold.
// Labels write these binary units as MB and GB.
constexpr long long MiB = 1024LL * 1024;
constexpr long long GiB = 1024 * MiB;

struct Group {
  const char* title;
  const char* icon;
  std::vector<std::string_view> keys;
};

// Both the order of the groups and the order of keys within them are the order on the page. A
// schema key that is listed in no group gets no control, so a new setting needs an entry here too.
// The views point at string literals, which live as long as the program.
const std::vector<Group>& groups() {
  static const std::vector<Group> all = {
      {"Jobs",
       "queue",
       {"require_approval", "notify_finished", "max_frames_per_job", "res_max_x", "res_max_y", "samples_max",
        "max_upload_bytes", "chunk_bytes", "max_pending_jobs"}},
      {"Time & size guards",
       "stop",
       {"frame_timeout_min", "job_wall_hours", "max_output_bytes", "min_free_disk_bytes", "upload_ttl_hours",
        "approval_ttl_hours", "retention_days"}},
      {"GPU schedule", "gpu", {"render_device", "window_enabled", "window_start_hour", "window_end_hour", "priority"}},
      {"Login", "lock", {"session_days"}},
  };
  return all;
}

// An unknown key has no presets; its select then offers only the default, the shown and the saved
// value. int_options sorts and bounds the numbers, so a list here may reach past a row's limits.
std::vector<long long> presets(std::string_view key) {
  if (key == "max_frames_per_job") return {1, 10, 24, 50, 100, 250, 500, 1000, 2000};
  if (key == "res_max_x") return {640, 1280, 1920, 2560, 3840, 4096, 5120, 7680};
  if (key == "res_max_y") return {360, 720, 1080, 1440, 2160, 2880, 4320};
  if (key == "samples_max") return {64, 128, 256, 512, 1024, 2048, 4096, 8192};
  if (key == "max_upload_bytes") return {64 * MiB, 256 * MiB, 512 * MiB, GiB, 2 * GiB, 3 * GiB, 4 * GiB};
  if (key == "chunk_bytes") return {MiB, 2 * MiB, 4 * MiB, 8 * MiB, 16 * MiB, 32 * MiB};
  if (key == "max_pending_jobs") return {1, 2, 3, 5, 10, 15, 20};
  if (key == "frame_timeout_min") return {1, 5, 10, 20, 30, 60, 120, 180};
  if (key == "job_wall_hours") return {1, 2, 3, 6, 12, 24, 48, 72};
  if (key == "max_output_bytes") return {256 * MiB, GiB, 2 * GiB, 4 * GiB, 8 * GiB, 16 * GiB, 32 * GiB, 64 * GiB};
  if (key == "min_free_disk_bytes") return {10 * GiB, 14 * GiB, 20 * GiB, 30 * GiB, 50 * GiB, 100 * GiB, 200 * GiB};
  if (key == "upload_ttl_hours" || key == "approval_ttl_hours") return {1, 6, 12, 24, 48, 72, 168};
  if (key == "retention_days") return {1, 3, 7, 14, 30, 60};
  if (key == "window_start_hour" || key == "window_end_hour") {
    std::vector<long long> hours;
    for (long long hour = 0; hour < 24; ++hour) hours.push_back(hour);
    return hours;
  }
  if (key == "session_days") return {1, 7, 14, 30, 60, 90};
  return {};
}

// A number as a whole number (fractions cut); none for anything else.
std::optional<long long> whole(const Json& value) {
  // The unsigned test comes first because the JSON library's is_number_integer is also true for
  // unsigned numbers. Values above the signed maximum are clamped to it instead of wrapping to
  // negative ones.
  if (value.is_number_unsigned()) {
    auto number = value.get<unsigned long long>();
    return number > static_cast<unsigned long long>(std::numeric_limits<long long>::max())
               ? std::numeric_limits<long long>::max()
               : static_cast<long long>(number);
  }
  if (value.is_number_integer()) return value.get<long long>();
  if (value.is_number_float()) {
    double number = std::trunc(value.get<double>());
    // The limit lies just under 2^63, about 9.223e18, beyond which the cast to long long would be
    // undefined. NaN and infinity give no number either.
    if (!std::isfinite(number) || std::fabs(number) >= 9.2e18) return std::nullopt;
    return static_cast<long long>(number);
  }
  return std::nullopt;
}

std::string format(const char* pattern, auto... values) {
  // Output is cut at 63 characters plus the terminator, so this suits short labels only. The
  // pattern must match the argument types, as with any printf call.
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, pattern, values...);
  return buffer;
}

std::string size_label(long long value) {
  if (value >= GiB) {
    // Two decimals, then trailing zeros and a bare point are dropped: 1.5 GiB goes from "1.50" to
    // "1.5 GB", and 10 GiB from "10.00" through "10." to "10 GB". The point stops the loop, so the
    // zero of the 10 stays.
    std::string text = format("%.2f", static_cast<double>(value) / static_cast<double>(GiB));
    while (text.back() == '0') text.pop_back();
    if (text.back() == '.') text.pop_back();
    return text + " GB";
  }
  return format("%.0f MB", static_cast<double>(value) / static_cast<double>(MiB));
}

const char* size_name(std::string_view key, long long value) {
  static const struct {
    long long width, height;
    const char* name;
  } named[] = {{1280, 720, "HD"}, {1920, 1080, "Full HD"}, {2560, 1440, "2K"}, {3840, 2160, "4K"}, {7680, 4320, "8K"}};
  for (const auto& size : named) {
    // Any key but res_max_x is compared with the heights, so callers pass just the two resolution
    // keys. A width of 3840 and a height of 2160 both give "4K".
    if ((key == "res_max_x" ? size.width : size.height) == value) return size.name;
  }
  return nullptr;
}

// Gives the singular where int_label adds the "s" itself. Units without an entry come back
// unchanged, and an empty one stays empty.
std::string unit_word(std::string_view unit) {
  if (unit == "frames") return "frame";
  if (unit == "jobs") return "job";
  if (unit == "days") return "day";
  if (unit == "h") return "hour";
  if (unit == "spp") return "samples";
  return std::string(unit);
}

std::string choice_label(const std::string& value) {
  static const std::pair<const char*, const char*> labels[] = {
      {"below_normal", "Below normal (recommended)"},
      {"normal", "Normal"},
      {"idle", "Idle (slowest)"},
      {"OPTIX", "NVIDIA GPU (OptiX)"},
      {"CUDA", "NVIDIA GPU (CUDA)"},
      {"HIP", "AMD GPU (HIP)"},
      {"ONEAPI", "Intel GPU (oneAPI)"},
      {"CPU", "CPU (slow)"},
  };
  for (const auto& [choice, label] : labels) {
    if (value == choice) return label;
  }
  // A choice without a label shows its raw value, so a new choice from the schema still appears.
  return value;
}

std::string int_control(const Json& spec, const Json& shown, const Json& saved) {
  std::string key = show(at(spec, "key"));
  // These stay empty for a value that isn't a number, and an empty optional equals no option, so
  // nothing is then marked as selected or default.
  std::optional<long long> current = whole(shown);
  std::optional<long long> fallback = whole(at(spec, "default"));
  std::string html = "<select data-k=\"" + esc(key) + "\" data-t=\"int\" aria-label=\"" + dash::e(at(spec, "label")) +
                     "\">";
  for (long long option : int_options(spec, shown, saved)) {
    html += "<option value=\"" + std::to_string(option) + "\"" + (current == option ? " selected" : "") + ">" +
            esc(int_label(spec, option)) + (fallback == option ? " · default" : "") + "</option>";
  }
  return html + "</select>";
}

// The option's value is the raw choice, which is what gets read back and compared with the saved
// value; the friendly label is display only.
std::string choice_control(const Json& spec, const Json& shown) {
  std::string html = "<select data-k=\"" + dash::e(at(spec, "key")) + "\" data-t=\"choice\">";
  for (const Json& choice : dash::list(at(spec, "choices"))) {
    std::string value = show(choice);
    html += "<option value=\"" + esc(value) + "\"" + (choice == shown ? " selected" : "") + ">" +
            esc(choice_label(value)) + "</option>";
  }
  return html + "</select>";
}

std::string field(const Json& spec, const Json& shown, const Json& saved) {
  std::string type = show(at(spec, "type"));
  std::string control;
  // Types other than "bool" and "choice" become a number select, including "bytes", which differs
  // only in its labels.
  bool is_switch = type == "bool";
  if (is_switch) {
    control = std::string("<button type=\"button\" class=\"tog") + (dash::truthy(shown) ? " on" : "") +
              "\" data-k=\"" + dash::e(at(spec, "key")) + "\" data-t=\"bool\" aria-label=\"" +
              dash::e(at(spec, "label")) + "\"></button>";
  } else if (type == "choice") {
    control = choice_control(spec, shown);
  } else {
    control = int_control(spec, shown, saved);
  }
  std::string help = dash::truthy(at(spec, "help")) ? "<small>" + dash::e(at(spec, "help")) + "</small>" : "";
  return std::string("<div class=\"sfield") + (is_switch ? " sbool" : "") + "\"><div><b>" +
         dash::e(at(spec, "label")) + "</b>" + help + "</div>" + control + "</div>";
}

// The result points into the schema, so it is valid only while the schema lives unchanged. It is
// null when the schema isn't an array or holds no such key.
const Json* spec_of(const Json& schema, std::string_view key) {
  if (!schema.is_array()) return nullptr;
  for (const Json& spec : schema) {
    // The type test guards get_ref, which throws when the value isn't a string.
    if (at(spec, "key").is_string() && at(spec, "key").get_ref<const std::string&>() == key) return &spec;
  }
  return nullptr;
}
}  // namespace

std::vector<long long> int_options(const Json& spec, const Json& shown, const Json& saved) {
  // The set both sorts and removes duplicates, so a default that is also a preset appears once.
  std::set<long long> options;
  for (long long preset : presets(show(at(spec, "key")))) options.insert(preset);
  // Adding the shown and saved values gives a number outside the presets an option of its own.
  // With presets 1, 3, 7, 14, 30, 60 and a saved 10, the select offers 10 between 7 and 14.
  for (const Json* value : {&at(spec, "default"), &shown, &saved}) {
    if (auto number = whole(*value)) options.insert(*number);
  }
  std::optional<long long> low = whole(at(spec, "min"));
  std::optional<long long> high = whole(at(spec, "max"));
  std::vector<long long> kept;
  for (long long option : options) {
    // Bounds are inclusive and apply to the added values as well as the presets. A bound that
    // isn't a number sets no limit.
    if ((low && option < *low) || (high && option > *high)) continue;
    kept.push_back(option);
  }
  return kept;
}

std::string int_label(const Json& spec, long long value) {
  std::string key = show(at(spec, "key"));
  // The key prefix is tested before type and unit, so the window hours read as clock times
  // whatever unit their row carries.
  if (key.starts_with("window_")) return dash::hh(static_cast<double>(value));
  if (show(at(spec, "type")) == "bytes") return size_label(value);
  if (key == "res_max_x" || key == "res_max_y") {
    const char* name = size_name(key, value);
    return std::to_string(value) + " px" + (name ? std::string(" (") + name + ")" : "");
  }
  std::string word = unit_word(show(at(spec, "unit")));
  if (word.empty()) return std::to_string(value);
  // Only these four words take an "s": 1 gives "1 frame" and 24 gives "24 frames", while 128 with
  // unit "spp" gives "128 samples".
  bool plural = value != 1 && (word == "frame" || word == "job" || word == "day" || word == "hour");
  return std::to_string(value) + " " + word + (plural ? "s" : "");
}

std::string settings_form(const Json& schema, const Json& shown, const Json& saved) {
  std::string html;
  for (const Group& group : groups()) {
    std::string fields;
    for (std::string_view key : group.keys) {
      const Json* spec = spec_of(schema, key);
      if (spec) fields += field(*spec, at(shown, key), at(saved, key));
    }
    // A group whose keys are all absent from the schema is left out, heading included.
    if (fields.empty()) continue;
    html += std::string("<div class=\"sgroup\"><div class=\"sgh\">") + dash::ic(group.icon) + esc(group.title) +
            "</div><div class=\"sgrid\">" + fields + "</div></div>";
  }
  return html;
}

Json default_values(const Json& schema) {
  Json values = Json::object();
  for (const Json& spec : dash::list(schema)) {
    // Rows without a string key are skipped, since the key becomes a member name.
    if (at(spec, "key").is_string()) values[at(spec, "key").get<std::string>()] = at(spec, "default");
  }
  return values;
}

Json settings_changes(const std::vector<FormControl>& controls, const Json& saved) {
  Json changes = Json::object();
  for (const FormControl& control : controls) {
    const Json& before = at(saved, control.key);
    if (control.kind == "int") {
      long long number = 0;
      const std::string& text = control.value;
      auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
      // The whole text must be a number: "12px" counts as 0, not as 12.
      if (error != std::errc() || end != text.data() + text.size()) number = 0;
      // Both sides are compared as whole numbers, so a saved 24.0 equals a selected 24. A saved
      // value that isn't a number differs from every number and therefore counts as a change.
      if (whole(before) != number) changes[control.key] = number;
    } else {
      // A switch must become a JSON boolean and a choice a JSON string, because JSON values of
      // those different types don't compare equal.
      Json value = control.kind == "bool" ? Json(control.on) : Json(control.value);
      if (value != before) changes[control.key] = std::move(value);
    }
  }
  return changes;
}

std::string save_label(size_t changes) {
  if (changes == 0) return "Saved";
  return "Save " + std::to_string(changes) + " change" + (changes == 1 ? "" : "s");
}

// Only a literal false counts. As the map holds differences alone, approval that is already off
// doesn't ask again.
bool turns_approval_off(const Json& changes) { return at(changes, "require_approval") == Json(false); }

}  // namespace panels
