/*
 * Polls the /live endpoint and draws the answers into the metric tiles, the cores, the GPU card,
 * the app list and the drives. tick() starts a chain in which run() sends a request or skips it,
 * and rearm() sets the timer for the next run(). Samples gather in the ring with the latest answer
 * kept beside it, and both render() and the pointer handlers draw from them. build_tiles() has to
 * run before hovering can work, since it attaches the pointer listeners.
 */
#include "web/live.h"

#include <algorithm>
#include <map>
#include <string>

#include "web/api.h"
#include "web/js.h"
#include "web/live_view.h"
#include "web/route.h"
#include "web/shared.h"
#include "web/state.h"

namespace live {

namespace {
using dash::at;
using dash::page;
using js::val;

struct LiveState {
  Ring ring;
  Json answer;  // the last successful answer, for the hover read-out
  // Failed requests in a row; a "locked" error neither adds to the count nor resets it.
  int failures = 0;
  std::map<size_t, double> hover;  // tile index → pointer fraction of the plot width
  // A new tick() starts a new chain; an older chain still waiting on its
  // request sees the change and does not re-arm.
  unsigned chain = 0;
};
LiveState& live() {
  static LiveState state;
  return state;
}

val plot_part(const Tile& tile, const char* selector) {
  val plot = js::by_id("p-" + std::string(tile.key));
  if (plot.isUndefined()) return plot;
  val part = plot.call<val>("querySelector", std::string(selector));
  return part.isNull() ? val::undefined() : part;
}

void set_status(const Status& status) { dash::set_h("lstat", status_markup(status)); }

// Called on pointer events and again from render(), so the read-out under a resting pointer
// follows new samples. Both parts are hidden when the tile has no hover entry or tip() gives
// nothing.
void draw_tip(size_t index) {
  const Tile& tile = tiles()[index];
  val cross = plot_part(tile, ".xh"), read_out = plot_part(tile, ".tip");
  if (cross.isUndefined() || read_out.isUndefined()) return;
  auto found = live().hover.find(index);
  std::optional<Tip> shown;
  if (found != live().hover.end()) shown = tip(tile, live().ring, found->second);
  cross.set("hidden", !shown);
  read_out.set("hidden", !shown);
  if (!shown) return;
  cross["style"].set("left", std::to_string(shown->cross_percent) + "%");
  read_out["style"].set("left", std::to_string(shown->tip_percent) + "%");
  read_out.set("textContent", shown->text);
}

void draw_cores(const Json& cpu) {
  js::set_text("cpuname", "· " + dash::show(at(cpu, "name")));
  val box = js::by_id("cores");
  if (box.isUndefined()) return;
  std::vector<Core> found = cores(cpu);
  // The markup is rebuilt only when the number of cores differs from the bars on the page;
  // otherwise the existing elements are updated in place.
  if (box["children"]["length"].as<size_t>() != found.size()) {
    std::string markup;
    for (size_t i = 0; i < found.size(); ++i) markup += core_markup(i);
    box.set("innerHTML", markup);
  }
  val children = box["children"];
  for (size_t i = 0; i < found.size(); ++i) {
    val core = children[i];
    core.set("title", found[i].title);
    val bar = core.call<val>("querySelector", std::string("i"));
    if (!bar.isNull()) bar["style"].set("height", std::to_string(found[i].percent) + "%");
  }
}

void render() {
  const Ring& ring = live().ring;
  const Json& answer = live().answer;
  if (ring.empty() || !at(answer, "ram").is_object()) return;
  const auto& table = tiles();
  for (size_t i = 0; i < table.size(); ++i) {
    const Tile& tile = table[i];
    std::string key(tile.key);
    val svg = plot_part(tile, "svg");
    if (!svg.isUndefined()) svg.set("innerHTML", plot(tile, ring, scale(tile, answer, peak(tile, ring))));
    dash::set_h("v-" + key, value_line(tile, ring, answer));
    dash::set_h("s-" + key, sub_line(tile, ring, answer));
    draw_tip(i);
  }
  const Json& gpu = at(answer, "gpu");
  GpuCard card = gpu_card(gpu);
  dash::set_h("s-gpu", card.value);
  js::set_text("s-gpu-s", card.sub);
  val vram = js::by_id("s-vram");
  if (!vram.isUndefined()) vram["style"].set("width", std::to_string(card.vram_percent) + "%");
  dash::set_h("gdet", gpu_details(gpu, at(answer, "energy_wh")));
  draw_cores(at(answer, "cpu"));
  js::set_text("gapph", apps_heading(at(answer, "apps")));
  dash::set_h("gapps", apps_markup(at(answer, "apps"), gpu));
  dash::set_h("drv", drives_markup(answer));
}

void run(unsigned chain);

void rearm(unsigned chain, double started_ms) {
  // A newer tick() has taken over: if it raised the chain from 4 to 5 meanwhile, rearm(4) stops
  // here instead of polling beside chain 5.
  if (chain != live().chain) return;
  int delay = next_tick_ms(page().meta.relay, js::now_ms() - started_ms);
  page().live_timer = js::set_timeout(delay, [chain] {
    page().live_timer = 0;
    if (chain == live().chain && page().signed_in) run(chain);
  });
}

void run(unsigned chain) {
  double started = js::now_ms();
  // An idle or hidden page sends no request but still re-arms, so polling resumes by itself at a
  // later run.
  if (dash::is_idle(page().meta.relay, started, page().last_activity_ms)) {
    set_status({"a", "PAUSED · TOUCH TO RESUME"});
    return rearm(chain, started);
  }
  if (js::document()["hidden"].as<bool>()) return rearm(chain, started);
  dash::api("/live/" + std::to_string(live().ring.seq()), std::nullopt,
            [chain, started](dash::ApiResult result) {
              LiveState& state = live();
              if (result.ok) {
                // The ring has to read the answer before the next line moves it away.
                state.ring.take(result.value);
                state.answer = std::move(result.value);
                state.failures = 0;
                render();
                set_status(freshness(state.ring, state.answer));
              } else if (result.error != "locked" && ++state.failures >= 3) {
                // Reached from the third failure in a row; the first two leave the status as it
                // was.
                set_status({"r", "OFFLINE"});
              }
              rearm(chain, started);
            });
}

void on_pointer(size_t index, val event, bool leaving) {
  if (leaving) {
    live().hover.erase(index);
  } else {
    // currentTarget is the plot that holds the listener, not the child under the pointer. With
    // left 100 and width 400, clientX 200 gives 0.25, while 90 gives -0.025 and is clamped to 0.
    val box = event["currentTarget"].call<val>("getBoundingClientRect");
    double width = box["width"].as<double>();
    double fraction = width > 0 ? (event["clientX"].as<double>() - box["left"].as<double>()) / width : 0;
    live().hover[index] = std::clamp(fraction, 0.0, 1.0);
  }
  draw_tip(index);
}
}  // namespace

void build_tiles() {
  std::string markup;
  for (const Tile& tile : tiles()) markup += tile_markup(tile);
  js::set_html("mgrid", markup);
  const auto& table = tiles();
  for (size_t i = 0; i < table.size(); ++i) {
    val plot = js::by_id("p-" + std::string(table[i].key));
    if (plot.isUndefined()) continue;
    // pointerdown is included so that a touch without movement also shows the read-out.
    for (const char* event : {"pointerdown", "pointermove"}) {
      plot.call<void>("addEventListener", std::string(event),
                      js::function([i](val e) { on_pointer(i, e, false); }));
    }
    plot.call<void>("addEventListener", std::string("pointerleave"),
                    js::function([i](val e) { on_pointer(i, e, true); }));
  }
}

// Drops the waiting timer and begins a new chain at once. Raising the chain number also retires a
// request still in flight, which clearing the timer cannot reach. When signed out, the call only
// stops the polling.
void tick() {
  js::clear_timer(page().live_timer);
  unsigned chain = ++live().chain;
  if (page().signed_in) run(chain);
}

}  // namespace live
