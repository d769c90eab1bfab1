// The service worker's two handlers: a push message becomes a system
// notification, and a click on it brings the owner to the dashboard page it
// names, in an open tab of this PC when there is one.
#include <emscripten/bind.h>

#include <memory>

#include "web/js.h"
#include "web/site.h"

namespace {
using js::val;

// A promise and the function that fulfils it.
struct Pending {
  val promise = val::undefined();
  std::shared_ptr<val> resolve = std::make_shared<val>(val::undefined());
};
Pending pending() {
  Pending made;
  auto resolve = made.resolve;
  made.promise = val::global("Promise").new_(js::function([resolve](val fulfil) { *resolve = fulfil; }));
  return made;
}

val sw_push(val event) {
  site::Json message;
  val data = event["data"];
  // text() never throws, unlike json(); unreadable data reads as none.
  if (!data.isNull() && !data.isUndefined()) {
    message = site::Json::parse(js::text_of(data.call<val>("text")), nullptr, false);
    if (message.is_discarded()) message = site::Json();
  }
  site::PushNote note = site::push_note(message);
  val options = val::object();
  options.set("body", note.body);
  options.set("icon", std::string("/_app/icon-192.png"));
  options.set("badge", std::string("/_app/badge.png"));
  val notification_data = val::object();
  notification_data.set("hash", note.hash);
  options.set("data", notification_data);
  if (!note.tag.empty()) {
    options.set("tag", note.tag);
    options.set("renotify", true);
  }
  return val::global("registration").call<val>("showNotification", note.title, options);
}

void open_window(val clients, const std::string& target, std::shared_ptr<val> resolve) {
  js::settle(clients.call<val>("openWindow", target), [resolve](bool, val) { (*resolve)(); });
}

val sw_click(val event) {
  std::string scope = js::text_of(val::global("registration")["scope"]);
  val data = event["notification"]["data"];
  std::string hash = data.isNull() || data.isUndefined() ? "" : js::text_of(data["hash"]);
  std::string target = site::click_target(scope, hash);
  val clients = val::global("clients");
  val query = val::object();
  query.set("type", std::string("window"));
  query.set("includeUncontrolled", true);
  Pending done = pending();
  auto resolve = done.resolve;
  js::settle(clients.call<val>("matchAll", query), [clients, scope, target, resolve](bool listed, val found) {
    val client = val::null();
    if (listed) {
      int count = found["length"].as<int>();
      for (int i = 0; i < count && client.isNull(); ++i) {
        if (js::text_of(found[i]["url"]).starts_with(scope)) client = found[i];
      }
    }
    if (client.isNull()) return open_window(clients, target, resolve);
    js::settle(client.call<val>("focus"), [clients, client, target, resolve](bool, val) {
      // A tab this worker does not control cannot be navigated: open the page instead.
      js::settle(client.call<val>("navigate", target), [clients, target, resolve](bool moved, val) {
        if (!moved) return open_window(clients, target, resolve);
        (*resolve)();
      });
    });
  });
  return done.promise;
}
}  // namespace

EMSCRIPTEN_BINDINGS(velmor_sw) {
  emscripten::function("sw_push", &sw_push);
  emscripten::function("sw_click", &sw_click);
}
