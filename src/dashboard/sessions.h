// Dashboard sessions and sign-in. On the remote mount a browser is known by
// its zuva_s cookie (only the token's SHA-256 is stored in auth.json); on
// the local mount every request runs under one fixed session. This module
// builds the caller context of a request, checks CSRF and recent
// verification, answers api/session, runs the sign-in routes (first set-up,
// authenticator code, passkey) and sign-out, and makes sessions and their
// cookie. Route functions give a status, a JSON body and, where a session
// starts or ends, a Set-Cookie value; the router sends the body through its
// answer builder (with the security headers) and then sets the cookie.
// Any request thread may call these.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "access/webauthn.h"
#include "base/http.h"
#include "dashboard/dashboard.h"

// The session a request runs under.
struct DashboardSession {
  std::string sid;
  std::string csrf;
  bool recent = false;  // last verified less than 900 seconds ago
};

// Who is asking, settled once per request.
struct DashboardCaller {
  bool is_local = false;
  bool via_relay = false;
  std::string identity;  // "local", "owner" (relay) or the Access e-mail
  std::string mode;      // "local" or "remote"
  std::optional<DashboardSession> session;
  std::string session_token;  // the raw cookie value of a valid session
  std::string user_agent;
  std::string actor_label;  // "PC dashboard" or "phone/remote (<device>)"
  std::string client_key;   // cf-connecting-ip, first 45 characters; "?" when absent; "" locally
  RelyingParty rp;
  std::string cf_connecting_ip;  // as sent, for the session record
};

// What a route gives the router to send.
struct DashboardAnswer {
  uint16_t status = 200;
  Json body;
  std::optional<std::string> set_cookie;  // the Set-Cookie value, when any
};

// Builds the caller of a request; on the remote mount this looks the
// session up and refreshes its last_seen (at most every 300 seconds). An
// error means auth.json could not be read or saved: answer 500.
Result<DashboardCaller> settle_caller(const HttpRequest& request, DashboardListener listener,
                                      const std::string& identity);
// The token of the first "zuva_s" piece of a Cookie header; none when absent or empty.
std::optional<std::string> session_cookie_token(std::string_view cookie_header);
// The fixed session of the local mount (sid "local", the worker's local_csrf).
DashboardSession local_session();
// The x-zuva-csrf header against the session's token, in constant time.
bool csrf_matches(const DashboardSession& session, std::string_view header);

// The session lifetime in seconds: session_days x 86,400, else 30 days.
int64_t session_lifetime_seconds();
// "zuva_s=<token>; Path=/dashboard; Max-Age=<n>; Secure; HttpOnly; SameSite=Strict".
std::string session_cookie(std::string_view token, int64_t lifetime_seconds);
// Sets (replaces) the Set-Cookie header of a response with session_cookie.
void set_session_cookie(HttpResponse& response, std::string_view token, int64_t lifetime_seconds);

// GET api/session.
DashboardAnswer session_info(const DashboardCaller& caller);
// Opens a session for the caller: 200 {"ok": true} with its cookie.
DashboardAnswer start_session(const DashboardCaller& caller, std::string_view method);
// POST api/auth/setup/<step> (remote mount; the router read the JSON body).
DashboardAnswer setup_step(const DashboardCaller& caller, std::string_view step, const Json& body);
// POST api/auth/totp-login.
DashboardAnswer totp_login(const DashboardCaller& caller, const Json& body);
// POST api/auth/passkey-login.
DashboardAnswer passkey_login(const DashboardCaller& caller, const Json& body);
// POST api/auth/logout (a session and its CSRF token checked by the router).
DashboardAnswer sign_out(const DashboardCaller& caller);

// The usual wrappings of a store outcome: {"ok": true}; the refusal with
// the given status; 500 "internal error" when the store failed.
DashboardAnswer ok_answer();
DashboardAnswer error_answer(uint16_t status, std::string_view message);
DashboardAnswer refusal_answer(const Result<Refusal>& outcome, uint16_t refusal_status);
