/*
 * Turns loosely typed JSON into a complete map of valid settings and makes that map current.
 * Start-up and an owner's change take the same path: values are layered over a base object,
 * normalize_settings repairs them and collects errors, and install_settings copies some into the
 * limits, sets the approval flag, saves when asked and swaps the map last. Start-up ignores the
 * errors and keeps the repaired values, while a change with an error is refused whole. One table
 * of rows drives the defaults, the checks and the schema sent to clients.
 */
#include "jobs/prefs.h"

#include <algorithm>
#include <charconv>
#include <limits>

namespace {

constexpr uint64_t MiB = 1048576;
constexpr uint64_t GiB = 1024 * MiB;

// The three numbers of a row are minimum, maximum and default. Row order is also the order of
// error messages and of settings_schema. An integer or bytes default must lie within its own
// range, because normalize_settings checks a default like a submitted value. Choice rows carry
// zeros, since their values come from setting_choices.
const std::vector<SettingSpec> schema = {
    {"notify_finished", SettingType::boolean, "Notify when renders finish", "",
     "Approval requests are always notified.", 0, 1, 1},
    {"require_approval", SettingType::boolean, "Approve every job", "",
     "Off = jobs from Codex render without asking. Keep on unless you trust every job.", 0, 1, 1},
    {"max_frames_per_job", SettingType::integer, "Max frames per job", "frames", "", 1, 2000, 250},
    {"res_max_x", SettingType::integer, "Max width", "px", "Very high sizes need a lot of video memory.", 64,
     7680, 3840},
    {"res_max_y", SettingType::integer, "Max height", "px", "", 64, 4320, 2160},
    {"samples_max", SettingType::integer, "Max samples", "spp", "", 1, 8192, 2048},
    {"max_upload_bytes", SettingType::bytes, "Max .blend size", "", "Big scenes need a lot of RAM.", 16 * MiB,
     4 * GiB, 2 * GiB},
    {"chunk_bytes", SettingType::bytes, "Upload chunk size", "",
     "Cloudflare allows up to 100 MB per request.", MiB, 32 * MiB, 8 * MiB},
    {"max_pending_jobs", SettingType::integer, "Max jobs in line", "jobs", "", 1, 20, 5},
    {"frame_timeout_min", SettingType::integer, "Max time per frame", "min", "", 1, 180, 20},
    {"job_wall_hours", SettingType::integer, "Max time per job", "h", "", 1, 72, 6},
    {"max_output_bytes", SettingType::bytes, "Max output per job", "", "", 256 * MiB, 64 * GiB, 8 * GiB},
    {"min_free_disk_bytes", SettingType::bytes, "Keep free on disk", "", "Never below 10 GB.", 10 * GiB,
     200 * GiB, 14 * GiB},
    {"upload_ttl_hours", SettingType::integer, "Upload deadline", "h", "", 1, 168, 24},
    {"approval_ttl_hours", SettingType::integer, "Approval deadline", "h", "", 1, 168, 48},
    {"retention_days", SettingType::integer, "Keep finished jobs", "days", "", 1, 60, 7},
    {"window_enabled", SettingType::boolean, "Render only in set hours", "", "A running job always finishes.",
     0, 1, 0},
    {"window_start_hour", SettingType::integer, "Start hour", "h", "PC time", 0, 23, 9},
    {"window_end_hour", SettingType::integer, "End hour", "h", "Rendering waits outside these hours.", 0, 23,
     22},
    {"priority", SettingType::choice, "CPU priority of Blender", "", "below_normal keeps the PC responsive.",
     0, 0, 0},
    {"session_days", SettingType::integer, "Stay signed in for", "days",
     "After this, unlock again with Face ID / passkey or an authenticator code.", 1, 90, 30},
    {"render_device", SettingType::choice, "Render with", "",
     "Only what this PC really has. If it is unavailable the job fails; it never switches by itself.", 0, 0,
     0},
};

// The settings that also set the limit of the same name.
constexpr const char* limit_overlay_keys[] = {
    "max_frames_per_job",  "res_max_x",        "res_max_y",          "samples_max",    "max_upload_bytes",
    "chunk_bytes",         "max_pending_jobs", "frame_timeout_min",  "job_wall_hours", "max_output_bytes",
    "min_free_disk_bytes", "upload_ttl_hours", "approval_ttl_hours", "retention_days"};

fs::path settings_path() { return app().data / "settings.json"; }

// The match is exact and case-sensitive. Only apply_settings refuses unknown keys; those in
// settings.json are dropped later, when normalize_settings reads schema keys alone.
bool is_schema_key(std::string_view key) {
  for (const auto& spec : schema) {
    if (spec.key == key) return true;
  }
  return false;
}

// "[\"a\", \"b\"]": texts as JSON strings in brackets, separated by ", ".
std::string quoted_list(const std::vector<std::string>& texts) {
  std::string list = "[";
  for (size_t i = 0; i < texts.size(); ++i) {
    if (i > 0) list += ", ";
    list += json_compact(Json(texts[i]));
  }
  return list + "]";
}

// The range from 0x2000 ends at 0x200a, so the zero-width space 0x200b is not trimmed.
bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f || c == 0x205f ||
         c == 0x3000;
}

// Decodes the (valid) UTF-8 character at position i and its length.
char32_t decode_at(std::string_view text, size_t i, size_t& length) {
  auto byte = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
  unsigned char lead = byte(i);
  length = lead < 0x80 ? 1 : lead < 0xe0 ? 2 : lead < 0xf0 ? 3 : 4;
  // A character cut off by the end of the text yields the replacement character with length 1.
  // That is no space, so trimming stops there, and no byte past the view is read.
  if (i + length > text.size()) {
    length = 1;
    return 0xfffd;
  }
  if (length == 1) return lead;
  // The shift keeps only the payload bits of the lead byte: 0x1f for two bytes, 0x0f for three,
  // 0x07 for four. For E3 80 80, the lead gives 3, and two shifts by six make 0x3000, the
  // ideographic space.
  char32_t c = lead & (0x3f >> (length - 1));
  for (size_t k = 1; k < length; ++k) c = (c << 6) | (byte(i + k) & 0x3f);
  return c;
}

// The result is a view into the caller's text and must not outlive it.
std::string_view trim_unicode_space(std::string_view text) {
  while (!text.empty()) {
    size_t length;
    if (!is_unicode_space(decode_at(text, 0, length))) break;
    text.remove_prefix(length);
  }
  while (!text.empty()) {
    // Step back to the start of the last character.
    size_t start = text.size() - 1;
    while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xc0) == 0x80) --start;
    size_t length;
    char32_t c = decode_at(text, start, length);
    // The decoded character must end exactly at the end of the text. With "a" followed by a stray
    // 0x80, the step back lands on "a" with length 1, which does not reach the end, so nothing is
    // cut.
    if (start + length != text.size() || !is_unicode_space(c)) break;
    text.remove_suffix(length);
  }
  return text;
}

// Accepts one optional sign and ASCII digits with space around them: " +42 " gives 42, while
// "1.5", "1e3", "+-5" and a lone sign give nothing.
std::optional<int64_t> parse_decimal(std::string_view text) {
  text = trim_unicode_space(text);
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  // std::from_chars takes a minus but no plus, so only the minus is put back. Parsing with the
  // sign, not negating afterwards, lets the lowest int64 value through.
  std::string digits = (negative ? "-" : "") + std::string(text);
  int64_t value = 0;
  auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // Digits beyond int64 end here, so the caller reports such a text as invalid and does not clamp
  // it.
  if (error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}

// Null, arrays and objects give nothing. A number is wrapped in a small object because json_i64
// reads a member by its key.
std::optional<int64_t> integer_of(const Json& value) {
  if (value.is_boolean()) return value.get<bool>() ? 1 : 0;
  if (value.is_number()) return json_i64(Json{{"n", value}}, "n");
  if (value.is_string()) return parse_decimal(value.get_ref<const std::string&>());
  return std::nullopt;
}

int64_t integer_setting(const char* key) {
  Json value = setting_value(key);
  if (value.is_number_unsigned()) return static_cast<int64_t>(value.get<uint64_t>());
  return value.is_number_integer() ? value.get<int64_t>() : 0;
}

}  // namespace

const std::vector<SettingSpec>& setting_specs() { return schema; }

std::string_view setting_type_name(SettingType type) {
  switch (type) {
    case SettingType::boolean:
      return "bool";
    case SettingType::integer:
      return "int";
    case SettingType::bytes:
      return "bytes";
    case SettingType::choice:
      return "choice";
  }
  return "";
}

// The first entry serves as the default of a choice row, so a choice key must never get an empty
// list. Entries of the configured device list that are not texts are skipped.
std::vector<std::string> setting_choices(std::string_view key) {
  if (key == "priority") return {"below_normal", "normal", "idle"};
  if (key != "render_device") return {};
  std::vector<std::string> devices;
  for (const Json& device : json_array(app().config, "devices")) {
    if (device.is_string()) devices.push_back(device.get<std::string>());
  }
  if (devices.empty()) devices.push_back("OPTIX");
  return devices;
}

Json setting_default(const SettingSpec& spec) {
  switch (spec.type) {
    case SettingType::choice:
      return setting_choices(spec.key).front();
    case SettingType::boolean:
      return spec.default_value != 0;
    default:
      return spec.default_value;
  }
}

// Walks the schema, not the candidate, so the result has exactly the schema's keys. A bad value
// leaves both an error and a usable replacement: 5000 for max_frames_per_job reports "must be
// 1..2000" and stores 2000. The caller decides whether errors matter.
NormalizedSettings normalize_settings(const Json& candidate) {
  NormalizedSettings result;
  for (const auto& spec : schema) {
    std::string key(spec.key);
    Json fallback = setting_default(spec);
    // Only an absent key takes the default. An explicit null counts as a value: it makes a boolean
    // false and an integer invalid.
    const Json value = candidate.is_object() && candidate.contains(key) ? candidate[key] : fallback;
    Json& stored = result.values[key];
    switch (spec.type) {
      case SettingType::choice: {
        auto choices = setting_choices(key);
        bool known = value.is_string() &&
                     std::find(choices.begin(), choices.end(), value.get<std::string>()) != choices.end();
        if (!known) result.errors.push_back(key + ": must be one of " + quoted_list(choices));
        stored = known ? value : fallback;
        break;
      }
      case SettingType::boolean:
        stored = setting_truth(value);
        break;
      case SettingType::integer:
      case SettingType::bytes: {
        auto n = integer_of(value);
        if (!n) {
          result.errors.push_back(key + ": invalid");
          stored = fallback;
          break;
        }
        // The bounds become signed before the comparison. Against unsigned bounds, -5 would turn
        // into a huge number and be clamped to the maximum, not the minimum.
        auto min = static_cast<int64_t>(spec.min), max = static_cast<int64_t>(spec.max);
        if (*n < min || *n > max) {
          result.errors.push_back(key + ": must be " + std::to_string(spec.min) + ".." +
                                  std::to_string(spec.max));
          n = std::clamp(*n, min, max);
        }
        stored = *n;
        break;
      }
    }
  }
  return result;
}

// The content of a text does not matter: "false" and "0" are not empty and therefore count as
// true.
bool setting_truth(const Json& value) {
  if (value.is_null()) return false;
  if (value.is_boolean()) return value.get<bool>();
  if (value.is_number()) return value.get<double>() != 0;
  // Json::empty() is false for every text, the empty one too.
  if (value.is_string()) return !value.get_ref<const std::string&>().empty();
  return !value.empty();  // arrays and objects
}

// Uses the same setting_truth as normalize_settings, so null or 0 counts as turning approval off,
// just as it would be stored. The current setting is not consulted: the answer is true even if
// approval is off already.
bool turns_approval_off(const Json& changes) {
  if (!changes.is_object()) return false;
  auto approval = changes.find("require_approval");
  return approval != changes.end() && !setting_truth(*approval);
}

void install_settings(JsonMap settings, SaveSettings save) {
  AppState& state = app();
  {
    std::unique_lock guard(state.limits_lock);
    for (const char* key : limit_overlay_keys) {
      if (auto it = settings.find(key); it != settings.end()) state.limits[key] = it->second;
    }
  }
  auto approval = settings.find("require_approval");
  // Approval is waived only by a real boolean false; a missing or oddly typed value keeps it
  // required.
  state.require_local_approval =
      approval == settings.end() || !approval->second.is_boolean() || approval->second.get<bool>();
  if (save == SaveSettings::yes) {
    // A failed write is only logged, and the new settings still apply to this process. The file is
    // written with no lock held, so slow storage does not block readers.
    if (Status saved = write_json_atomic(settings_path(), Json(settings)); !saved) {
      log_line("cannot save settings: " + saved.error());
    }
  }
  std::unique_lock guard(state.settings_lock);
  // The move comes last because the steps above still read the map and hold iterators into it.
  state.settings = std::move(settings);
}

// Later layers win. With a default of 5 for max_pending_jobs, 8 in the config limits and 12 in
// settings.json, the result is 12.
void load_settings_at_startup() {
  Json candidate = Json::object();
  for (const auto& spec : schema) candidate[std::string(spec.key)] = setting_default(spec);
  const Json& config = app().config;
  if (auto limits = config.find("limits"); limits != config.end() && limits->is_object()) {
    for (const char* key : limit_overlay_keys) {
      if (auto value = limits->find(key); value != limits->end()) candidate[key] = *value;
    }
  }
  candidate["require_approval"] = app().require_local_approval.load();
  fs::path path = settings_path();
  if (auto stored = read_json_file(path); stored && stored->is_object()) {
    for (auto& [key, value] : stored->items()) candidate[key] = value;
  }
  std::error_code error;
  // The link itself is examined, not its target, so a dangling link counts as present. A file that
  // exists but does not hold an object is left untouched, and the lower layers apply.
  bool absent = !fs::exists(fs::symlink_status(path, error));
  install_settings(normalize_settings(candidate).values, absent ? SaveSettings::yes : SaveSettings::no);
}

std::vector<std::string> apply_settings(const Json& changes, std::string_view actor) {
  if (!changes.is_object()) return {"bad body"};
  std::vector<std::string> unknown;
  for (const auto& [key, value] : changes.items()) {
    if (!is_schema_key(key)) unknown.push_back(key);
  }
  if (!unknown.empty()) return {"unknown settings: " + quoted_list(unknown)};
  Json old_settings = settings_values();
  // Merging over all current values lets a change name just the keys it alters.
  Json merged = old_settings;
  for (const auto& [key, value] : changes.items()) merged[key] = value;
  NormalizedSettings normalized = normalize_settings(merged);
  if (!normalized.errors.empty()) return normalized.errors;
  std::vector<std::string> changed;
  for (const auto& [key, value] : normalized.values) {
    // Compares values after normalisation, so sending "5" where 5 is stored logs no change. The
    // list is built before the map is moved away below.
    if (!old_settings.contains(key) || old_settings[key] != value)
      changed.push_back(key + "=" + json_compact(value));
  }
  install_settings(std::move(normalized.values), SaveSettings::yes);
  if (!changed.empty()) {
    std::string list;
    for (const auto& entry : changed) list += (list.empty() ? "" : ", ") + entry;
    log_line("settings changed by " + std::string(actor) + ": " + list);
  }
  return {};
}

Json settings_values() {
  AppState& state = app();
  std::shared_lock guard(state.settings_lock);
  return Json(state.settings);
}

// Choices and choice defaults are worked out at each call from the configuration. Other rows carry
// null as their choices.
Json settings_schema() {
  Json rows = Json::array();
  for (const auto& spec : schema) {
    auto choices = setting_choices(spec.key);
    rows.push_back({{"key", spec.key},
                    {"type", setting_type_name(spec.type)},
                    {"min", spec.min},
                    {"max", spec.max},
                    {"default", setting_default(spec)},
                    {"label", spec.label},
                    {"unit", spec.unit},
                    {"help", spec.help},
                    {"choices", spec.type == SettingType::choice ? Json(choices) : Json()}});
  }
  return rows;
}

bool in_render_window_at(double unix_seconds) {
  // Anything but a stored true leaves the window open at all hours.
  if (setting_value("window_enabled") != true) return true;
  std::string hour_text = format_local_time(unix_seconds, "%H");
  int hour = hour_text.size() == 2 ? (hour_text[0] - '0') * 10 + (hour_text[1] - '0') : 0;
  int64_t start = integer_setting("window_start_hour");
  int64_t end = integer_setting("window_end_hour");
  // The start hour is included and the end hour is not: 9 to 22 allows 21:59 but not 22:00. A
  // window from 22 to 6 crosses midnight and takes the next line, where 23 and 3 pass and 12 does
  // not. Equal hours mean the whole day.
  if (start < end) return start <= hour && hour < end;
  return hour >= start || hour < end || start == end;
}

bool in_render_window() { return in_render_window_at(now_secs()); }
