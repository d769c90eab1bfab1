/*
 * Takes a connector's sign-in request from the page state, has the server preview it, asks the
 * owner and sends the browser on with the answer. oauth_consent stores the request in deciding()
 * only after a successful preview, and oauth_decide does nothing without it.
 */
#include "web/consent.h"

#include <optional>

#include "web/api.h"
#include "web/connect_view.h"
#include "web/shared.h"
#include "web/state.h"

namespace panels {

namespace {
using dash::Json;

// The request the open dialog decides on.
std::optional<dash::ConnectorRequest>& deciding() {
  static std::optional<dash::ConnectorRequest> request;
  return request;
}

bool deciding_now = false;  // one decision in flight at a time

void problem(const std::string& message) {
  // These two errors open no dialog; every other message does.
  if (message == "locked" || message == "Cancelled") return;
  modal(consent_problem(message));
}
}  // namespace

void oauth_consent() {
  std::optional<dash::ConnectorRequest>& pending = dash::page().connector;
  if (!pending) return;
  dash::ConnectorRequest request = *pending;
  pending.reset();
  // Drops an earlier request, so a failed preview cannot leave that one open to a decision.
  deciding().reset();
  if (!request.ok) return problem("This sign-in link is not valid.");
  Json body{{"client_id", request.client_id}, {"redirect_uri", request.redirect_uri}};
  dash::api("/oauth/preview", body, [request](dash::ApiResult result) {
    if (!result.ok) return problem(result.error);
    deciding() = request;
    modal(consent_dialog(dash::at(result.value, "client_name"), dash::at(result.value, "redirect_host")));
  });
}

void oauth_decide(int days) {
  if (!deciding() || deciding_now) return;
  deciding_now = true;
  const dash::ConnectorRequest& request = *deciding();
  // A denial has days 0, which is sent as null.
  Json body{{"client_id", request.client_id},
            {"redirect_uri", request.redirect_uri},
            {"state", request.state},
            {"code_challenge", request.code_challenge},
            {"days", days ? Json(days) : Json()}};
  dash::api(days ? "/oauth/approve" : "/oauth/deny", body, [](dash::ApiResult result) {
    // Cleared before the error check, or one failed call would block every later decision. After a
    // failure the request stays in deciding(), so the owner can press again.
    deciding_now = false;
    if (!result.ok) return dash::complain(result.error);
    deciding().reset();
    close_modal();
    std::string redirect = dash::show(dash::at(result.value, "redirect"));
    if (!redirect.empty()) js::global("location").set("href", redirect);
  });
}

bool consent_click(const js::val& target) {
  std::string id = js::text_of(target["id"]);
  if (id == "oa7") {
    oauth_decide(7);
  } else if (id == "oa30") {
    oauth_decide(30);
  } else if (id == "odeny") {
    oauth_decide(0);
  } else {
    return false;
  }
  return true;
}

}  // namespace panels
