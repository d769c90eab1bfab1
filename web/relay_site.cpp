/*
 * Runs the relay site's front page, where a PC is opened by name, and the page reached from a
 * pairing link. start_site wires whatever it finds in the document: dashboard links, open forms,
 * menu links and the pairing choices. A form goes from wire_form to open_pc, which checks the
 * typed name, requests that PC's page and moves there on success. The names of opened PCs are kept
 * in localStorage, read again for each change and shown as chips by draw_recent.
 */
#include "web/relay_site.h"

#include <memory>
#include <vector>

#include "web/js.h"
#include "web/site.h"

namespace site {

namespace {
using js::val;

// The phone app's Android application id, unless the page's `app` link names its own.
constexpr const char* default_app_id = "app.velmor.phone";
constexpr const char* recent_key = "velmor_pcs";

// Without localStorage the list is empty, and store_names then drops its write, so the pages work
// but remember nothing.
std::vector<std::string> stored_names() {
  val storage = js::global("localStorage");
  if (storage.isUndefined() || storage.isNull()) return {};
  return read_recent(js::text_of(storage.call<val>("getItem", std::string(recent_key))));
}

void store_names(const std::vector<std::string>& names) {
  val storage = js::global("localStorage");
  if (storage.isUndefined() || storage.isNull()) return;
  storage.call<void>("setItem", std::string(recent_key), recent_text(names));
}

val all(const val& root, const char* selector) { return root.call<val>("querySelectorAll", std::string(selector)); }

template <class Visit>
void each(const val& list, Visit visit) {
  int count = list["length"].as<int>();
  for (int i = 0; i < count; ++i) visit(list[i]);
}

void listen(val target, const char* event, std::function<void(val)> handler) {
  target.call<void>("addEventListener", std::string(event), js::function(std::move(handler)));
}

val element(const char* tag) { return js::document().call<val>("createElement", std::string(tag)); }

// Chips are built first and swapped in together, and a box without chips is hidden. A missing box,
// null from querySelector, is ignored.
void draw_recent(val box) {
  if (box.isNull() || box.isUndefined()) return;
  std::vector<val> chips;
  for (const std::string& name : stored_names()) {
    val chip = element("span");
    chip.set("className", std::string("chip"));
    val link = element("a");
    link.set("href", "/" + name + "/");
    link.set("textContent", "Open " + name);
    val forget_button = element("button");
    // A button inside a form submits it by default; this type makes a click forget the name and
    // nothing more.
    forget_button.set("type", std::string("button"));
    forget_button.set("textContent", std::string("×"));
    forget_button.call<void>("setAttribute", std::string("aria-label"), "Forget " + name);
    listen(forget_button, "click", [box, name](val) {
      // Reads the stored list again at click time, so names added since the chips were drawn are
      // kept.
      store_names(forget(stored_names(), name));
      draw_recent(box);
    });
    chip.call<void>("append", link, forget_button);
    chips.push_back(chip);
  }
  box.call<void>("replaceChildren");
  for (const val& chip : chips) box.call<void>("append", chip);
  box.set("hidden", chips.empty());
}

// The elements one open form works with; null stands for a part the form lacks, and say, set_busy
// and focus then do nothing. The event handlers hold copies, which refer to the same page
// elements.
struct OpenForm {
  val form = val::null(), input = val::null(), message = val::null(), recent = val::null(), button = val::null();
};

// An empty text clears the message and takes the "bad" class away, which is how typing in the form
// removes an old error.
void say(const OpenForm& parts, const std::string& text) {
  val message = parts.message;
  if (message.isNull()) return;
  message.set("textContent", text);
  js::toggle_class(message, "bad", !text.empty());
}

void set_busy(const OpenForm& parts, bool busy) {
  val button = parts.button;
  if (!button.isNull()) button.set("disabled", busy);
}

void focus(const OpenForm& parts) {
  if (!parts.input.isNull()) parts.input.call<void>("focus");
}

// A name that fails the check sends no request. Otherwise the button stays disabled during the
// request, which keeps a second click from starting another.
void open_pc(const OpenForm& parts) {
  std::string typed = parts.input.isNull() ? "" : js::text_of(parts.input["value"]);
  std::string name = typed_name(typed, js::text_of(js::global("location")["host"]));
  if (!name_ok(name)) {
    say(parts, "A PC name has 3 to 24 small letters, digits or dashes.");
    return focus(parts);
  }
  set_busy(parts, true);
  val options = val::object();
  options.set("cache", std::string("no-store"));
  js::settle(js::global("fetch")("/" + name + "/", options), [parts, name](bool fulfilled, val response) {
    if (!fulfilled) {
      say(parts, "No connection. Check your internet and try again.");
      return set_busy(parts, false);
    }
    int status = response["status"].as<int>();
    // 404 is told apart from other failures because the user can correct it: the message names the
    // PC and the input gets the focus. Other statuses outside 200 to 299 ask for a retry.
    if (status == 404) {
      say(parts, "There is no PC called \u201c" + name + "\u201d. Check the spelling.");
      focus(parts);
      return set_busy(parts, false);
    }
    if (!response["ok"].as<bool>()) {
      say(parts, "The site is busy. Try again in a moment.");
      return set_busy(parts, false);
    }
    // Stored before the page is left. The button is not enabled again, since the navigation
    // replaces this page.
    remember_pc(name);
    js::global("location").call<void>("assign", "/" + name + "/");
  });
}

// The form's own submit button: the first button that is not inside its recent list.
val submit_button(const val& form, const val& recent) {
  val found = val::null();
  each(all(form, "button"), [&](val button) {
    if (!found.isNull()) return;
    // The recent list lies inside the form and its forget buttons are buttons too, so they must
    // not be taken for the submit button.
    if (!recent.isNull() && recent.call<bool>("contains", button)) return;
    found = button;
  });
  return found;
}

void wire_form(val form) {
  OpenForm parts;
  parts.form = form;
  parts.input = form.call<val>("querySelector", std::string("input"));
  parts.message = form.call<val>("querySelector", std::string(".msg"));
  parts.recent = form.call<val>("querySelector", std::string("[data-recent]"));
  parts.button = submit_button(form, parts.recent);
  draw_recent(parts.recent);
  listen(form, "input", [parts](val) { say(parts, ""); });
  listen(form, "submit", [parts](val event) {
    // Stops the browser's own form submission, which would load another page before open_pc has
    // its answer.
    event.call<void>("preventDefault");
    open_pc(parts);
  });
}

void pairing_page() {
  val location = js::global("location");
  PairLink link = pair_link(js::text_of(location["pathname"]), js::text_of(location["hash"]));
  // An incomplete link leaves the choices as they are and explains what to do instead.
  if (!link.ok()) {
    js::set_text("title", "This link is incomplete");
    js::set_text("text", "Press Pair a phone on your PC again and scan the new code.");
    return;
  }
  js::set_text("title", "Connect to " + link.name);
  js::set_hidden("choices", false);
  val web = js::by_id("web");
  // Name "den" with code "abc" gives "/den/#pair=abc". Browsers do not send the part after '#' to
  // the server, so the code stays out of the request.
  if (!web.isUndefined()) web.set("href", "/" + link.name + "/#pair=" + link.code);
  std::string agent;
  // Lowers ASCII letters, so "Android" in the user agent matches "android". Other devices get the
  // web choice without the app links.
  for (char c : js::user_agent()) agent += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  if (agent.find("android") == std::string::npos) return;
  val app = js::by_id("app");
  if (app.isUndefined()) return;
  std::string app_id = js::text_of(app.call<val>("getAttribute", std::string("data-app-id")));
  if (app_id.empty()) app_id = default_app_id;
  app.set("href", android_intent(link, app_id, js::text_of(location["origin"])));
  js::set_hidden("app", false);
  js::set_hidden("get", false);
}
}  // namespace

void remember_pc(const std::string& name) { store_names(remember(stored_names(), name)); }

void start_site() {
  val document = js::document();
  std::vector<std::string> names = stored_names();
  // With exactly one known PC the dashboard links can lead straight to it; with none or several
  // they keep their own target.
  if (names.size() == 1) {
    each(all(document, "a[data-dash]"), [&](val link) { link.set("href", "/" + names[0] + "/"); });
  }
  each(all(document, "form[data-open]"), wire_form);
  each(all(document, ".menu nav a"), [](val link) {
    listen(link, "click", [link](val) {
      // A link to a place on the same page loads nothing new, so the open menu has to be closed by
      // hand.
      val menu = link.call<val>("closest", std::string("details"));
      if (!menu.isNull()) menu.set("open", false);
    });
  });
  if (!js::by_id("choices").isUndefined()) pairing_page();
}

}  // namespace site
