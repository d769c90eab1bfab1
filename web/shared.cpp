#include "web/shared.h"

#include <map>

#include "web/js.h"
#include "web/state.h"

namespace dash {

namespace {
std::map<std::string, std::string, std::less<>>& render_cache() {
  static std::map<std::string, std::string, std::less<>> written;
  return written;
}
}  // namespace

PageState& page() {
  static PageState state;
  return state;
}

void set_h(std::string_view id, const std::string& html) {
  auto it = render_cache().find(id);
  if (it != render_cache().end() && it->second == html) return;
  js::set_html(id, html);
  render_cache()[std::string(id)] = html;
}

void forget_h(std::string_view id) {
  auto it = render_cache().find(id);
  if (it != render_cache().end()) render_cache().erase(it);
}

void toast(const std::string& text) {
  js::set_text("toast", text);
  js::toggle_class(js::by_id("toast"), "show", true);
  js::clear_timer(page().toast_timer);
  page().toast_timer = js::set_timeout(2600, [] {
    page().toast_timer = 0;
    js::toggle_class(js::by_id("toast"), "show", false);
  });
}

void complain(const std::string& message) {
  if (message == "locked" || message == "Cancelled") return;
  toast(message);
}

double now_seconds() {
  const Json& now = at(page().state, "now");
  return now.is_number() ? now.get<double>() : js::now_ms() / 1000;
}

namespace {
js::val date_at(double seconds) { return js::global("Date").new_(seconds * 1000); }

std::string clock(const js::val& date) {
  js::val options = js::val::object();
  options.set("hour", std::string("2-digit"));
  options.set("minute", std::string("2-digit"));
  return js::text_of(date.call<js::val>("toLocaleTimeString", js::val::undefined(), options));
}
}  // namespace

std::string when(const Json& time) {
  if (!truthy(time)) return "—";
  js::val date = date_at(num(time));
  std::string day = js::text_of(date.call<js::val>("toDateString"));
  if (day == js::text_of(date_at(now_seconds()).call<js::val>("toDateString"))) return clock(date);
  js::val options = js::val::object();
  options.set("day", std::string("numeric"));
  options.set("month", std::string("short"));
  return js::text_of(date.call<js::val>("toLocaleDateString", js::val::undefined(), options)) + " " + clock(date);
}

std::string ago(const Json& time) { return truthy(time) ? ago(num(time), now_seconds()) : "—"; }

void copy_text(std::string_view id) {
  js::val element = js::by_id(id);
  js::val clipboard = js::global("navigator")["clipboard"];
  if (element.isUndefined() || clipboard.isUndefined()) return toast("Select the text and copy it");
  js::settle(clipboard.call<js::val>("writeText", element["textContent"]),
             [](bool copied, js::val) { toast(copied ? "Copied" : "Select the text and copy it"); });
}

}  // namespace dash

namespace panels {

void modal(const std::string& html) {
  js::set_html("mbox", html + "<button type=\"button\" class=\"x mx\" id=\"mclose\" aria-label=\"Close\">" +
                           dash::ic("x") + "</button>");
  js::set_hidden("modal", false);
}

void close_modal() {
  js::set_hidden("modal", true);
  js::set_html("mbox", "");
}

}  // namespace panels
