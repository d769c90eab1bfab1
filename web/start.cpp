/*
 * Boots the front end: start() runs the relay site when the page lacks its meta element, and the
 * dashboard otherwise. The dashboard path fills the shared PageState, wires the listeners and ends
 * in load_session(), whose answer either shows the lock screen or sets signed_in and starts the
 * loads and the poll. From then on the timer, renewed activity and a tab becoming visible lead to
 * load_state(), which stores the answer in PageState before the panels render. signed_in gates
 * those paths, so it has to be set before load_state() is called.
 */
#include "web/start.h"

#include <emscripten/bind.h>

#include "web/api.h"
#include "web/connect.h"
#include "web/consent.h"
#include "web/js.h"
#include "web/live.h"
#include "web/lock.h"
#include "web/panels.h"
#include "web/settings.h"
#include "web/relay_site.h"
#include "web/security.h"
#include "web/shared.h"
#include "web/state.h"
#include "web/upload.h"

namespace dash {

namespace {
using js::val;

val passive() {
  val options = val::object();
  options.set("passive", true);
  return options;
}

void listen(val target, const char* event, std::function<void(val)> handler, bool is_passive = false) {
  if (is_passive) {
    target.call<void>("addEventListener", std::string(event), js::function(std::move(handler)), passive());
  } else {
    target.call<void>("addEventListener", std::string(event), js::function(std::move(handler)));
  }
}

std::string location_hash() { return js::text_of(js::global("location")["hash"]); }

// Marks the section of the current hash on body and in both navigations.
void spy() {
  std::string current = page_of_hash(location_hash());
  js::document()["body"].call<void>("setAttribute", std::string("data-page"), current);
  val links = js::document().call<val>("querySelectorAll", std::string("aside nav a, .tabbar a"));
  int count = links["length"].as<int>();
  for (int i = 0; i < count; ++i) {
    val link = links[i];
    std::string target = js::text_of(link.call<val>("getAttribute", std::string("href")));
    js::toggle_class(link, "on", page_of_hash(target) == current);
  }
}

void on_activity() {
  PageState& state = page();
  // Idleness is read before the time stamp is renewed; the other way round the page would look
  // active here and the reload after a pause would not happen. Pointer moves arrive in great
  // numbers, so just the first event after an idle spell causes requests.
  bool was_idle = is_idle(state.meta.relay, js::now_ms(), state.last_activity_ms);
  state.last_activity_ms = js::now_ms();
  if (!was_idle || !state.signed_in) return;
  load_state();
  live::tick();
}

void on_click(val event) {
  val target = event["target"];
  if (target.isNull() || target.isUndefined()) return;
  if (js::text_of(target["id"]) == "modal") return panels::close_modal();  // the backdrop
  if (panels::clicked(event)) return;
  // The button or link itself, also when the click landed on its icon.
  val actionable = target.call<val>("closest", std::string("button, a, [data-id]"));
  if (actionable.isNull()) return;
  // The first handler that returns true ends the chain, so the order decides who gets a click that
  // two of them would take.
  if (lock_click(actionable) || panels::settings_click(actionable) || panels::connect_click(actionable) ||
      panels::security_click(actionable)) {
    return;
  }
  panels::consent_click(actionable);
}

void on_input(val event) {
  if (panels::input(event["target"])) return;
  if (lock_input(event["target"])) return;
  if (!panels::security_input(event["target"])) panels::settings_input(event["target"]);
}

void on_keydown(val event) {
  if (js::text_of(event["key"]) != "Escape") return;
  panels::close_drawer();
  panels::close_modal();
}

// Clearing the old timer first keeps a repeated call from leaving two intervals running. Ticks in
// a hidden or idle page load nothing but the interval stays, and the visibility and activity
// handlers make up for the skipped loads.
void start_polling() {
  js::clear_timer(page().poll_timer);
  page().poll_timer = js::set_interval(poll_period_ms(page().meta.relay), [] {
    PageState& state = page();
    if (js::document()["hidden"].as<bool>() || !state.signed_in) return;
    if (is_idle(state.meta.relay, js::now_ms(), state.last_activity_ms)) return;
    load_state();
  });
}

void start_dashboard(const std::string& meta_content) {
  PageState& state = page();
  state.meta = parse_meta(meta_content);
  // Both values are copied out before replaceState() below drops the hash and the query from the
  // address.
  HashArguments arguments = parse_hash(location_hash());
  state.pair_token = arguments.pair_token;
  state.connector = arguments.connector;
  if (arguments.found()) {
    // A reload must not repeat a pairing or a connector request.
    js::global("history").call<void>("replaceState", val::null(), std::string(),
                                     js::global("location")["pathname"]);
  }
  // The field starts at 0, so opening the page is recorded as activity before an idle check can
  // run.
  state.last_activity_ms = js::now_ms();
  if (state.meta.relay && !state.meta.pc.empty()) site::remember_pc(state.meta.pc);
  val window = js::global("window");
  for (const char* event : {"pointerdown", "keydown", "scroll", "pointermove"}) {
    listen(
        window, event, [](val) { on_activity(); }, true);
  }
  val document = js::document();
  listen(document, "click", on_click);
  listen(document, "input", on_input);
  listen(document, "keydown", on_keydown);
  listen(window, "hashchange", [](val) {
    spy();
    js::global("window").call<void>("scrollTo", 0, 0);
  });
  listen(document, "visibilitychange", [](val) {
    if (js::document()["hidden"].as<bool>() || !page().signed_in) return;
    load_state();
    live::tick();
  });
  spy();
  live::build_tiles();
  upload::wire();
  js::set_text("greet", greeting(js::local_hour()) + ", render farm");
  load_session();
}
}  // namespace

void start() {
  val document = js::document();
  if (document.isUndefined()) return;
  val meta = document.call<val>("querySelector", std::string("meta[name=\"zuva\"]"));
  if (meta.isNull()) return site::start_site();
  start_dashboard(js::text_of(meta.call<val>("getAttribute", std::string("content"))));
}

void load_session() {
  val options = val::object();
  options.set("cache", std::string("no-store"));
  val request = js::global("fetch")(page().meta.base + "/session", options);
  js::settle(request, [](bool fulfilled, val response) {
    if (!fulfilled) {
      // With no answer at all, a page that is not local reloads itself after 2.5 seconds; a local
      // one stays as it is.
      if (!page().meta.local) js::set_timeout(2500, [] { js::global("location").call<void>("reload"); });
      return;
    }
    js::settle(response.call<val>("text"), [](bool read, val text) {
      // The HTTP status is not looked at: unreadable or malformed text becomes null, at() then
      // gives null for "authed", and the lock screen appears.
      Json session = read ? Json::parse(js::text_of(text), nullptr, false) : Json();
      if (session.is_discarded()) session = Json();
      PageState& state = page();
      state.session = session;
      js::clear_timer(state.poll_timer);
      if (!truthy(at(session, "authed"))) {
        state.signed_in = false;
        show_lock(LockKind::unlock);
        return;
      }
      state.signed_in = true;
      state.meta.csrf = show(at(session, "csrf"));
      js::set_hidden("lock", true);
      js::toggle_class(js::document()["body"], "locked", false);
      js::clear_timer(state.lock_refresh_timer);
      // The settings arrive after this callback has ended, so the security panel is rendered once
      // below without waiting and again with the answer.
      api("/settings", std::nullopt, [](ApiResult result) {
        if (!result.ok) return;
        page().settings = std::move(result.value);
        panels::render_settings();
        panels::render_security();
      });
      panels::render_security();
      load_state();
      live::tick();
      start_polling();
      panels::load_connect();
    });
  });
}

void load_state() {
  if (!page().signed_in) return;
  api("/state", std::nullopt, [](ApiResult result) {
    PageState& state = page();
    if (result.ok) {
      state.state = std::move(result.value);
      state.state_failures = 0;
      panels::render_all();
      if (state.connector) panels::oauth_consent();
      // Scrolls to the section of the address after the first successful render; on later polls it
      // would pull the reader back. The hash is compared with a fixed list, so other text in it is
      // ignored.
      if (!state.first_load_done) {
        state.first_load_done = true;
        std::string hash = location_hash();
        if (hash.starts_with('#')) hash.erase(0, 1);
        for (const char* section :
             {"overview", "live", "queue", "history", "activity", "connect", "settings", "security"}) {
          if (hash != section) continue;
          val element = js::by_id(section);
          if (!element.isUndefined()) element.call<void>("scrollIntoView");
        }
      }
      return;
    }
    // A locked session is not counted as a lost connection. Other failures keep the last good
    // state in PageState and raise the count given to both pills, until a success sets it back to
    // 0.
    if (result.error == "locked") return;
    state.state_failures += 1;
    set_h("pill", offline_pill(state.state_failures));
    set_h("mpill", offline_pill(state.state_failures));
    panels::show_state_lost();
  });
}

}  // namespace dash

EMSCRIPTEN_BINDINGS(velmor_web) { emscripten::function("start", &dash::start); }
