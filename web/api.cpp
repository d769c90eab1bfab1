/*
 * Sends requests with the browser's fetch and reports the outcome through a callback, after the
 * calling function has returned. request_options builds the request, fetch_answer waits for the
 * head and then the text, and the public functions judge the status. Only api acts on a locked
 * session or a demand for a second factor; the login and set-up calls report such answers as
 * ordinary errors.
 */
#include "web/api.h"

#include <utility>

#include "web/js.h"
#include "web/lock.h"
#include "web/start.h"
#include "web/state.h"

namespace dash {

namespace {
using js::val;

// The presence of a body decides the method: an empty object is still a body and makes a POST of
// "{}". The CSRF header goes only with a POST.
val request_options(const std::optional<Json>& body, bool with_csrf) {
  val options = val::object();
  if (!body) {
    options.set("cache", std::string("no-store"));
    return options;
  }
  val headers = val::object();
  headers.set("Content-Type", std::string("application/json"));
  if (with_csrf) headers.set("X-Zuva-CSRF", page().meta.csrf);
  options.set("method", std::string("POST"));
  options.set("headers", headers);
  // Invalid UTF-8 is replaced, as dump would otherwise throw on it.
  options.set("body", body->dump(-1, ' ', false, Json::error_handler_t::replace));
  return options;
}

struct Answer {
  int status = 0;
  bool redirected = false;
  bool is_json = false;
  Json value;
};

// Fetches and reads the body; `done` gets none on a network failure.
void fetch_answer(const std::string& url, const std::optional<Json>& body, bool with_csrf,
                  std::function<void(std::optional<Answer>)> done) {
  val promise = js::global("fetch")(url, request_options(body, with_csrf));
  js::settle(promise, [done = std::move(done)](bool fulfilled, val response) {
    if (!fulfilled) return done(std::nullopt);
    Answer answer;
    // fetch also fulfils its promise for statuses such as 404 or 500, so the status has to be
    // carried along and judged later.
    answer.status = response["status"].as<int>();
    answer.redirected = response["redirected"].as<bool>();
    js::settle(response.call<val>("text"), [answer, done](bool read, val text) mutable {
      if (!read) return done(std::nullopt);
      // Parsing without exceptions gives a discarded value for text that is not JSON. It is turned
      // into null below, and is_json keeps the difference from a real null.
      answer.value = Json::parse(js::text_of(text), nullptr, false);
      answer.is_json = !answer.value.is_discarded();
      if (!answer.is_json) answer.value = Json();
      done(std::move(answer));
    });
  });
}

bool succeeded(int status) { return status >= 200 && status < 300; }
}  // namespace

// With the list allowed, errors of "a" and "b" become "a · b". An empty or missing list falls
// through to the status.
std::string answer_error(const Json& answer, int status, bool with_error_list) {
  std::string error = show(at(answer, "error"));
  if (!error.empty()) return error;
  if (with_error_list) {
    std::string joined;
    for (const Json& item : list(at(answer, "errors"))) {
      if (!joined.empty()) joined += " · ";
      joined += show(item);
    }
    if (!joined.empty()) return joined;
  }
  return "HTTP " + std::to_string(status);
}

void api(const std::string& path, std::optional<Json> body, ApiDone done) {
  std::string url = page().meta.base + path;
  fetch_answer(url, body, true, [path, body, done = std::move(done)](std::optional<Answer> answer) {
    if (!answer) return done({false, {}, "Network error"});
    // A front proxy's sign-in page instead of JSON: let it take over the page.
    if (!answer->is_json && answer->redirected && !page().meta.local) {
      js::global("location").call<void>("reload");
    }
    if (answer->status == 401 && truthy(at(answer->value, "locked"))) {
      page().signed_in = false;
      page().session = Json();
      load_session();
      // Callers can compare against this exact word to stay silent, since the session is already
      // being loaded again.
      return done({false, {}, "locked"});
    }
    if (answer->status == 403 && truthy(at(answer->value, "reverify"))) {
      // The callback keeps copies of the request, as the dialog is answered long after this
      // function ends. Until then `done` is not called. A confirmed request goes through api from
      // the start, so its answer is judged afresh.
      show_lock(LockKind::reverify, [path, body, done](bool confirmed) {
        if (!confirmed) return done({false, {}, "Cancelled"});
        api(path, body, done);
      });
      return;
    }
    if (succeeded(answer->status)) return done({true, std::move(answer->value), ""});
    done({false, {}, answer_error(answer->value, answer->status, true)});
  });
}

void login_post(const std::string& path, const Json& body, ApiDone done) {
  fetch_answer(page().meta.base + path, body, true, [done = std::move(done)](std::optional<Answer> answer) {
    if (!answer) return done({false, {}, "Network error"});
    if (succeeded(answer->status)) return done({true, std::move(answer->value), ""});
    done({false, {}, answer_error(answer->value, answer->status, false)});
  });
}

void setup_post(const std::string& step, Json body, ApiDone done) {
  // Changes only this function's copy of the body. A body that is not an object goes out without
  // the token.
  if (!page().pair_token.empty() && body.is_object()) body["pair"] = page().pair_token;
  fetch_answer(page().meta.base + "/auth/setup/" + step, body, false,
               [done = std::move(done)](std::optional<Answer> answer) {
                 if (!answer) return done({false, {}, "Network error"});
                 if (succeeded(answer->status)) return done({true, std::move(answer->value), ""});
                 done({false, {}, answer_error(answer->value, answer->status, false)});
               });
}

}  // namespace dash
