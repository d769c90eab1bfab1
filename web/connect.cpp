/*
 * Runs the connect page: it loads the worker's data and this browser's push subscription, draws
 * them as one piece of HTML and acts on clicks. State lives in dash::page() and in one
 * ConnectState, and draw rebuilds the view from both. Clicks enter through connect_click, and
 * actions that change keys, phones or subscriptions load the data again after success. Browser
 * steps are chained callbacks, each started only when the one before has settled.
 */
#include "web/connect.h"

#include <optional>
#include <utility>

#include "web/api.h"
#include "web/connect_view.h"
#include "web/dates.h"
#include "web/shared.h"
#include "web/state.h"

namespace panels {

namespace {
using dash::at;
using dash::Json;
using js::val;

struct ConnectState {
  Json push;             // the last /push answer
  std::string endpoint;  // this browser's push endpoint
  std::string new_key;   // kept for this page's life only
};
// One instance for the whole page, created on first use, so callbacks that run later see the same
// state.
ConnectState& connect_state() {
  static ConnectState state;
  return state;
}

val navigator() { return js::global("navigator"); }

// A browser without this property counts as having no touch points.
int max_touch_points() {
  val points = navigator()["maxTouchPoints"];
  return points.isNumber() ? points.as<int>() : 0;
}

void draw() {
  ConnectState& state = connect_state();
  ConnectView view;
  view.connect = dash::page().connect;
  view.push = state.push;
  view.endpoint = state.endpoint;
  view.new_key = state.new_key;
  view.push_here = push_here(push_ok(), dash::page().meta.relay, js::user_agent(), max_touch_points());
  view.when = [](const Json& time) { return dash::when(time); };
  view.ago = [](const Json& time) { return dash::ago(time); };
  js::set_html("conn", connect_page(view));
}

// The text of a rejection: its message, or "" when it has none.
std::string reason_text(const val& reason) {
  if (reason.isNull() || reason.isUndefined()) return "";
  if (reason.isString()) return reason.as<std::string>();
  return js::text_of(reason["message"]);
}

// "locked" and "Cancelled" are results from api that the user has already seen or caused, so no
// message is shown for them.
void push_failed(const std::string& message) {
  if (message == "locked" || message == "Cancelled") return;
  dash::toast(message.empty() ? "Could not turn on notifications" : message);
}

bool confirmed(const char* question) { return js::global("confirm")(std::string(question)).as<bool>(); }

std::string attribute(const val& target, const char* name) {
  return js::text_of(target.call<val>("getAttribute", std::string(name)));
}
bool has_attribute(const val& target, const char* name) {
  return target.call<bool>("hasAttribute", std::string(name));
}

// `then` runs only after success. A failure ends in complain, so callers need no error path of
// their own.
void post(const std::string& path, Json body, std::function<void(Json)> then) {
  dash::api(path, std::move(body), [then = std::move(then)](dash::ApiResult result) {
    if (!result.ok) return dash::complain(result.error);
    then(std::move(result.value));
  });
}

void make_key() {
  val input = js::by_id("kname");
  std::string name = input.isUndefined() ? "" : js::text_of(input["value"]);
  post("/keys/create", Json{{"name", name.empty() ? "AI tool" : name}}, [](Json answer) {
    // The new key is kept and drawn before the reload, so it shows even if loading fails. The
    // reload does not clear it, and later draws show it again.
    connect_state().new_key = dash::show(at(answer, "key"));
    draw();
    load_connect();
  });
}

void pair_phone() {
  post("/pair/new", Json::object(), [](Json answer) {
    std::string url = dash::show(at(answer, "url"));
    modal(pair_dialog(url, at(answer, "minutes")));
    js::set_html("pqr", js::qr_svg(url));
  });
}

void subscribed(val subscription) {
  // The subscription is a browser object, so it crosses into Json as text.
  std::string text = js::text_of(js::global("JSON").call<val>("stringify", subscription.call<val>("toJSON")));
  Json body{{"subscription", Json::parse(text, nullptr, false)}};
  // A discarded value would not be written as valid JSON, so null is sent instead.
  if (body["subscription"].is_discarded()) body["subscription"] = nullptr;
  dash::api("/push/subscribe", body, [](dash::ApiResult result) {
    if (!result.ok) return push_failed(result.error);
    // The test is sent only once the worker has accepted the subscription, and success is
    // announced only after both calls.
    dash::api("/push/test", Json::object(), [](dash::ApiResult tested) {
      if (!tested.ok) return push_failed(tested.error);
      dash::toast("Notifications are on. A test is on its way.");
      load_connect();
    });
  });
}
}  // namespace

// Needs the worker's side, a relay and a key, as well as the three browser features. One missing
// part is enough for false.
bool push_ok() {
  const dash::PageMeta& meta = dash::page().meta;
  return meta.relay && !meta.vapid.empty() && !navigator()["serviceWorker"].isUndefined() &&
         !js::global("PushManager").isUndefined() && !js::global("Notification").isUndefined();
}

// With pc as "abc" this is "/abc/". The service worker's script is loaded from the same folder,
// because by default its scope cannot reach above its own script.
std::string scope() { return "/" + dash::page().meta.pc + "/"; }

// If /connect or /push fails, nothing is drawn and the page stays as it was. Once both have
// answered, each path ends in draw, if need be without an endpoint.
void load_connect() {
  dash::api("/connect", std::nullopt, [](dash::ApiResult connect) {
    if (!connect.ok) return;
    dash::page().connect = std::move(connect.value);
    dash::api("/push", std::nullopt, [](dash::ApiResult push) {
      if (!push.ok) return;
      connect_state().push = std::move(push.value);
      // Cleared before the look-up, so a subscription that has since gone is not shown as this
      // browser's.
      connect_state().endpoint.clear();
      if (!push_ok()) return draw();
      js::settle(navigator()["serviceWorker"].call<val>("getRegistration", scope()),
                 [](bool found, val registration) {
                   if (!found || registration.isNull() || registration.isUndefined()) return draw();
                   js::settle(registration["pushManager"].call<val>("getSubscription"),
                              [](bool read, val subscription) {
                                if (read && !subscription.isNull() && !subscription.isUndefined()) {
                                  connect_state().endpoint = js::text_of(subscription["endpoint"]);
                                }
                                draw();
                              });
                 });
    });
  });
}

// Goes from permission to registration, readiness and subscription, and the first failure ends the
// chain with a message. The second callback argument is the result on success and the reason on
// rejection, which is why reason_text is given the same value.
void enable_push() {
  js::settle(js::global("Notification").call<val>("requestPermission"), [](bool answered, val permission) {
    if (!answered || js::text_of(permission) != "granted") {
      return push_failed("Notifications are blocked. Allow them in the browser's settings for this site.");
    }
    val worker = navigator()["serviceWorker"];
    val options = val::object();
    options.set("scope", scope());
    js::settle(worker.call<val>("register", scope() + "sw.js", options), [](bool registered, val reason) {
      if (!registered) return push_failed(reason_text(reason));
      // A registration may still be installing, while subscribing needs an active service worker.
      // `ready` settles once there is one.
      js::settle(navigator()["serviceWorker"]["ready"], [](bool ready, val registration) {
        if (!ready || registration.isNull()) return push_failed(reason_text(registration));
        val options = val::object();
        // Some browsers refuse a subscription that does not promise to show a notification for
        // every push.
        options.set("userVisibleOnly", true);
        options.set("applicationServerKey", js::buffer_unb64u(dash::page().meta.vapid));
        js::settle(registration["pushManager"].call<val>("subscribe", options), [](bool made, val subscription) {
          if (!made || subscription.isNull()) return push_failed(reason_text(subscription));
          subscribed(subscription);
        });
      });
    });
  });
}

// Returns whether the click was meant for this page. The first matching branch wins, so a data
// attribute counts before the ids tested after it. A declined question also returns true, as the
// click has been dealt with.
bool connect_click(const val& target) {
  std::string id = js::text_of(target["id"]);
  if (has_attribute(target, "data-copy")) {
    dash::copy_text(attribute(target, "data-copy"));
  } else if (id == "mclose") {
    close_modal();
  } else if (has_attribute(target, "data-kr")) {
    if (!confirmed("Revoke this key or sign-in? The tool using it stops working.")) return true;
    post("/keys/revoke", Json{{"id", attribute(target, "data-kr")}}, [](Json) {
      dash::toast("Key revoked");
      load_connect();
    });
  } else if (has_attribute(target, "data-ar")) {
    if (!confirmed("Remove this phone? The app on it stops working until paired again.")) return true;
    post("/apps/remove", Json{{"id", attribute(target, "data-ar")}}, [](Json) {
      dash::toast("Phone removed");
      load_connect();
    });
  } else if (has_attribute(target, "data-pr")) {
    post("/push/remove", Json{{"id", attribute(target, "data-pr")}}, [](Json) { load_connect(); });
  } else if (id == "kmake") {
    make_key();
  } else if (id == "ptest") {
    post("/push/test", Json::object(), [](Json) { dash::toast("Test sent"); });
  } else if (id == "inv-show") {
    // The invite is put into the page only on this click, and the text is set before the element
    // is shown.
    js::set_text("inv", dash::show(at(dash::page().connect, "invite")));
    js::set_hidden("inv", false);
  } else if (id == "pair") {
    pair_phone();
  } else if (id == "pon") {
    enable_push();
  } else {
    return false;
  }
  return true;
}

}  // namespace panels
