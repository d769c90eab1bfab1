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

}  // namespace dash
