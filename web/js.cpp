/*
 * Wraps browser calls in emscripten's val and lets JavaScript call back into C++. JavaScript holds
 * only integer ids: function(), settle() and the timer setters store a std::function under a fresh
 * id and pass that id to the module's layer object, and the exported run_handler, run_settled and
 * run_timer look it up again. An id that is no longer in its map is ignored, so a late call does
 * nothing.
 */
#include "web/js.h"

#include <emscripten/bind.h>

#include <map>
#include <utility>

#include "web/base64url.h"

namespace js {

namespace {
std::map<int, std::function<void(val)>>& handlers() {
  static std::map<int, std::function<void(val)>> registered;
  return registered;
}
std::map<int, std::function<void(bool, val)>>& continuations() {
  static std::map<int, std::function<void(bool, val)>> pending;
  return pending;
}
std::map<int, std::function<void()>>& timers() {
  static std::map<int, std::function<void()>> registered;
  return registered;
}
// One counter serves all three maps, so an id is not shared between them. It starts at 1 because
// clear_timer() takes 0 to mean that no timer is set.
int next_id = 1;

void run_handler(int id, val value) {
  auto it = handlers().find(id);
  if (it == handlers().end()) return;
  // A copy: the handler may register or drop handlers while it runs.
  auto handler = it->second;
  handler(std::move(value));
}

void run_settled(int id, bool fulfilled, val value) {
  auto it = continuations().find(id);
  if (it == continuations().end()) return;
  // Moved out and erased before the call, so it runs at most once and may itself call settle(),
  // which inserts into the same map.
  auto done = std::move(it->second);
  continuations().erase(it);
  done(fulfilled, std::move(value));
}

// A timeout's handler is dropped before it runs; an interval's stays until cleared.
void run_timer(int id, bool once) {
  auto it = timers().find(id);
  if (it == timers().end()) return;
  // Copied, because an interval's handler may clear its own timer, which erases the entry while
  // the handler is still running.
  auto handler = it->second;
  if (once) timers().erase(it);
  handler();
}

val module() { return val::module_property("layer"); }
}  // namespace

val global(const char* name) { return val::global(name); }
val document() { return val::global("document"); }

val by_id(std::string_view id) {
  val doc = document();
  if (doc.isUndefined()) return val::undefined();
  val element = doc.call<val>("getElementById", std::string(id));
  // getElementById gives null for an unknown id; turning it into undefined leaves callers one
  // value to test.
  return element.isNull() ? val::undefined() : element;
}

void set_html(std::string_view id, const std::string& html) {
  val element = by_id(id);
  if (!element.isUndefined()) element.set("innerHTML", html);
}

void set_text(std::string_view id, const std::string& text) {
  val element = by_id(id);
  if (!element.isUndefined()) element.set("textContent", text);
}

void set_hidden(std::string_view id, bool hidden) {
  val element = by_id(id);
  if (!element.isUndefined()) element.set("hidden", hidden);
}

void toggle_class(const val& element, const char* name, bool on) {
  if (element.isUndefined() || element.isNull()) return;
  element["classList"].call<void>("toggle", std::string(name), on);
}

std::string text_of(const val& value) { return value.isString() ? value.as<std::string>() : ""; }

val function(std::function<void(val)> handler) {
  int id = next_id++;
  handlers()[id] = std::move(handler);
  return module().call<val>("callback", id);
}

void settle(val promise, std::function<void(bool, val)> done) {
  int id = next_id++;
  // Stored before the promise is handed over, so the id can already be found when the promise
  // settles.
  continuations()[id] = std::move(done);
  module().call<void>("settle", promise, id);
}

int set_timeout(int ms, std::function<void()> handler) {
  int id = next_id++;
  timers()[id] = std::move(handler);
  module().call<void>("timer", id, ms, true);
  return id;
}

int set_interval(int ms, std::function<void()> handler) {
  int id = next_id++;
  timers()[id] = std::move(handler);
  module().call<void>("timer", id, ms, false);
  return id;
}

// The entry is erased too, so a run_timer() call that still arrives finds nothing. Zeroing the
// handle makes a repeated call return early.
void clear_timer(int& handle) {
  if (!handle) return;
  module().call<void>("clear_timer", handle);
  timers().erase(handle);
  handle = 0;
}

double now_ms() { return val::global("Date").call<double>("now"); }
int local_hour() { return val::global("Date").new_().call<int>("getHours"); }
std::string user_agent() { return text_of(val::global("navigator")["userAgent"]); }

std::string qr_svg(const std::string& text) { return text_of(module().call<val>("qr_svg", text)); }

std::string buffer_b64u(const val& buffer) {
  // A view may cover only part of its buffer, so its offset and length are passed on: a view of 8
  // bytes at offset 4 in a 32-byte buffer encodes just those 8.
  val bytes = buffer.instanceof
      (val::global("ArrayBuffer"))
          ? val::global("Uint8Array").new_(buffer)
          : val::global("Uint8Array").new_(buffer["buffer"], buffer["byteOffset"], buffer["byteLength"]);
  auto copied = emscripten::convertJSArrayToNumberVector<unsigned char>(bytes);
  return js::b64u(std::string_view(reinterpret_cast<const char*>(copied.data()), copied.size()));
}

val buffer_unb64u(const std::string& text) {
  std::string bytes = js::unb64u(text);
  // A copy: the view into the module's memory is only valid until it grows.
  return val::global("Uint8Array")
      .new_(val(
          emscripten::typed_memory_view(bytes.size(), reinterpret_cast<const unsigned char*>(bytes.data()))));
}

}  // namespace js

EMSCRIPTEN_BINDINGS(velmor_layer) {
  emscripten::function("run_handler", &js::run_handler);
  emscripten::function("run_settled", &js::run_settled);
  emscripten::function("run_timer", &js::run_timer);
}
