/*
 * Paints the dashboard's panels from the last state held in page() and turns delegated clicks and
 * search input into actions, drawer openings and redraws. render_all passes one state through the
 * section renderers in turn, while most markup comes from builders such as queue_list and
 * now_chips. Between redraws this code keeps the now card's job and preview key and the drawer
 * generation; the filter, the sign-in and the busy flag live in page(). clicked tries its
 * selectors in a fixed order and hands over to act, open_job or a close function, and act ends a
 * successful action by loading the state again.
 */
#include "web/panels.h"

#include <algorithm>

#include "web/api.h"
#include "web/dates.h"
#include "web/format.h"
#include "web/shared.h"
#include "web/start.h"
#include "web/state.h"
#include "web/upload.h"

namespace panels {

namespace {
using dash::at;
using dash::Json;
using dash::page;
using dash::set_h;
using dash::show;
using dash::truthy;
using js::val;

// Lets render_now tell a new job from a further state of the same one: another job_id rebuilds the
// card's frame, another preview_key alone asks for a new picture.
struct NowCard {
  std::string job_id;       // the job the card was built for; empty while idle
  std::string preview_key;  // "{id}:{frames_done}" of the image last asked for
};
NowCard& now_card() {
  static NowCard card;
  return card;
}

// Bumped on every opening, so that a late log answer does not land in a newer drawer.
int drawer_generation = 0;

// The current time is read at each call, so callers make a fresh Dates for a redraw instead of
// keeping one.
Dates page_dates() { return Dates{[](const Json& value) { return dash::when(value); }, dash::now_seconds()}; }

std::string attribute(const val& element, const char* name) {
  return js::text_of(element.call<val>("getAttribute", std::string(name)));
}
// An undefined element is skipped, so a by_id result can be passed in unchecked.
void set_attribute(const val& element, const char* name, const std::string& value) {
  if (!element.isUndefined()) element.call<void>("setAttribute", std::string(name), value);
}
// Gives null, not undefined, when neither the element nor an ancestor matches, which is why
// clicked tests isNull.
val closest(const val& element, const char* selector) { return element.call<val>("closest", std::string(selector)); }

// Both switches mirror the same worker flag, and either may be absent from the page. When off_by
// is "admin" they are disabled even for a signed-in user.
void render_switches(const Json& state) {
  const Json& worker = at(state, "worker");
  bool enabled = truthy(at(worker, "enabled"));
  bool by_admin = show(at(worker, "off_by")) == "admin";
  for (const char* id : {"tog", "tog2"}) {
    val toggle = js::by_id(id);
    if (toggle.isUndefined()) continue;
    js::toggle_class(toggle, "on", enabled);
    toggle.set("disabled", by_admin || !page().signed_in);
    toggle.set("title", std::string(by_admin ? "Off by admin CLI: run velmor ctl on" : ""));
  }
  js::set_text("swl", enabled ? "Accepting jobs" : "Paused");
  js::set_text("sws", enabled ? "One job at a time" : "New jobs refused");
}

// Shows two different counts: nq has the upcoming jobs, nq2 just those awaiting approval. With 5
// upcoming and 0 awaiting, nq reads 5, nq2 is hidden and the sidebar's queue links lose their
// "has" class.
void render_counters(size_t upcoming, size_t awaiting) {
  js::set_text("nq", std::to_string(upcoming));
  js::set_text("nq2", std::to_string(awaiting));
  js::set_hidden("nq2", awaiting == 0);
  val links = js::document().call<val>("querySelectorAll", std::string("aside nav a[href=\"#queue\"]"));
  for (int i = 0, count = links["length"].as<int>(); i < count; ++i) js::toggle_class(links[i], "has", awaiting > 0);
  js::set_text("upd", "Updated " + dash::clock(dash::now_seconds()));
}

void render_local(const Json& state) {
  bool any = !dash::list(at(state, "local")).empty();
  js::set_hidden("local", !any);
  if (!any) return;
  if (js::by_id("lc").isUndefined()) {
    js::set_html("local", "<div class=\"sh\" style=\"margin-top:22px\"><h2>Running on this PC</h2></div><div id=\"lc\"></div>");
    // lc is a new, empty element here. Keep this call after the markup is in place and before
    // set_h fills it.
    dash::forget_h("lc");
  }
  set_h("lc", local_cards(state, page().signed_in, page().meta.base));
}

// Made once and kept in a static, so repeated redraws share one JavaScript callback. The image
// replaces the placeholder only when it has loaded; a failed request changes neither.
val preview_loaded() {
  static val handler = js::function([](val) {
    js::set_hidden("n-img", false);
    js::set_hidden("n-ph", true);
  });
  return handler;
}

// The whole className is replaced, so classes must name the base "badge" class too.
void set_live_badge(const char* classes, const std::string& text) {
  val badge = js::by_id("n-live");
  if (badge.isUndefined()) return;
  badge.set("className", std::string(classes));
  js::set_text("n-live", text);
}

// The same element has two shapes: an idle card, or a frame whose parts are filled one by one. The
// frame is rebuilt only when the job changes, so the bar and the preview image survive further
// states of one job.
void render_now(const Json& state) {
  NowCard& card = now_card();
  val element = js::by_id("now");
  Json job = rendering_job(state);
  if (job.is_null()) {
    element.set("className", std::string("card"));
    // clicked opens the drawer from data-id, so it is emptied together with the job. Clearing
    // job_id makes the next job, even the same one, build its frame again.
    set_attribute(element, "data-id", "");
    card.job_id.clear();
    card.preview_key.clear();
    set_h("now", idle_card(state));
    return;
  }
  std::string id = show(at(job, "id"));
  element.set("className", std::string("card now"));
  set_attribute(element, "data-id", id);
  if (id != card.job_id) {
    card.job_id = id;
    card.preview_key.clear();
    // The new frame replaces the nested elements, so the records for the card and its three set_h
    // parts are dropped before any of them is filled.
    for (const char* inside : {"now", "n-id", "n-act", "n-ch"}) dash::forget_h(inside);
    set_h("now", now_card_frame());
  }
  set_live_badge("badge b-rendering", "Live");
  js::set_text("n-f", show(at(job, "filename")));
  set_h("n-id", now_id_line(job));
  set_h("n-act", actions(job, page().signed_in));
  set_h("n-ch", now_chips(job));
  int percent = percent_done(job);
  js::set_text("n-pct", std::to_string(percent) + "%");
  js::set_text("n-fr", show(at(job, "frames_done")) + " / " + show(at(job, "frames_total")) + " frames");
  val bar = js::by_id("n-bar");
  // The bar is at least 2% wide, so a job at 0% still shows a sliver while the text says 0%.
  if (!bar.isUndefined()) bar["style"].set("width", std::to_string(std::max(percent, 2)) + "%");
  js::set_text("n-el", dur_of(at(job, "elapsed")));
  js::set_text("n-pf", per_frame(job));
  js::set_text("n-eta", dur_of(at(job, "eta")));
  js::set_text("n-out", bytes_of(at(job, "out_bytes")));

  std::string frames_done = show(at(job, "frames_done"));
  // Job "a1" at 40 frames gives "a1:40". Another state with 40 frames asks for nothing; at 41 the
  // key differs, and the changed k value makes a new URL, so the browser does not show the earlier
  // picture again.
  std::string key = id + ":" + frames_done;
  if (truthy(at(job, "has_preview")) && key != card.preview_key) {
    card.preview_key = key;
    val image = js::by_id("n-img");
    if (image.isUndefined()) return;
    image.set("onload", preview_loaded());
    image.set("src", page().meta.base + "/frame/" + id + "?k=" + frames_done);
  }
}

void render_brand(const Json& state) {
  js::set_text("brandsub", brand_line(state));
  std::string own_host = js::text_of(js::global("location")["host"]);
  set_h("hostl", dash::ic("lock") + dash::esc(host_line(state, own_host)));
  // Without an owner the greeting already on the page is left alone.
  std::string owner = show(at(state, "owner"));
  if (!owner.empty()) js::set_text("greet", dash::greeting(js::local_hour()) + ", " + owner);
}

// The filter is stored before the redraw because render_history reads it from page(), which also
// keeps it for later redraws.
void choose_filter(const val& chip) {
  std::string filter = attribute(chip, "data-f");
  page().history_filter = filter;
  val chips = js::document().call<val>("querySelectorAll", std::string("#filters .fchip"));
  for (int i = 0, count = chips["length"].as<int>(); i < count; ++i) {
    js::toggle_class(chips[i], "on", attribute(chips[i], "data-f") == filter);
  }
  render_history();
}

void load_log(const std::string& id, int generation) {
  dash::api("/log/" + id, std::nullopt, [generation](dash::ApiResult result) {
    // If one job is opened as generation 1 and another as 2 before the first log arrives, the
    // first answer still carries 1 and is dropped.
    if (generation != drawer_generation) return;
    if (!result.ok) return js::set_text("dlog", "Could not load log.");
    std::string log = show(at(result.value, "log"));
    js::set_text("dlog", log.empty() ? "No log yet." : log);
    val pre = js::by_id("dlog");
    // Scrolls to the end of the log. This has to follow the text, since scrollHeight depends on
    // it.
    if (!pre.isUndefined()) pre.set("scrollTop", pre["scrollHeight"]);
  });
}
}  // namespace

void render_all() {
  const Json& state = page().state;
  Dates dates = page_dates();
  std::vector<Json> upcoming = upcoming_jobs(state);
  size_t awaiting = 0;
  // The comparison adds 1 or 0, so this counts the matching jobs.
  for (const Json& job : upcoming) awaiting += show(at(job, "state")) == "awaiting_approval";

  set_h("s-worker", dash::esc(worker_word(state)));
  set_h("s-worker-s", dash::esc(worker_sub(state)));
  set_h("pill", pill(state));
  set_h("mpill", pill(state));
  set_h("s-q", std::to_string(upcoming.size()));
  set_h("s-q-s", dash::esc(upcoming_sub(state)));
  set_h("s-fr", rendered_value(state));
  set_h("s-fr-s", rendered_sub(state));
  render_switches(state);
  render_counters(upcoming.size(), awaiting);
  render_local(state);
  render_now(state);
  set_h("q-eb", upcoming.empty() ? "" : std::to_string(upcoming.size()) + " upcoming");
  set_h("qlist", queue_list(state, page().signed_in, dates));
  upload::show_sent_job();
  render_history();
  set_h("feed", feed(state, dates));
  set_h("lim", system_rows(state, page().meta.local));
  render_brand(state);
}

// An idle card has nothing to mark. For a job, the next render_now puts the badge, the actions and
// the estimate back without rebuilding the frame.
void show_state_lost() {
  if (now_card().job_id.empty()) return;
  set_live_badge("badge b-cancelled", "last seen " + dash::when(at(page().state, "now")));
  set_h("n-act", "");
  js::set_text("n-eta", "—");
}

// Takes the search from the box and the filter from page(), so a state redraw keeps both. nh
// counts the history before either is applied.
void render_history() {
  const Json& state = page().state;
  val box = js::by_id("q");
  std::string search = search_text(box.isUndefined() ? "" : js::text_of(box["value"]));
  js::set_text("nh", std::to_string(history_jobs(state).size()));
  set_h("hlist", history_list(state, page().history_filter, search, page().signed_in, page_dates()));
}

void act(const std::string& action, const std::string& job_id) {
  dash::PageState& state = page();
  if (!state.signed_in || state.action_busy) return;
  std::string question = action_question(action);
  if (!question.empty() && !js::global("window").call<bool>("confirm", question)) return;
  // Set only after the question is accepted, so a declined one does not block the next click. The
  // answer clears it on success and failure alike.
  state.action_busy = true;
  dash::api("/action", Json{{"action", action}, {"job_id", job_id}}, [action](dash::ApiResult result) {
    page().action_busy = false;
    if (!result.ok) return dash::complain(result.error);
    dash::toast(action_done_text(action));
    dash::load_state();
  });
}

bool clicked(const val& event) {
  val target = event["target"];
  if (target.isNull() || target.isUndefined()) return false;
  // A click on text reaches us with the text node as its target.
  if (target["nodeType"].as<int>() != 1) target = target["parentElement"];
  if (target.isNull() || target.isUndefined()) return false;

  // Tested first because action buttons sit inside the now card, whose own test further down would
  // open the drawer instead.
  val acting = closest(target, "[data-act]");
  if (!acting.isNull()) {
    event.call<void>("stopPropagation");
    act(attribute(acting, "data-act"), attribute(acting, "data-id"));
    return true;
  }
  if (!closest(target, "[data-close]").isNull()) {
    close_drawer();
    return true;
  }
  val copying = closest(target, "[data-copy]");
  if (!copying.isNull()) {
    dash::copy_text(attribute(copying, "data-copy"));
    return true;
  }
  val button = closest(target, "button");
  if (!button.isNull()) {
    std::string id = js::text_of(button["id"]);
    if (id == "mclose") {
      close_modal();
      return true;
    }
    if (id == "tog" || id == "tog2") {
      const Json& enabled = at(at(page().state, "worker"), "enabled");
      // Until the state has a boolean here, the click counts as handled but sends nothing.
      if (enabled.is_boolean()) act(enabled.get<bool>() ? "pause" : "resume", "");
      return true;
    }
    if (button.call<bool>("matches", std::string("#filters .fchip"))) {
      choose_filter(button);
      return true;
    }
    return false;  // the other handlers' buttons, or nothing
  }
  // Compares the target itself, not its ancestors, so a click on the modal's content does not
  // close it.
  if (js::text_of(target["id"]) == "modal") {
    close_modal();
    return true;
  }
  if (!closest(target, "#scrim").isNull()) {
    close_drawer();
    return true;
  }
  val row = closest(target, "#qlist .row, #hlist .row");
  if (!row.isNull()) {
    open_job(attribute(row, "data-id"));
    return true;
  }
  // The "now" class is set only while a job is rendering, so the idle card does not match.
  val card = closest(target, "#now.now");
  if (!card.isNull()) {
    std::string id = attribute(card, "data-id");
    if (!id.empty()) open_job(id);
    return true;
  }
  return false;
}

bool input(const val& target) {
  if (js::text_of(target["id"]) != "q") return false;
  render_history();
  return true;
}

void open_job(const std::string& id) {
  // The job is looked up when the timer fires, so the drawer shows the state held by then. An id
  // no longer listed opens nothing, and of repeated ids the last one wins.
  js::set_timeout(0, [id] {
    Json job;
    for (const Json& candidate : dash::list(at(page().state, "jobs"))) {
      if (show(at(candidate, "id")) == id) job = candidate;
    }
    if (job.is_null()) return;
    int generation = ++drawer_generation;
    js::toggle_class(js::by_id("dw"), "open", true);
    js::set_html("dhd", drawer_head(job));
    js::set_html("dbd", drawer_body(job, page().signed_in, page().meta.base, page_dates()));
    load_log(id, generation);
  });
}

void close_drawer() { js::toggle_class(js::by_id("dw"), "open", false); }

}  // namespace panels
