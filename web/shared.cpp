/*
 * Holds the page's shared state and the small display helpers that other code calls. Cached writes
 * compare markup with the last text written through them, toasts share one timer kept in the page
 * state, and the modal is a single box that is filled, shown and emptied again.
 */
#include "web/shared.h"

#include <map>

#include "web/dates.h"
#include "web/js.h"
#include "web/state.h"

namespace dash {

namespace {
// The transparent comparator std::less<> lets find take a string_view without building a string
// first.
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
  // The comparison is with the remembered text, not with the element. After the element is changed
  // in another way, forget_h must run first, or an identical write is skipped.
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
  // Stops the previous toast's timer, so a second toast at 2 s stays until 4.6 s instead of
  // vanishing at 2.6 s.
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

std::string ago(const Json& time) { return truthy(time) ? ago(num(time), now_seconds()) : "—"; }

void copy_text(std::string_view id) {
  js::val element = js::by_id(id);
  js::val clipboard = js::global("navigator")["clipboard"];
  // Browsers offer the clipboard only in secure contexts, so it can be absent.
  if (element.isUndefined() || clipboard.isUndefined()) return toast("Select the text and copy it");
  js::settle(clipboard.call<js::val>("writeText", element["textContent"]),
             [](bool copied, js::val) { toast(copied ? "Copied" : "Select the text and copy it"); });
}

}  // namespace dash

namespace panels {

// The text is inserted as markup, so callers must escape any plain values in it.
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
