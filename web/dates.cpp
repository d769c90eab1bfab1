/*
 * Turns Unix seconds into short local texts by calling the browser's own Date methods. when builds
 * on clock and now_seconds.
 */
#include "web/dates.h"

#include "web/js.h"
#include "web/state.h"

namespace dash {

namespace {
using js::val;

// Date counts in milliseconds, hence the factor.
val date_at(double seconds) { return val::global("Date").new_(seconds * 1000); }

std::string locale_text(const val& date, const char* method, std::initializer_list<std::pair<const char*, const char*>> fields) {
  val options = val::object();
  for (const auto& [key, value] : fields) options.set(key, std::string(value));
  // An undefined locale makes the browser use its default one.
  return js::text_of(date.call<val>(method, val::undefined(), options));
}
}  // namespace

std::string clock(double seconds) {
  return locale_text(date_at(seconds), "toLocaleTimeString", {{"hour", "2-digit"}, {"minute", "2-digit"}});
}

double now_seconds() {
  const Json& now = at(page().state, "now");
  return now.is_number() ? now.get<double>() : js::now_ms() / 1000;
}

std::string when(const Json& value) {
  if (!truthy(value) || !value.is_number()) return "—";
  double seconds = value.get<double>();
  val date = date_at(seconds);
  std::string day = js::text_of(date.call<val>("toDateString"));
  // Compares local calendar days, not a 24-hour span: at 00:10, a time 20 minutes earlier already
  // gets its date.
  if (day == js::text_of(date_at(now_seconds()).call<val>("toDateString"))) return clock(seconds);
  return locale_text(date, "toLocaleDateString", {{"day", "numeric"}, {"month", "short"}}) + " " + clock(seconds);
}

}  // namespace dash
