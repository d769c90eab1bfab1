/*
 * Reads JSON answers loosely and turns values into page text. The readers do not throw on a
 * missing key or a wrong type but fall back to null, an empty string, 0 or an empty list, so
 * callers can chain them, as in show(at(job, "id")). Text bound for markup goes through esc(), or
 * e() for a JSON value, while show() leaves it raw. The time and size formats share one small
 * snprintf helper.
 */
#include "web/text.h"

#include <cmath>
#include <cstdio>

namespace dash {

const Json& at(const Json& value, std::string_view key) {
  // One shared null outlives the call, so a reference can be returned for a missing key. A found
  // value is a reference into the argument and lasts no longer than it.
  static const Json null_value;
  if (!value.is_object()) return null_value;
  auto it = value.find(key);
  return it == value.end() ? null_value : *it;
}

std::string show(const Json& value) {
  if (value.is_string()) return value.get_ref<const std::string&>();
  if (value.is_null() || value.is_discarded()) return "";
  // The replace handler turns invalid UTF-8 into a replacement character; the default handler
  // would throw.
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

bool truthy(const Json& value) {
  if (value.is_boolean()) return value.get<bool>();
  if (value.is_number()) {
    double number = value.get<double>();
    return number != 0 && !std::isnan(number);
  }
  if (value.is_string()) return !value.get_ref<const std::string&>().empty();
  return value.is_array() || value.is_object();
}

double num(const Json& value) { return value.is_number() ? value.get<double>() : 0; }

std::vector<Json> list(const Json& value) {
  if (!value.is_array()) return {};
  return std::vector<Json>(value.begin(), value.end());
}

std::string esc(std::string_view text) {
  std::string escaped;
  escaped.reserve(text.size());
  // One pass over the input, so the ampersand of an entity just added is not escaped again.
  for (char c : text) {
    switch (c) {
      case '&':
        escaped += "&amp;";
        break;
      case '<':
        escaped += "&lt;";
        break;
      case '>':
        escaped += "&gt;";
        break;
      case '"':
        escaped += "&quot;";
        break;
      case '\'':
        escaped += "&#39;";
        break;
      default:
        escaped += c;
    }
  }
  return escaped;
}

std::string e(const Json& value) { return esc(show(value)); }

namespace {
std::string format(const char* pattern, auto... values) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, pattern, values...);
  return buffer;
}
}  // namespace

std::string hh(double hour) { return format("%02d:00", static_cast<int>(hour)); }

std::string dur(double seconds) {
  if (!std::isfinite(seconds)) return "—";
  // Rounding comes before the unit is chosen, so 59.6 becomes 60 and gives "1m 0s", not "60s".
  // Hours run up to 48: 90000 gives "25h 0m" and 172800 gives "2d 0h".
  long long s = std::llround(std::max(0.0, seconds));
  if (s < 60) return format("%llds", s);
  if (s < 3600) return format("%lldm %llds", s / 60, s % 60);
  if (s < 172800) return format("%lldh %lldm", s / 3600, s % 3600 / 60);
  return format("%lldd %lldh", s / 86400, s % 86400 / 3600);
}

std::string ago(double then, double now) {
  if (then == 0 || std::isnan(then)) return "—";
  double difference = now - then;
  if (difference < 45) return "just now";
  std::string duration = dur(difference);
  // Keeps the largest unit: 310 seconds is "5m 10s" and becomes "5m ago". "50s" has no space, so
  // find() gives npos and the whole text stays.
  return duration.substr(0, duration.find(' ')) + " ago";
}

std::string bytes(double count) {
  if (!std::isfinite(count)) return "—";
  static const char* const units[] = {"B", "KB", "MB", "GB", "TB"};
  size_t unit = 0;
  while (count >= 1024 && unit < 4) {
    count /= 1024;
    ++unit;
  }
  // One decimal below 100 of a unit above bytes: 1536 gives "1.5 KB", 524288 gives "512 KB".
  if (count < 100 && unit > 0) return format("%.1f %s", count, units[unit]);
  return format("%.0f %s", count, units[unit]);
}

std::string ic(std::string_view icon) {
  return "<svg class=\"i\"><use href=\"#i-" + std::string(icon) + "\"/></svg>";
}

std::string grouped(std::string_view text) {
  std::string result;
  for (size_t at = 0; at < text.size(); at += 4) {
    if (at) result += ' ';
    result += text.substr(at, 4);
  }
  return result;
}

std::string device_name(std::string_view user_agent) {
  // The first match names it: phones and tablets say "like Mac OS X", Android says "Linux".
  static const std::pair<std::string_view, std::string_view> kinds[] = {
      {"iPhone", "iPhone"}, {"iPad", "iPad"}, {"Android", "Android phone"}, {"CrOS", "Chromebook"},
      {"Mac", "Mac"}, {"Windows", "Windows PC"}, {"Linux", "Linux PC"}};
  for (const auto& [needle, name] : kinds) {
    if (user_agent.find(needle) != std::string_view::npos) return std::string(name);
  }
  return "Passkey";
}

bool on_a_phone(std::string_view user_agent) {
  for (std::string_view needle : {"iPhone", "iPad", "Android"}) {
    if (user_agent.find(needle) != std::string_view::npos) return true;
  }
  return false;
}

std::string greeting(int hour) {
  if (hour < 5) return "Late night";
  if (hour < 12) return "Good morning";
  if (hour < 17) return "Good afternoon";
  return "Good evening";
}

}  // namespace dash
