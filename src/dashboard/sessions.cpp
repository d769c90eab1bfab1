// Only the SHA-256 of a session token is stored, so a copy of auth.json
// opens no session. A session is bound to the identity that opened it: one
// made through the relay ("owner") does not work through Access, and the
// reverse.
#include "dashboard/sessions.h"

#include <limits>

#include "access/limiter.h"
#include "access/pairing.h"
#include "access/passkeys.h"
#include "access/security.h"
#include "access/totp.h"
#include "runtime/app.h"

namespace {

constexpr double last_seen_refresh_seconds = 300;
constexpr double recent_seconds = 900;
constexpr int64_t default_lifetime_seconds = 2'592'000;
constexpr int64_t seconds_per_day = 86'400;
constexpr size_t client_key_bytes = 45;
constexpr size_t user_agent_characters = 160;
constexpr const char* pairing_expired = "Pairing link expired. On the PC, press Pair a phone again.";

// Lengths are compared first, so strings of unequal size are settled without lowering either one.
// Only ASCII letters are folded; other bytes must match exactly.
bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && ascii_lower(a) == ascii_lower(b);
}

// The token travels beside the session because the stored record holds only its hash, while
// signed_in later needs the raw value for mark_session_verified.
struct FoundSession {
  DashboardSession session;
  std::string token;
};

// The session of the request's cookie, refreshing last_seen when it is old.
Result<std::optional<FoundSession>> look_up_session(const HttpRequest& request, std::string_view identity) {
  // A request without the cookie returns here, before the lock is taken or the auth state loaded.
  auto token = session_cookie_token(header_value(request, "cookie"));
  if (!token) return std::optional<FoundSession>();
  // The lock is held from load to save, so the last_seen write below cannot overwrite a change
  // made meanwhile by another holder of this lock.
  std::lock_guard guard(auth_lock());
  auto state = load_auth_state();
  if (!state) return std::move(state).take_error();
  Json& sessions = (*state)["sessions"];
  if (!sessions.is_object()) return std::optional<FoundSession>();
  auto it = sessions.find(sha256_hex(*token));
  if (it == sessions.end() || !it->is_object()) return std::optional<FoundSession>();
  Json& record = *it;
  const double now = auth_now();
  // An expired record is only ignored here; start_session removes it later. The "email" member
  // holds the caller identity that start_session wrote, so for a relay session it is compared with
  // the relay identity.
  if (now > json_number(record, "expires") ||
      !equals_ignoring_ascii_case(json_str(record, "email"), identity)) {
    return std::optional<FoundSession>();
  }
  // This limits how often a busy session rewrites the store. With last_seen at 1000, a request at
  // 1300 writes nothing and one at 1301 saves. A failed save fails the whole look-up.
  if (now - json_number(record, "last_seen") > last_seen_refresh_seconds) {
    record["last_seen"] = now;
    VELMOR_TRY(save_auth_state(*state));
  }
  // A session verified 899 seconds ago is still recent; at exactly 900 it no longer is.
  DashboardSession session{json_str(record, "sid"), json_str(record, "csrf"),
                           now - json_number(record, "verified_at") < recent_seconds};
  return std::optional<FoundSession>(FoundSession{std::move(session), std::move(*token)});
}

std::string body_text(const Json& body, std::string_view key) { return json_str(body, key); }

DashboardAnswer internal_error() { return error_answer(500, "internal error"); }

// The end of a first-set-up step: through the relay the pairing link is used up first.
DashboardAnswer finish_setup_login(const DashboardCaller& caller, const Json& body, std::string_view method) {
  if (caller.via_relay) {
    auto consumed = consume_pair_code(body_text(body, "pair"));
    if (!consumed) return internal_error();
    if (!*consumed) return error_answer(403, pairing_expired);
  }
  return start_session(caller, method);
}

// The answer of a sign-in made inside a session, or the start of a new one.
DashboardAnswer signed_in(const DashboardCaller& caller, std::string_view method) {
  if (!caller.session) return start_session(caller, method);
  if (!mark_session_verified(caller.session_token)) return internal_error();
  return ok_answer();
}

}  // namespace

// Splits at semicolons and trims blanks around each piece. For "a=1; zuva_s=abc" the first piece
// has another name, the search resumes at index 4, and "abc" is returned. The name must match
// exactly, and only the first equals sign splits, so a token may itself contain one. An empty
// first match ends the search even if a later piece has a value.
std::optional<std::string> session_cookie_token(std::string_view cookie_header) {
  size_t start = 0;
  while (start <= cookie_header.size()) {
    size_t end = cookie_header.find(';', start);
    if (end == std::string_view::npos) end = cookie_header.size();
    std::string_view piece = cookie_header.substr(start, end - start);
    while (!piece.empty() && (piece.front() == ' ' || piece.front() == '\t')) piece.remove_prefix(1);
    while (!piece.empty() && (piece.back() == ' ' || piece.back() == '\t')) piece.remove_suffix(1);
    size_t equals = piece.find('=');
    if (equals != std::string_view::npos && piece.substr(0, equals) == "zuva_s") {
      std::string_view token = piece.substr(equals + 1);
      if (token.empty()) return std::nullopt;
      return std::string(token);
    }
    // For the last piece, end is the header's size, so this steps past it and ends the loop. After
    // a trailing semicolon, start equals the size and one empty piece is examined, which substr
    // permits.
    start = end + 1;
  }
  return std::nullopt;
}

// The recent flag is fixed to true, so the local mount never has to verify again.
DashboardSession local_session() { return DashboardSession{"local", app().local_csrf, true}; }

bool csrf_matches(const DashboardSession& session, std::string_view header) {
  return constant_time_equal(header, session.csrf);
}

// The identity argument counts only on the remote mount. An error from the look-up is passed on
// and differs from finding no session, which still yields a usable caller with session left empty.
Result<DashboardCaller> settle_caller(const HttpRequest& request, DashboardListener listener,
                                      const std::string& identity) {
  DashboardCaller caller;
  caller.is_local = listener == DashboardListener::local;
  // The relay flag of a request is ignored on the local mount, so is_local and via_relay are never
  // both true.
  caller.via_relay = !caller.is_local && request.via_relay;
  caller.identity = caller.is_local ? "local" : identity;
  caller.mode = caller.is_local ? "local" : "remote";
  caller.user_agent = header_value(request, "user-agent");
  caller.cf_connecting_ip = header_value(request, "cf-connecting-ip");
  caller.rp = rp_and_origin(caller.via_relay);
  // The local caller returns before the cookie look-up, so it needs no readable auth state, and
  // its client_key and session_token stay empty.
  if (caller.is_local) {
    caller.session = local_session();
    caller.actor_label = "PC dashboard";
    return caller;
  }
  caller.actor_label = "phone/remote (" + device_name_from_ua(caller.user_agent) + ")";
  caller.client_key =
      caller.cf_connecting_ip.empty() ? "?" : caller.cf_connecting_ip.substr(0, client_key_bytes);
  auto found = look_up_session(request, caller.identity);
  if (!found) return std::move(found).take_error();
  if (*found) {
    caller.session = std::move((*found)->session);
    caller.session_token = std::move((*found)->token);
  }
  return caller;
}

// Turns whole days into seconds without overflow: 7 gives 604,800. Above 106,751,991,167,300 days
// the product would not fit, so the largest int64_t is returned. A value that is not an integer,
// such as a string, a fraction or null, gives the default.
int64_t session_lifetime_seconds() {
  const Json days = setting_value("session_days");
  // This test must come first: the JSON library's is_number_integer is also true for unsigned
  // values, and reading a huge one as int64_t would wrap.
  if (days.is_number_unsigned()) {
    const uint64_t value = days.get<uint64_t>();
    if (value > static_cast<uint64_t>(std::numeric_limits<int64_t>::max() / seconds_per_day)) {
      return std::numeric_limits<int64_t>::max();
    }
    return static_cast<int64_t>(value) * seconds_per_day;
  }
  if (days.is_number_integer()) {
    const int64_t value = days.get<int64_t>();
    if (value < std::numeric_limits<int64_t>::min() / seconds_per_day)
      return std::numeric_limits<int64_t>::min();
    return value * seconds_per_day;
  }
  return default_lifetime_seconds;
}

// Also used by sign_out with an empty token and lifetime 0, since Max-Age=0 makes the browser drop
// the cookie. The browser replaces a cookie only when name and path agree, so both uses must keep
// the same Path.
std::string session_cookie(std::string_view token, int64_t lifetime_seconds) {
  return "zuva_s=" + std::string(token) + "; Path=/dashboard; Max-Age=" + std::to_string(lifetime_seconds) +
         "; Secure; HttpOnly; SameSite=Strict";
}

void set_session_cookie(HttpResponse& response, std::string_view token, int64_t lifetime_seconds) {
  set_header(response, "Set-Cookie", session_cookie(token, lifetime_seconds));
}

DashboardAnswer ok_answer() { return DashboardAnswer{200, Json{{"ok", true}}, std::nullopt}; }

DashboardAnswer error_answer(uint16_t status, std::string_view message) {
  return DashboardAnswer{status, Json{{"error", message}}, std::nullopt};
}

// The outcome has three states: a store error, a refusal with its message, or neither, which is
// success. The error is tested first because only a good result may be dereferenced.
DashboardAnswer refusal_answer(const Result<Refusal>& outcome, uint16_t refusal_status) {
  if (!outcome) return internal_error();
  if (*outcome) return error_answer(refusal_status, **outcome);
  return ok_answer();
}

// The answer has two shapes. With a session it carries the CSRF token and security status; without
// one it carries what a sign-in page needs, namely which factors exist and how long this client is
// locked out. Any failed read turns the whole answer into a 500.
DashboardAnswer session_info(const DashboardCaller& caller) {
  auto has_factor = has_second_factor();
  if (!has_factor) return internal_error();
  Json info{{"authed", caller.session.has_value()},
            {"mode", caller.mode},
            {"relay", caller.via_relay},
            {"has_factor", *has_factor}};
  if (caller.session) {
    auto security = auth_status_json(caller.session->sid, caller.client_key);
    if (!security) return internal_error();
    info["csrf"] = caller.session->csrf;
    info["recent"] = caller.session->recent;
    info["email"] = caller.is_local ? Json() : Json(caller.identity);
    info["security"] = std::move(*security);
  } else {
    auto has_passkey = has_passkey_for_rp(caller.rp.id);
    auto has_totp = totp_is_set();
    auto locked_for = lockout_seconds(caller.client_key, LockoutRule::per_client);
    if (!has_passkey || !has_totp || !locked_for) return internal_error();
    info["email"] = caller.via_relay ? Json() : Json(caller.identity);
    info["has_passkey"] = *has_passkey;
    info["has_totp"] = *has_totp;
    info["locked_for"] = *locked_for;
  }
  return DashboardAnswer{200, std::move(info), std::nullopt};
}

// Stores a record under the token's hash and hands the raw token out only in the cookie. One clock
// reading fills created, last_seen and verified_at, so a new session starts out recent. The same
// save drops expired sessions and empties the "fails" list for all clients.
DashboardAnswer start_session(const DashboardCaller& caller, std::string_view method) {
  const int64_t lifetime = session_lifetime_seconds();
  const std::string token = random_token();
  const double now = auth_now();
  {
    std::lock_guard guard(auth_lock());
    auto state = load_auth_state();
    if (!state) return internal_error();
    // Indexing creates a null member when "sessions" is absent; that, or any other non-object
    // value, is replaced by an empty object before the insert.
    Json& sessions = (*state)["sessions"];
    if (!sessions.is_object()) sessions = Json::object();
    sessions[sha256_hex(token)] = Json{{"sid", random_id()},
                                       {"email", caller.identity},
                                       {"created", now},
                                       {"expires", now + static_cast<double>(lifetime)},
                                       {"last_seen", now},
                                       {"verified_at", now},
                                       {"method", method},
                                       {"ua", utf8_prefix(caller.user_agent, user_agent_characters)},
                                       {"ip", caller.cf_connecting_ip},
                                       {"csrf", base64url_encode(random_bytes(24))}};
    // The iterator moves on through the value erase returns, because erasing invalidates the
    // current one.
    for (auto it = sessions.begin(); it != sessions.end();) {
      it = json_number(*it, "expires") > now ? std::next(it) : sessions.erase(it);
    }
    (*state)["fails"] = Json::array();
    // Without a saved record the cookie would open nothing: no cookie then.
    if (!save_auth_state(*state)) return internal_error();
  }
  log_line("dashboard: unlocked with " + std::string(method) + " on " +
           device_name_from_ua(caller.user_agent));
  DashboardAnswer answer = ok_answer();
  answer.set_cookie = session_cookie(token, lifetime);
  return answer;
}

// The setup lock is held for the whole step, including start_session, which takes the auth lock
// inside it; taking the two in the reverse order elsewhere could deadlock. The pairing code is
// only checked here, so one link can serve both the start and the finishing request.
DashboardAnswer setup_step(const DashboardCaller& caller, std::string_view step, const Json& body) {
  auto setup_guard = lock_auth_setup();
  if (caller.via_relay) {
    auto live = check_pair_code(body_text(body, "pair"));
    if (!live) return internal_error();
    if (!*live) return error_answer(403, pairing_expired);
  } else {
    auto has_factor = has_second_factor();
    if (!has_factor) return internal_error();
    if (*has_factor) return error_answer(403, "2-step is already set up. Reload and unlock.");
  }
  // Both passkey steps must pass the same context, which ties a registration to its options; for
  // identity "owner" it is "setup:owner".
  const std::string context = "setup:" + caller.identity;
  // Both authenticator steps call this, since they are separate requests and the setup lock is
  // released between them. An empty result means go on.
  auto refuse_second_app = [&]() -> std::optional<DashboardAnswer> {
    auto is_set = totp_is_set();
    if (!is_set) return internal_error();
    if (*is_set) {
      return error_answer(409, "An authenticator is already set up: enter its code, or use a passkey.");
    }
    return std::nullopt;
  };

  if (step == "totp-start") {
    if (auto refused = refuse_second_app()) return *refused;
    auto setup =
        begin_totp_setup(caller.via_relay ? relay_name() : caller.identity, TotpResume::reuse_pending);
    if (!setup) return internal_error();
    return DashboardAnswer{200, std::move(*setup), std::nullopt};
  }
  if (step == "totp-confirm") {
    if (auto refused = refuse_second_app()) return *refused;
    auto confirmed = confirm_totp_setup(body_text(body, "code"));
    // Entered on a store error or a refusal; refusal_answer tells them apart. Only a confirmed
    // code goes on to open a session.
    if (!confirmed || *confirmed) return refusal_answer(confirmed, 400);
    return finish_setup_login(caller, body, "new authenticator app");
  }
  if (step == "passkey-options") {
    auto options = passkey_registration_options(caller.identity, context, caller.rp.id);
    if (!options) return internal_error();
    return DashboardAnswer{200, std::move(*options), std::nullopt};
  }
  if (step == "passkey") {
    auto registered = finish_passkey_registration(body, context, caller.rp.id, caller.rp.origin);
    if (!registered || *registered) return refusal_answer(registered, 400);
    return finish_setup_login(caller, body, "new passkey");
  }
  return error_answer(404, "not found");
}

DashboardAnswer totp_login(const DashboardCaller& caller, const Json& body) {
  // The lockout is read before the code is checked, so a correct code is also refused while the
  // wait lasts.
  auto wait = lockout_seconds(caller.client_key, LockoutRule::with_global);
  if (!wait) return internal_error();
  if (*wait > 0) {
    // Rounds up to at least one minute: for whole seconds, 59 gives 1 and 60 gives 2.
    return error_answer(429, "too many failed tries, wait " + std::to_string(*wait / 60 + 1) + " min");
  }
  auto accepted = check_totp_code(body_text(body, "code"), caller.client_key);
  if (!accepted) return internal_error();
  if (!*accepted) return error_answer(401, "wrong code");
  return signed_in(caller, "authenticator code");
}

DashboardAnswer passkey_login(const DashboardCaller& caller, const Json& body) {
  auto outcome = finish_passkey_login(body, caller.rp.id, caller.rp.origin, caller.client_key);
  if (!outcome || *outcome) return refusal_answer(outcome, 401);
  return signed_in(caller, "passkey");
}

// Without a session this still clears the cookie. If revoking fails, the cookie is left in place,
// so the browser can try again.
DashboardAnswer sign_out(const DashboardCaller& caller) {
  if (caller.session) {
    auto revoked = revoke_sessions(caller.session->sid, "");
    if (!revoked) return internal_error();
  }
  DashboardAnswer answer = ok_answer();
  answer.set_cookie = session_cookie("", 0);
  return answer;
}
