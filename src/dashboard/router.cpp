// Design: one route table for both mounts. The checks run in a fixed order
// so that a request learns nothing it may not: phone-app paths first, then
// for POST the Origin before the body is read, the body before the session,
// the CSRF token after the session, and the rows that need no recent
// verification before that test.
#include "access/auth.h"
#include "access/oauth_discovery.h"
#include "access/pairing.h"
#include "access/passkeys.h"
#include "access/security.h"
#include "access/totp.h"
#include "access/webauthn.h"
#include "dashboard/actions.h"
#include "dashboard/answers.h"
#include "dashboard/dashboard.h"
#include "dashboard/job_files.h"
#include "dashboard/labels.h"
#include "dashboard/page.h"
#include "dashboard/phone_app.h"
#include "dashboard/sessions.h"
#include "dashboard/state.h"
#include "jobs/api.h"
#include "jobs/prefs.h"
#include "monitor/sysmon.h"
#include "relay/devices.h"
#include "relay/push.h"
#include "runtime/app.h"

namespace {
// Limit for the JSON bodies of POST routes; upload/chunk branches off before it applies.
constexpr size_t json_body_limit = 8192;

// A sign-in route's outcome as an answer: the JSON with the security headers,
// then its cookie.
HttpResponse send(const DashboardAnswer& answer) {
  HttpResponse response = dashboard_json(answer.status, answer.body);
  if (answer.set_cookie) set_header(response, "Set-Cookie", *answer.set_cookie);
  return response;
}

HttpResponse from_oauth(const OAuthAnswer& answer) { return dashboard_json(answer.status, answer.body); }

// A failure of the auth store reaches the owner as 500, never as success.
template <class T>
std::optional<HttpResponse> store_failure(const Result<T>& result) {
  // Callers may dereference the result only after this has returned none. T can itself be an
  // optional or a bool, so a refusal or a "nothing removed" inside a successful result is still
  // theirs to handle.
  if (result) return std::nullopt;
  return dashboard_error(500, "internal error");
}

// --- GET

std::optional<HttpResponse> session_get(const DashboardCaller& caller, const std::vector<std::string>& s) {
  if (s.size() == 2 && s[1] == "live") return dashboard_json(200, history_json(0));
  // A sequence part that does not read as a number falls back to 0, the same request as plain
  // "live".
  if (s.size() == 3 && s[1] == "live") return dashboard_json(200, history_json(unsigned_number(s[2]).value_or(0)));
  if (s.size() != 2 && s.size() != 3) return std::nullopt;
  // This block returns on every path, so the code after it can rely on s[2] being present.
  if (s.size() == 2) {
    if (s[1] == "state") return dashboard_json_text(200, dashboard_state_text(caller.mode));
    if (s[1] == "push") return dashboard_json(200, {{"subs", list_push_subscriptions()}, {"relay", relay_status()}});
    if (s[1] == "connect") {
      auto keys = list_api_keys();
      if (auto failure = store_failure(keys)) return failure;
      Json invite;
      const Json& config = app().config;
      // Only the local mount is given the invite. A remote caller still gets the `invite` key,
      // with null in it.
      if (caller.is_local && config.contains("relay") && config["relay"].is_object() &&
          config["relay"].contains("invite")) {
        invite = config["relay"]["invite"];
      }
      return dashboard_json(200, {{"relay", relay_status()}, {"keys", *keys}, {"apps", list_devices()}, {"invite", invite}});
    }
    if (s[1] == "settings") return dashboard_json(200, {{"values", settings_values()}, {"schema", settings_schema()}});
    return std::nullopt;
  }
  const std::string& id = s[2];
  // Tested before is_job_id, so the ids of local renders are not held to the form of job ids.
  if (s[1] == "local-frame") return local_frame(id);
  if (!is_job_id(id)) return std::nullopt;
  if (s[1] == "log") return job_log_or_frame(JobFile::log, id);
  if (s[1] == "frame") return job_log_or_frame(JobFile::frame, id);
  // The empty range means a browser's Range header is not passed on, unlike on the phone app's
  // download route.
  if (s[1] == "download") return handle_download_frames(id, "");
  return std::nullopt;
}

HttpResponse route_get(const HttpRequest& request, const DashboardCaller& caller, const std::vector<std::string>& s) {
  // The page and its assets are answered before any session test, so a signed-out browser can load
  // what it needs to sign in. That is also why the CSRF token is put into the page on the local
  // mount only; the remote page carries null.
  if (s.empty()) {
    PageMount mount = caller.is_local ? PageMount::local : PageMount::remote;
    auto csrf = caller.is_local ? std::optional<std::string>(app().local_csrf) : std::nullopt;
    HttpResponse page = dashboard_page(mount, caller.is_local ? "/api" : "/dashboard/api", csrf);
    return std::move(add_security_headers(page));
  }
  if (s.size() == 2 && s[0] == "assets") {
    if (auto asset = dashboard_asset(s[1])) return std::move(add_security_headers(*asset));
    return dashboard_error(404, "not found");
  }
  // An AI connector's sign-in begins here; the page asks the owner.
  if (caller.via_relay && is_authorization_endpoint(s)) {
    HttpResponse redirect;
    redirect.status = 302;
    redirect.headers = {{"Location", consent_page_address(relay_public_url(), request.query)}};
    return std::move(add_security_headers(redirect));
  }
  // Without a session, an unknown path gets the locked answer and not 404, so a signed-out caller
  // cannot tell which paths exist.
  if (s[0] != "api") return caller.session ? dashboard_error(404, "not found") : locked_response();
  if (s.size() == 2 && s[1] == "session") return send(session_info(caller));
  // Session info and these login options must stay above the session test below: both are needed
  // by a browser that has not signed in yet. The local mount has no passkey sign-in, so the path
  // falls through there.
  if (!caller.is_local && s.size() == 4 && s[1] == "auth" && s[2] == "passkey" && s[3] == "login-options") {
    auto options = passkey_login_options(caller.rp.id);
    if (auto failure = store_failure(options)) return std::move(*failure);
    return dashboard_json(200, *options);
  }
  if (!caller.session) return locked_response();
  // None means that no row matched, including a known row with a malformed job id, and becomes the
  // 404 below.
  if (auto answer = session_get(caller, s)) return std::move(*answer);
  return dashboard_error(404, "not found");
}

// --- POST

std::string body_text(const Json& body, const char* key) { return json_str(body, key); }

// `days` of the consent approval: the body's whole number, 0 otherwise.
int64_t body_days(const Json& body) {
  if (!body.is_object() || !body.contains("days")) return 0;
  const Json& days = body["days"];
  // The unsigned test comes first because is_number_integer is true for unsigned values too. A
  // value above INT64_MAX gives 0 instead of wrapping: 18446744073709551615 would otherwise turn
  // into -1. Negative whole numbers pass through unchanged, while 2.5 or the string "30" gives 0.
  if (days.is_number_unsigned()) {
    uint64_t value = days.get<uint64_t>();
    return value > static_cast<uint64_t>(INT64_MAX) ? 0 : static_cast<int64_t>(value);
  }
  if (days.is_number_integer()) return days.get<int64_t>();
  return 0;
}

HttpResponse settings_change(const DashboardCaller& caller, const Json& body) {
  // A body without `changes` hands null to apply_settings, whose error list decides the answer.
  // After a success the values are read again, so the page receives the settings as they now
  // stand.
  Json changes = body.is_object() && body.contains("changes") ? body["changes"] : Json();
  std::vector<std::string> errors = apply_settings(changes, caller.actor_label);
  if (!errors.empty()) return dashboard_json(400, {{"errors", errors}});
  return dashboard_json(200, {{"ok", true}, {"values", settings_values()}});
}

// Rows that work on a stale session too.
std::optional<HttpResponse> post_any_session(const DashboardCaller& caller, const std::string& route,
                                             const Json& body) {
  if (route == "action") {
    ActionResult result = job_action(body, caller.actor_label);
    return dashboard_json(result.status, result.body);
  }
  // A change that turns approval off is passed over here and falls through to the `settings` row
  // of post_recent_session. With a stale session it therefore gets the request to verify again,
  // while other settings changes go through at once.
  if (route == "settings" && !turns_approval_off(member_or_null(body, "changes")))
    return settings_change(caller, body);
  // requester_label later turns this prefix into the display form, so "dashboard:PC" is shown as
  // "Dashboard (PC)".
  if (route == "upload/start") return handle_submit(body, "dashboard:" + (caller.is_local ? std::string("PC") : caller.identity));
  // A malformed id does not match the row. It ends as 404 on a recent session, but as a request to
  // verify again on a stale one, because route_post tests `recent` before it gives up.
  if (route == "upload/complete" && is_job_id(body_text(body, "id"))) return handle_complete_upload(body_text(body, "id"));
  if (route == "oauth/preview") {
    OAuthAnswer answer = connector_consent_info(body_text(body, "client_id"), body_text(body, "redirect_uri"));
    if (answer.status == 404) {
      return dashboard_error(404, "This sign-in link is not valid or has expired. Start again from the AI tool.");
    }
    return from_oauth(answer);
  }
  if (route == "push/remove") return ok_response(remove_push_subscription(body_text(body, "id")));
  if (route == "push/subscribe") {
    const Json subscription = body.is_object() && body.contains("subscription") ? body["subscription"] : Json();
    Status subscribed = push_subscribe(subscription, device_name_from_ua(caller.user_agent));
    if (!subscribed) return dashboard_error(400, subscribed.error());
    return ok_json();
  }
  if (route == "push/test") {
    int sent = push_notify("Test from your PC", "Notifications are working.", "test", "#queue", "info");
    // Reaching no device is an error here, unlike in the phone app's test route, which answers ok
    // whatever the count.
    if (sent > 0) return dashboard_json(200, {{"sent", sent}});
    return dashboard_error(409, "no device has notifications on, or the PC is not connected");
  }
  if (route == "auth/logout" && !caller.is_local) return send(sign_out(caller));
  if (route == "auth/sessions/revoke") {
    std::string target = body_text(body, "target");
    // A single session is named by exactly eight lowercase hex digits: "1a2b3c4d" passes and
    // "1A2B3C4D" is a bad target. The caller's own sid goes along to revoke_sessions because
    // "others" has meaning only relative to it.
    bool sid = target.size() == 8 && target.find_first_not_of("0123456789abcdef") == std::string::npos;
    if (!sid && target != "others" && target != "all") return dashboard_error(400, "bad target");
    auto revoked = revoke_sessions(target, caller.session->sid);
    if (auto failure = store_failure(revoked)) return failure;
    return dashboard_json(200, {{"ok", true}, {"revoked", *revoked}});
  }
  return std::nullopt;
}

// <relay address>/app/pair/<address name>#<code>, good for 15 minutes.
HttpResponse pairing_link() {
  Json status = relay_status();
  std::string url = status.is_object() ? json_str(status, "url") : "";
  size_t slash = url.rfind('/');
  // Covers a missing relay object, where the status is null, and an address without any slash to
  // split at.
  if (!status.is_object() || slash == std::string::npos) return dashboard_error(409, "this PC has no relay address");
  auto code = create_pairing_link();
  if (auto failure = store_failure(code)) return std::move(*failure);
  // The address is split at its last slash: for "host/box" that is index 4, giving
  // "host/app/pair/box#" and then the code. Browsers do not send the part after "#" to the server,
  // so the code stays out of the page request.
  return dashboard_json(200, {{"url", url.substr(0, slash) + "/app/pair/" + url.substr(slash + 1) + "#" + *code},
                              {"minutes", 15}});
}

// The sign-in routes of the remote mount, which need no session.
std::optional<HttpResponse> sign_in_route(const DashboardCaller& caller, const std::vector<std::string>& s,
                                          const Json& body) {
  // On the local mount these paths fall through to the ordinary session and CSRF tests.
  if (caller.is_local || s.size() < 3 || s[1] != "auth") return std::nullopt;
  // Setup has a fourth segment naming the step, as in api/auth/setup/<step>; the two login routes
  // have exactly three.
  if (s.size() == 4 && s[2] == "setup") return send(setup_step(caller, s[3], body));
  if (s.size() != 3) return std::nullopt;
  if (s[2] == "totp-login") return send(totp_login(caller, body));
  if (s[2] == "passkey-login") return send(passkey_login(caller, body));
  return std::nullopt;
}

// Rows that need a verification within the last 900 seconds.
std::optional<HttpResponse> post_recent_session(const DashboardCaller& caller, const std::string& route,
                                                const Json& body) {
  // Only changes that turn approval off get this far, since post_any_session has already answered
  // the rest.
  if (route == "settings") return settings_change(caller, body);
  if (route == "oauth/deny") {
    return from_oauth(deny_connector(body_text(body, "client_id"), body_text(body, "redirect_uri"), body_text(body, "state")));
  }
  if (route == "oauth/approve") {
    return from_oauth(approve_connector(body_text(body, "client_id"), body_text(body, "redirect_uri"),
                                        body_text(body, "state"), body_text(body, "code_challenge"), body_days(body)));
  }
  if (route == "apps/remove") return ok_response(remove_device(body_text(body, "id")));
  if (route == "keys/create") {
    auto key = create_api_key(body_text(body, "name"));
    if (auto failure = store_failure(key)) return failure;
    return dashboard_json(200, {{"key", *key}});
  }
  if (route == "keys/revoke") {
    auto removed = revoke_api_key(body_text(body, "id"));
    if (auto failure = store_failure(removed)) return failure;
    return ok_response(*removed);
  }
  if (route == "pair/new") return pairing_link();
  if (route == "auth/totp/start") {
    auto started = begin_totp_setup("owner", TotpResume::new_secret);
    if (auto failure = store_failure(started)) return failure;
    return dashboard_json(200, *started);
  }
  if (route == "auth/totp/confirm") {
    auto refusal = confirm_totp_setup(body_text(body, "code"));
    // Three outcomes are told apart: a failed result is 500, a refusal text inside a successful
    // result is 400 with that text, and an empty optional means the code was accepted. Passkey
    // registration below follows the same pattern.
    if (auto failure = store_failure(refusal)) return failure;
    if (*refusal) return dashboard_error(400, **refusal);
    return ok_json();
  }
  if (route == "auth/totp/remove") {
    if (!remove_totp()) return dashboard_error(500, "internal error");
    return ok_json();
  }
  if (route == "auth/passkey/remove") {
    auto removed = remove_passkey(body_text(body, "id"));
    if (auto failure = store_failure(removed)) return failure;
    return ok_response(*removed);
  }
  // The rows below are for the remote mount only, since they tie a passkey to that mount's rp id
  // and origin. Removing a passkey stays above this line and works on both mounts.
  if (caller.is_local) return std::nullopt;
  if (route == "auth/passkey/register-options") {
    // Creating the options and finishing the registration are given the same session id and rp id,
    // so both steps must come from one session.
    auto options = passkey_registration_options(caller.identity, caller.session->sid, caller.rp.id);
    if (auto failure = store_failure(options)) return failure;
    return dashboard_json(200, *options);
  }
  if (route == "auth/passkey/register") {
    auto refusal = finish_passkey_registration(body, caller.session->sid, caller.rp.id, caller.rp.origin);
    if (auto failure = store_failure(refusal)) return failure;
    if (*refusal) return dashboard_error(400, **refusal);
    return ok_json();
  }
  return std::nullopt;
}

HttpResponse route_post(const HttpRequest& request, const DashboardCaller& caller, const std::vector<std::string>& s) {
  if (s.empty() || s[0] != "api") return dashboard_error(404, "not found");
  // A remote POST must carry an Origin equal to rp.origin, and a missing header is refused as
  // well. Local requests skip this test because check_local_dashboard_head has already judged
  // their Origin, which may be absent there.
  if (!caller.is_local && (!request.headers.contains("origin") || header_value(request, "origin") != caller.rp.origin)) {
    return dashboard_error(403, "bad origin");
  }
  std::string route;
  // The leading "api" is dropped and the rest joined, so the segments api, auth, totp, start
  // become "auth/totp/start", the form the row functions compare with.
  for (size_t i = 1; i < s.size(); ++i) route += (i > 1 ? "/" : "") + s[i];
  // Worked out here but enforced later, because the sign-in routes must run without a session. The
  // session is tested first, as csrf_matches needs one to compare against.
  bool csrf_ok = caller.session && csrf_matches(*caller.session, header_value(request, "x-zuva-csrf"));
  // Chunks leave before read_json_body, so they must repeat the session and CSRF tests themselves;
  // without these two lines an unauthenticated caller could reach the upload.
  if (route == "upload/chunk") {
    if (!caller.session) return locked_response();
    if (!csrf_ok) return dashboard_error(403, "bad csrf");
    return upload_chunk_route(request, SecurityHeaders::added);
  }
  auto body = read_json_body(request, json_body_limit, true);
  if (!body) return dashboard_error(400, body.error());
  if (auto answer = sign_in_route(caller, s, *body)) return std::move(*answer);
  if (!caller.session) return locked_response();
  if (!csrf_ok) return dashboard_error(403, "bad csrf");
  if (auto answer = post_any_session(caller, route, *body)) return std::move(*answer);
  // Everything past this point needs a recent verification. An unknown route on a stale session is
  // therefore answered with the request to verify again, and gives 404 only once the session is
  // recent.
  if (!caller.session->recent) return reverify_response();
  if (auto answer = post_recent_session(caller, route, *body)) return std::move(*answer);
  return dashboard_error(404, "not found");
}
}  // namespace

HttpResponse route_dashboard(const HttpRequest& request, const std::vector<std::string>& segments,
                             DashboardListener listener, const std::string& identity) {
  auto settled = settle_caller(request, listener, identity);
  if (!settled) return dashboard_error(500, "internal error");
  const DashboardCaller& caller = *settled;
  // This branch precedes the session and Origin rules of the browser routes, as phones use a
  // bearer token instead. On the local mount the same path gets no special treatment and ends as
  // an unknown route.
  if (!caller.is_local && segments.size() >= 2 && segments[0] == "api" && segments[1] == "app") {
    // Phones reach the PC only through the relay.
    if (!caller.via_relay) return error_response(404, "not found");
    return route_phone_app(request, caller, segments);
  }
  // Methods other than GET all go to route_post, so they meet its Origin, session and CSRF tests.
  if (request.method == "GET") return route_get(request, caller, segments);
  return route_post(request, caller, segments);
}
