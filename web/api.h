// The one way the front end talks to the worker: adds the CSRF header, turns
// every failure into one line of text, and answers the session guard's
// "locked" (show the lock screen) and "reverify" (ask for a second factor,
// then send the request again).
#pragma once
#include <functional>
#include <optional>
#include <string>

#include "web/text.h"

namespace dash {

struct ApiResult {
  bool ok = false;
  Json value;         // the answer's JSON when ok
  std::string error;  // one line when not ok
};
using ApiDone = std::function<void(ApiResult)>;

// GET `base + path` without a body, else POST the body as JSON.
void api(const std::string& path, std::optional<Json> body, ApiDone done);
// A plain POST for an unlock route, with the CSRF header.
void login_post(const std::string& path, const Json& body, ApiDone done);
// A plain POST for a first-time set-up step, without CSRF, with the pair token when the page has one.
void setup_post(const std::string& step, Json body, ApiDone done);

// The error text of a failed answer: its `error`, else its `errors` joined, else "HTTP {status}".
std::string answer_error(const Json& answer, int status, bool with_error_list);

}  // namespace dash
