/*
 * Drives sign-in, session lookup, factor set-up and sign-out by calling the session functions
 * directly, without a listener. The usual path is a made-up request that settle_caller turns into
 * a caller, which is then handed to a sign-in or set-up call. The token in the resulting
 * Set-Cookie goes back into a new request to see whether the session is found. The tests share one
 * world object per test for the clock, the stored state and the log, and they move the clock or
 * rewrite the state between calls. A caller keeps the facts it was settled with, so tests settle a
 * new one to see a change.
 */
#include "dashboard/sessions.h"

#include <gtest/gtest.h>

#include <cmath>

#include "access/pairing.h"
#include "access/totp.h"
#include "runtime/app.h"
#include "support/auth_world.h"
#include "support/soft_authenticator.h"

namespace {

// The log line and the actor label shorten this to "iPhone Safari". It is well under 160
// characters, so the cut applied to the stored user agent leaves it whole.
constexpr const char* iphone_ua =
    "Mozilla/5.0 (iPhone; CPU iPhone OS 17_0 like Mac OS X) Version/17.0 Safari/604.1";

// The relay and Access hosts differ on purpose, so a passkey's rp shows which way a caller came
// in. The relay name turns up again in the label of the authenticator link.
const Json relay_config{{"relay", {{"url", "https://relay.example.com"}, {"name", "studio-pc"}}},
                        {"access_host", "worker.example.org"}};

// GoogleTest builds a new fixture object for each test, so clock changes, stored sessions and
// broken saves do not carry over through world_.
class SessionsTest : public ::testing::Test {
 protected:
  // An empty ip or cookie leaves the header out altogether instead of sending it empty. The
  // client_key "?" case depends on that.
  HttpRequest request(bool via_relay, const std::string& cookie = "",
                      const std::string& ip = "1.2.3.4") const {
    HttpRequest made;
    made.method = "POST";
    made.via_relay = via_relay;
    made.headers["user-agent"] = iphone_ua;
    if (!ip.empty()) made.headers["cf-connecting-ip"] = ip;
    if (!cookie.empty()) made.headers["cookie"] = cookie;
    return made;
  }
  DashboardCaller caller(bool via_relay, const std::string& cookie = "", const std::string& identity = "") {
    const std::string who = identity.empty() ? (via_relay ? "owner" : "me@example.com") : identity;
    auto settled = settle_caller(request(via_relay, cookie), DashboardListener::remote, who);
    EXPECT_TRUE(settled) << settled.error();
    return settled ? *settled : DashboardCaller{};
  }
  // The token of a Set-Cookie value.
  static std::string token_of(const DashboardAnswer& answer) {
    EXPECT_TRUE(answer.set_cookie.has_value());
    const std::string cookie = answer.set_cookie.value_or("");
    const size_t start = cookie.find('=') + 1;
    return cookie.substr(start, cookie.find(';') - start);
  }
  // A session opened for the caller; gives its cookie header.
  std::string signed_in_cookie(bool via_relay, std::string_view method = "passkey") {
    DashboardAnswer answer = start_session(caller(via_relay), method);
    EXPECT_EQ(answer.status, 200);
    return "zuva_s=" + token_of(answer);
  }
  // Sessions are stored under a hash of their token, so the record is reached as the first entry
  // instead of by key. With no sessions the result is null, which avoids reading past the end.
  Json only_session() const {
    const Json sessions = world_.stored()["sessions"];
    EXPECT_EQ(sessions.size(), 1u);
    return sessions.empty() ? Json() : sessions.begin().value();
  }
  // Sets up an authenticator for the owner and confirms it with the code of the current time step.
  // An empty Refusal means the code was accepted. Tests move the clock on before they sign in with
  // a code from this secret.
  std::string set_up_app() {
    const std::string secret = json_str(begin_totp_setup("owner", TotpResume::new_secret).value(), "secret");
    EXPECT_EQ(confirm_totp_setup(totp_code_at(secret, step())).value(), Refusal());
    return secret;
  }
  // Counts the whole 30-second periods in the world's clock, as TOTP does: 59 gives 1 and 60 gives
  // 2. It follows world_.now, so it must be read again after the clock moves.
  int64_t step() const { return static_cast<int64_t>(std::floor(world_.now / 30)); }

  AuthWorld world_{relay_config};
};

}  // namespace

TEST(SessionCookieTest, TokenIsTheValueOfTheFirstZuvaSPiece) {
  // The first piece named zuva_s decides, even when its value is empty: "zuva_s=; zuva_s=abc"
  // gives no token and does not fall through to the second. The name must match exactly, so a
  // longer name or a space before the "=" does not count. The value runs to the end of its piece,
  // which is why "a=b" keeps its own "=".
  struct Case {
    std::string header;
    std::optional<std::string> token;
  } cases[] = {
      {"zuva_s=abc", "abc"},
      {"theme=dark;  zuva_s=abc ; zuva_s=def", "abc"},
      {"zuva_s=; zuva_s=abc", std::nullopt},
      {"zuva_sx=1; xzuva_s=2", std::nullopt},
      {"zuva_s = abc", std::nullopt},
      {"zuva_s", std::nullopt},
      {"", std::nullopt},
      {"zuva_s=a=b", "a=b"},
  };
  for (const Case& c : cases) EXPECT_EQ(session_cookie_token(c.header), c.token) << c.header;
  EXPECT_EQ(session_cookie("tok", 604800),
            "zuva_s=tok; Path=/dashboard; Max-Age=604800; Secure; HttpOnly; SameSite=Strict");
  HttpResponse response;
  // An older set-cookie line must be replaced, not joined by a second one, so the whole header
  // list is compared. Max-Age=0 makes the browser drop the cookie.
  response.headers = {{"set-cookie", "old"}};
  set_session_cookie(response, "", 0);
  EXPECT_EQ(response.headers,
            (decltype(response.headers){
                {"set-cookie", "zuva_s=; Path=/dashboard; Max-Age=0; Secure; HttpOnly; SameSite=Strict"}}));
}

TEST_F(SessionsTest, StartedSessionIsStoredUnderItsHashAndClearsFailedTries) {
  world_.store(Json{{"fails", {{world_.now, "9.9.9.9"}}}});
  DashboardAnswer answer = start_session(caller(true), "passkey");
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.body, (Json{{"ok", true}}));
  const std::string token = token_of(answer);
  EXPECT_EQ(token.size(), 43u);
  // The default lifetime is 30 days: 30 times 86,400 seconds is 2,592,000. The cookie and the
  // stored expiry must agree on it.
  EXPECT_EQ(*answer.set_cookie, session_cookie(token, 2'592'000));
  const Json stored = world_.stored();
  // The store knows the token only by its SHA-256, so a reader of the state cannot rebuild the
  // cookie from it.
  ASSERT_TRUE(stored["sessions"].contains(sha256_hex(token)));
  const Json record = stored["sessions"][sha256_hex(token)];
  EXPECT_EQ(json_str(record, "sid").size(), 8u);
  EXPECT_EQ(json_str(record, "csrf").size(), 32u);
  EXPECT_EQ(record["email"], "owner");
  EXPECT_EQ(record["created"], world_.now);
  EXPECT_EQ(record["expires"], world_.now + 2'592'000);
  EXPECT_EQ(record["last_seen"], world_.now);
  EXPECT_EQ(record["verified_at"], world_.now);
  EXPECT_EQ(record["method"], "passkey");
  EXPECT_EQ(record["ua"], std::string(iphone_ua).substr(0, 160));
  EXPECT_EQ(record["ip"], "1.2.3.4");
  EXPECT_EQ(stored["fails"], Json::array());
  EXPECT_EQ(world_.log_count("dashboard: unlocked with passkey on iPhone Safari"), 1u);
  // The token may show up neither in the state file nor in the log. The csrf value is part of the
  // stored record, so for it only the log is checked.
  EXPECT_EQ(read_file(auth_state_path())->find(token), std::string::npos);
  EXPECT_EQ(world_.log().find(token), std::string::npos);
  EXPECT_EQ(world_.log().find(json_str(record, "csrf")), std::string::npos);
}

TEST_F(SessionsTest, SessionWorksOnlyForTheIdentityThatOpenedIt) {
  const std::string relay_cookie = signed_in_cookie(true);
  const Json record = only_session();
  DashboardCaller through_relay = caller(true, relay_cookie);
  ASSERT_TRUE(through_relay.session);
  EXPECT_EQ(through_relay.session->sid, record["sid"]);
  EXPECT_EQ(through_relay.session->csrf, record["csrf"]);
  EXPECT_TRUE(through_relay.session->recent);
  // Dropping 7 characters removes "zuva_s=" and leaves the bare token.
  EXPECT_EQ(through_relay.session_token, relay_cookie.substr(7));
  EXPECT_TRUE(caller(true, relay_cookie, "OWNER").session) << "ASCII case is ignored";
  EXPECT_FALSE(caller(false, relay_cookie, "owner@example.com").session);
  EXPECT_FALSE(caller(false, relay_cookie).session);
  EXPECT_FALSE(caller(true, "zuva_s=" + std::string(43, 'x')).session);
  // A token that matches no session is not passed on: session_token stays empty, as if no cookie
  // had been sent.
  EXPECT_EQ(caller(true, "zuva_s=" + std::string(43, 'x')).session_token, "");
}

TEST_F(SessionsTest, LifetimeFollowsTheSessionDaysSetting) {
  // Only the whole number is taken: 7 days are 604,800 seconds. Null, the text "7", the fraction
  // 1.5 and true all fall back to 30 days without an error.
  struct Case {
    Json days;
    int64_t seconds;
  } cases[] = {{7, 604'800}, {Json(), 2'592'000}, {"7", 2'592'000}, {1.5, 2'592'000}, {true, 2'592'000}};
  for (const Case& c : cases) {
    {
      // The inner block releases the lock before the calls below, so none of them runs while this
      // thread holds it.
      std::unique_lock guard(app().settings_lock);
      app().settings["session_days"] = c.days;
    }
    EXPECT_EQ(session_lifetime_seconds(), c.seconds) << c.days.dump();
    DashboardAnswer answer = start_session(caller(true), "passkey");
    EXPECT_NE(answer.set_cookie->find("Max-Age=" + std::to_string(c.seconds) + ";"), std::string::npos);
  }
}

TEST_F(SessionsTest, SessionExpiresAfterItsLastSecondAndIsPrunedAtTheNextStart) {
  const std::string cookie = signed_in_cookie(true);
  const double expires = only_session()["expires"].get<double>();
  // The expiry second itself still counts; a thousandth of a second later the session is gone.
  world_.now = expires;
  EXPECT_TRUE(caller(true, cookie).session);
  world_.now = expires + 0.001;
  EXPECT_FALSE(caller(true, cookie).session);
  EXPECT_EQ(world_.stored()["sessions"].size(), 1u) << "an expired session is not removed by the lookup";
  // Starting a session prunes the expired one, so the count stays at 1 instead of rising to 2.
  signed_in_cookie(true);
  EXPECT_EQ(world_.stored()["sessions"].size(), 1u);
  EXPECT_FALSE(caller(true, cookie).session);
}

TEST_F(SessionsTest, LastSeenIsWrittenBackAtMostEvery300Seconds) {
  const std::string cookie = signed_in_cookie(true);
  const std::string written = read_file(auth_state_path()).value();
  world_.now += 60;
  caller(true, cookie);
  world_.now += 60;
  caller(true, cookie);
  // Both lookups fall within 300 seconds of the start, at 60 and 120, so the file must be the same
  // byte for byte.
  EXPECT_EQ(read_file(auth_state_path()).value(), written);
  // 60 + 60 + 181 makes 301 seconds since last_seen was written, just enough for the next lookup
  // to write it back.
  world_.now += 181;
  caller(true, cookie);
  EXPECT_EQ(only_session()["last_seen"], world_.now);
  // Another 301 seconds make a write due again, and this time it fails. The lookup must then
  // report an error instead of a session.
  world_.break_saves();
  world_.now += 301;
  EXPECT_FALSE(settle_caller(request(true, cookie), DashboardListener::remote, "owner"))
      << "a refresh that cannot be saved";
}

TEST_F(SessionsTest, RecentVerificationLastsUnder900SecondsAndIsRenewedBySignIn) {
  const std::string secret = set_up_app();
  const std::string cookie = signed_in_cookie(true);
  // At 899 seconds the check still counts as recent, and one second later, at 900, it does not.
  world_.now += 899;
  EXPECT_TRUE(caller(true, cookie).session->recent);
  world_.now += 1;
  DashboardCaller stale = caller(true, cookie);
  EXPECT_FALSE(stale.session->recent);
  // The caller is in a session that is no longer recent. A right code renews the check on that
  // session, so no cookie is sent and the number of sessions stays at 1.
  DashboardAnswer answer = totp_login(stale, Json{{"code", totp_code_at(secret, step())}});
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.body, (Json{{"ok", true}}));
  EXPECT_FALSE(answer.set_cookie) << "a sign-in inside a session keeps its cookie";
  EXPECT_TRUE(caller(true, cookie).session->recent);
  EXPECT_EQ(world_.stored()["sessions"].size(), 1u);
}

TEST_F(SessionsTest, CsrfTokenMustMatchWhole) {
  // The session is built by hand, since the comparison needs no stored state. The cases are the
  // equal token, one character less, one more, the first one changed, and none at all.
  const DashboardSession session{"ab12cd34", "0123456789abcdefghijklmnopqrstuv", true};
  struct Case {
    std::string header;
    bool ok;
  } cases[] = {{"0123456789abcdefghijklmnopqrstuv", true},
               {"0123456789abcdefghijklmnopqrstu", false},
               {"0123456789abcdefghijklmnopqrstuvw", false},
               {"x123456789abcdefghijklmnopqrstuv", false},
               {"", false}};
  for (const Case& c : cases) EXPECT_EQ(csrf_matches(session, c.header), c.ok) << c.header;
}

TEST_F(SessionsTest, CallerFactsOfEachMount) {
  // The cookie and the identity passed in are both meaningless on purpose: the local mount ignores
  // them and always gives its own session with the app's token.
  auto local = settle_caller(request(false, "zuva_s=whatever"), DashboardListener::local, "anything").value();
  EXPECT_TRUE(local.is_local);
  EXPECT_EQ(local.identity, "local");
  EXPECT_EQ(local.mode, "local");
  ASSERT_TRUE(local.session);
  EXPECT_EQ(local.session->sid, "local");
  EXPECT_EQ(local.session->csrf, app().local_csrf);
  EXPECT_TRUE(local.session->recent);
  EXPECT_EQ(local.actor_label, "PC dashboard");
  EXPECT_EQ(local.client_key, "");
  EXPECT_EQ(local.rp.id, "worker.example.org");

  // With no identity and no cookie given, this is a signed-out relay caller. Its rp comes from the
  // relay URL, where the local caller above got the access_host.
  DashboardCaller relay = caller(true);
  EXPECT_EQ(relay.mode, "remote");
  EXPECT_EQ(relay.actor_label, "phone/remote (iPhone Safari)");
  EXPECT_EQ(relay.client_key, "1.2.3.4");
  EXPECT_EQ(relay.rp.id, "relay.example.com");
  EXPECT_EQ(relay.rp.origin, "https://relay.example.com");
  EXPECT_FALSE(relay.session);
  // Without an address header the client key is "?", not empty. An overlong one is cut, here from
  // 60 characters to 45, so a header cannot make the key grow without bound.
  EXPECT_EQ(settle_caller(request(false, "", ""), DashboardListener::remote, "me")->client_key, "?");
  EXPECT_EQ(
      settle_caller(request(false, "", std::string(60, '7')), DashboardListener::remote, "me")->client_key,
      std::string(45, '7'));
}

TEST_F(SessionsTest, SessionAnswerWithAndWithoutASession) {
  Json fails = Json::array();
  // Five failures at the present moment, from the caller's own address, put it at the start of a
  // full wait, hence the locked_for of 900 below.
  for (int i = 0; i < 5; ++i) fails.push_back(Json::array({world_.now, "1.2.3.4"}));
  world_.store(Json{{"fails", fails}});
  // Signed out through the relay the email is null, while the same question through Access names
  // the identity.
  Json signed_out = session_info(caller(true)).body;
  EXPECT_EQ(signed_out, Json::parse(R"({"authed":false,"email":null,"has_factor":false,"has_passkey":false,
                                        "has_totp":false,"locked_for":900,"mode":"remote","relay":true})"));
  EXPECT_EQ(session_info(caller(false)).body["email"], "me@example.com");

  const std::string cookie = signed_in_cookie(false);
  const Json record = only_session();
  // A signed-in answer swaps fields: it gains csrf, recent and the security list, and drops
  // has_passkey and locked_for. has_factor is still false because the session was opened directly,
  // without setting up a factor.
  Json signed_in = session_info(caller(false, cookie)).body;
  EXPECT_EQ(signed_in["authed"], true);
  EXPECT_EQ(signed_in["csrf"], record["csrf"]);
  EXPECT_EQ(signed_in["recent"], true);
  EXPECT_EQ(signed_in["email"], "me@example.com");
  EXPECT_EQ(signed_in["relay"], false);
  EXPECT_EQ(signed_in["has_factor"], false);
  EXPECT_EQ(signed_in["security"]["sessions"][0]["current"], true);
  EXPECT_FALSE(signed_in.contains("has_passkey"));
  EXPECT_FALSE(signed_in.contains("locked_for"));
  auto local = settle_caller(request(false), DashboardListener::local, "local").value();
  EXPECT_TRUE(session_info(local).body["email"].is_null());
  EXPECT_EQ(session_info(local).body["mode"], "local");
}

TEST_F(SessionsTest, CodeSignInOpensASessionAndIsLockedOutAfterFailures) {
  const std::string secret = set_up_app();
  // Moves on one time step, so the codes below differ from the one that confirmed the set-up.
  world_.now += 30;
  EXPECT_EQ(totp_login(caller(true), Json{{"code", "000000"}}).body, (Json{{"error", "wrong code"}}));
  // A code sent as a number instead of a string is a plain 401, not a server error.
  EXPECT_EQ(totp_login(caller(true), Json{{"code", 123456}}).status, 401);
  DashboardAnswer answer = totp_login(caller(true), Json{{"code", totp_code_at(secret, step())}});
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(only_session()["method"], "authenticator code");
  EXPECT_EQ(world_.stored()["fails"], Json::array());
  EXPECT_EQ(totp_login(caller(true), Json{{"code", totp_code_at(secret, step())}}).status, 401) << "replay";

  // Five tries 870 seconds ago leave a wait of 30 seconds.
  Json state = world_.stored();
  state["fails"] = Json::array();
  // The wait is 900 seconds from the tries, so 900 - 870 leaves 30, and the message rounds that up
  // to 1 minute.
  for (int i = 0; i < 5; ++i) state["fails"].push_back(Json::array({world_.now - 870, "1.2.3.4"}));
  world_.store(state);
  // The code of the current step is already spent, so this takes the next one. The 429 therefore
  // comes from the lockout and not from a replay.
  DashboardAnswer locked = totp_login(caller(true), Json{{"code", totp_code_at(secret, step() + 1)}});
  EXPECT_EQ(locked.status, 429);
  EXPECT_EQ(locked.body, (Json{{"error", "too many failed tries, wait 1 min"}}));
  // A try made during the lockout is not added to the list, so it does not lengthen the wait.
  EXPECT_EQ(world_.stored()["fails"].size(), 5u);
}

TEST_F(SessionsTest, PasskeySetUpThroughAccessThenSignIn) {
  // Through Access the first set-up needs no pairing code, unlike through the relay.
  DashboardCaller access = caller(false);
  DashboardAnswer options = setup_step(access, "passkey-options", Json::object());
  ASSERT_EQ(options.status, 200);
  EXPECT_EQ(options.body["rp"]["id"], "worker.example.org");
  SoftAuthenticator key;
  DashboardAnswer registered =
      setup_step(access, "passkey", key.register_body(options.body, "https://worker.example.org"));
  ASSERT_EQ(registered.status, 200) << registered.body.dump();
  EXPECT_TRUE(registered.set_cookie);
  EXPECT_EQ(only_session()["method"], "new passkey");
  // The caller was settled before the passkey existed, yet it is refused: set-up looks at the
  // stored factors at the time of the call.
  EXPECT_EQ(setup_step(access, "passkey-options", Json::object()).body,
            (Json{{"error", "2-step is already set up. Reload and unlock."}}));
  EXPECT_EQ(setup_step(access, "passkey-options", Json::object()).status, 403);

  Json login_options = passkey_login_options("worker.example.org").value();
  DashboardAnswer signed_in =
      passkey_login(access, key.assertion_body(login_options, "https://worker.example.org"));
  EXPECT_EQ(signed_in.status, 200);
  EXPECT_TRUE(signed_in.set_cookie);
  // One session comes from the set-up and one from the sign-in. The Access caller carried no
  // cookie, so the sign-in opened a new one.
  EXPECT_EQ(world_.stored()["sessions"].size(), 2u);
  // The options are the same as before, and their challenge was used up by the first sign-in, so a
  // correctly signed answer is refused.
  DashboardAnswer replayed =
      passkey_login(access, key.assertion_body(login_options, "https://worker.example.org"));
  EXPECT_EQ(replayed.status, 401);
  EXPECT_EQ(replayed.body, (Json{{"error", "unlock expired, try again"}}));
  // A spoiled registration answers its text with 400 and opens nothing.
  Json relay_options =
      passkey_registration_options("x", "setup:me@example.com", "worker.example.org").value();
  // Emptying the state removes the passkey and so opens set-up again. The options made just above
  // still count afterwards, since the refusal is about the origin and not about an expired
  // challenge.
  world_.store(Json::object());
  DashboardAnswer refused =
      setup_step(access, "passkey", SoftAuthenticator().register_body(relay_options, "https://evil"));
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.body, (Json{{"error", "passkey rejected: origin mismatch"}}));
  EXPECT_EQ(world_.stored(), Json::object()) << "nothing was written";
}

TEST_F(SessionsTest, FirstSetUpThroughTheRelayNeedsALivePairingLink) {
  DashboardCaller relay = caller(true);
  const char* expired = "Pairing link expired. On the PC, press Pair a phone again.";
  EXPECT_EQ(setup_step(relay, "totp-start", Json::object()).body, (Json{{"error", expired}}));
  const std::string code = create_pairing_link().value();
  // An unknown step is a 404 even with a live link, and it does not use the link up: the next call
  // works with the same code.
  EXPECT_EQ(setup_step(relay, "other", Json{{"pair", code}}).status, 404);
  DashboardAnswer started = setup_step(relay, "totp-start", Json{{"pair", code}});
  ASSERT_EQ(started.status, 200);
  EXPECT_TRUE(json_str(started.body, "uri").starts_with("otpauth://totp/Velmor%3Astudio-pc?"));
  const std::string secret = json_str(started.body, "secret");
  // Starting again before the confirmation gives the same secret, so a page loaded twice does not
  // void the one already scanned.
  EXPECT_EQ(json_str(setup_step(relay, "totp-start", Json{{"pair", code}}).body, "secret"), secret)
      << "resumed";
  // A wrong code leaves both the link and the secret in force, and the confirmation right after it
  // uses them.
  DashboardAnswer wrong = setup_step(relay, "totp-confirm", Json{{"pair", code}, {"code", "000000"}});
  EXPECT_EQ(wrong.status, 400);
  EXPECT_EQ(wrong.body, (Json{{"error", "wrong code, check the phone's clock and try again"}}));
  DashboardAnswer confirmed =
      setup_step(relay, "totp-confirm", Json{{"pair", code}, {"code", totp_code_at(secret, step())}});
  ASSERT_EQ(confirmed.status, 200) << confirmed.body.dump();
  EXPECT_TRUE(confirmed.set_cookie);
  EXPECT_EQ(only_session()["method"], "new authenticator app");
  // A successful confirmation clears the pairing link in the same stored state, which makes the
  // link good for one set-up.
  EXPECT_TRUE(world_.stored()["pair"].is_null());
  EXPECT_EQ(setup_step(relay, "totp-start", Json{{"pair", code}}).status, 403) << "the link is used up";

  // While a link is live the relay may add a passkey, but not a second app.
  const std::string next = create_pairing_link().value();
  DashboardAnswer second_app = setup_step(relay, "totp-start", Json{{"pair", next}});
  EXPECT_EQ(second_app.status, 409);
  EXPECT_EQ(second_app.body,
            (Json{{"error", "An authenticator is already set up: enter its code, or use a passkey."}}));
  DashboardAnswer options = setup_step(relay, "passkey-options", Json{{"pair", next}});
  ASSERT_EQ(options.status, 200);
  SoftAuthenticator key;
  Json body = key.register_body(options.body, "https://relay.example.com");
  // register_body makes only the passkey answer, so the pairing code is added by hand. The relay
  // needs it at this step as well as for the options.
  body["pair"] = next;
  EXPECT_EQ(setup_step(relay, "passkey", body).status, 200);
  // A passkey works only for the rp it was made for, so the store records which host that was.
  EXPECT_EQ(world_.stored()["passkeys"][0]["rp"], "relay.example.com");
}

TEST_F(SessionsTest, SignOutEndsOnlyTheOwnSessionAndDropsTheCookie) {
  const std::string other = signed_in_cookie(true);
  const std::string own = signed_in_cookie(true);
  // Both sessions belong to the same owner, so only the token in the cookie tells sign-out which
  // one to end.
  DashboardAnswer answer = sign_out(caller(true, own));
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.set_cookie, session_cookie("", 0));
  EXPECT_FALSE(caller(true, own).session);
  EXPECT_TRUE(caller(true, other).session);
}

TEST_F(SessionsTest, SessionThatCannotBeSavedGivesNoCookie) {
  world_.break_saves();
  // The session must be saved before anything is promised: a failed save gives a 500 with no
  // cookie and no log line, so the browser never holds a token the store does not know.
  DashboardAnswer answer = start_session(caller(true), "passkey");
  EXPECT_EQ(answer.status, 500);
  EXPECT_EQ(answer.body, (Json{{"error", "internal error"}}));
  EXPECT_FALSE(answer.set_cookie);
  EXPECT_EQ(world_.log_count("unlocked with"), 0u);
}
