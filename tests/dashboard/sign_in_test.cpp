// The owner's sign-in end to end through the routes of the API port: first
// set-up of an authenticator app through Access, the session cookie, the
// CSRF token from api/session, recent verification and sign-out.
#include <gtest/gtest.h>

#include <cmath>

#include "access/auth.h"
#include "access/totp.h"
#include "support/dashboard_world.h"

namespace {

// Keeps what stands before the first semicolon, the name=value pair a browser would send back:
// "zuva_s=abc; Path=/dashboard" gives "zuva_s=abc". Without a semicolon find returns npos and the
// whole header is kept.
std::string cookie_of(const RawResponse& response) {
  std::string cookie = response.header("Set-Cookie");
  return cookie.substr(0, cookie.find(';'));
}

// Moves the auth clock ahead for as long as the object lives. The lambda reads the pointed-to
// shift on each call, so a later assignment to the variable takes effect at once. The variable
// must outlive this object, which is why the test declares it first.
class ShiftedAuthClock {
 public:
  explicit ShiftedAuthClock(double* shift) {
    set_auth_clock_for_tests([shift] { return now_secs() + *shift; });
  }
  ~ShiftedAuthClock() { set_auth_clock_for_tests(nullptr); }
};

TEST(DashboardSignInTest, AuthenticatorSetupSessionReverifyAndSignOut) {
  DashboardWorld world;
  double shift = 0;
  ShiftedAuthClock clock(&shift);
  // Each header line carries its own CRLF, so further headers can be appended as plain text below.
  const std::string post = "Origin: https://localhost\r\nContent-Type: application/json\r\n";

  Json before = parse_body(world.remote("GET", "/dashboard/api/session"));
  EXPECT_EQ(before["authed"], false);
  EXPECT_EQ(before["has_totp"], false);
  EXPECT_EQ(before["email"], "owner@example.com");

  auto started = world.remote("POST", "/dashboard/api/auth/setup/totp-start", "{}", post);
  ASSERT_EQ(started.status, 200) << started.body;
  std::string secret = json_str(parse_body(started), "secret");
  // A code belongs to a 30-second step: second 95 falls in step 3. The shift is still 0 here, so
  // this plain clock agrees with the auth clock.
  std::string code = totp_code_at(secret, static_cast<int64_t>(std::floor(now_secs() / 30)));
  // The seventh character keeps this from matching a six-digit code by chance. The refusal must
  // leave the pending secret usable, as the right code for it is confirmed next.
  auto wrong = world.remote("POST", "/dashboard/api/auth/setup/totp-confirm", R"({"code":"000000x"})", post);
  EXPECT_EQ(wrong.status, 400);
  auto confirmed =
      world.remote("POST", "/dashboard/api/auth/setup/totp-confirm", Json{{"code", code}}.dump(), post);
  ASSERT_EQ(confirmed.status, 200) << confirmed.body;
  EXPECT_EQ(confirmed.header("X-Frame-Options"), "DENY");
  std::string cookie = cookie_of(confirmed);
  ASSERT_TRUE(cookie.starts_with("zuva_s=")) << confirmed.header("Set-Cookie");
  const std::string with_cookie = "Cookie: " + cookie + "\r\n";

  Json session = parse_body(world.remote("GET", "/dashboard/api/session", "", with_cookie));
  ASSERT_EQ(session["authed"], true);
  EXPECT_EQ(session["recent"], true);
  std::string csrf = json_str(session, "csrf");
  EXPECT_EQ(world.remote("GET", "/dashboard/api/state", "", with_cookie).status, 200);
  EXPECT_EQ(world.remote("GET", "/dashboard/nothing", "", with_cookie).status, 404);

  // Origin, cookie and token together make a complete signed request; the two requests below leave
  // out one of them each.
  const std::string signed_post = post + with_cookie + "X-Zuva-CSRF: " + csrf + "\r\n";
  // The router's Origin test holds even with a good token.
  auto no_origin = world.remote("POST", "/dashboard/api/keys/create", R"({"name":"a"})",
                                "Content-Type: application/json\r\n" + with_cookie + "X-Zuva-CSRF: " + csrf + "\r\n");
  EXPECT_EQ(json_str(parse_body(no_origin), "error"), "bad origin");
  EXPECT_EQ(world.remote("POST", "/dashboard/api/keys/create", R"({"name":"a"})", post + with_cookie).status, 403);
  EXPECT_EQ(world.remote("POST", "/dashboard/api/keys/create", R"({"name":"a"})", signed_post).status, 200);
  // Another first set-up is refused now that a factor exists.
  auto again = world.remote("POST", "/dashboard/api/auth/setup/totp-start", "{}", post);
  EXPECT_EQ(json_str(parse_body(again), "error"), "2-step is already set up. Reload and unlock.");

  // 901 seconds later the session is stale: recent rows ask to confirm, others work.
  shift = 901;
  // The cookie and token are the ones that worked before the shift, so only the age of the
  // verification can cause this refusal.
  auto stale = world.remote("POST", "/dashboard/api/keys/create", R"({"name":"b"})", signed_post);
  EXPECT_EQ(stale.status, 403);
  EXPECT_EQ(parse_body(stale)["reverify"], true);
  EXPECT_EQ(world.remote("POST", "/dashboard/api/nothing", "{}", signed_post).status, 403);
  // Every value that would be stored as false turns approval off and needs a
  // recent verification; values stored as true go through.
  for (const char* value : {"false", "0", "0.0", "-0.0", "[]", "{}", "\"\"", "null"}) {
    // The value is spliced in as raw JSON text, so "[]" is sent as an empty array and "\"\"" as an
    // empty string, each with its own type.
    auto refused =
        world.remote("POST", "/dashboard/api/settings",
                     std::string(R"({"changes":{"require_approval":)") + value + "}}", signed_post);
    EXPECT_EQ(refused.status, 403) << value;
    EXPECT_EQ(parse_body(refused)["reverify"], true) << value;
    // A refused request must also leave the running setting untouched.
    EXPECT_TRUE(app().require_local_approval) << value;
  }
  // Truth goes by content, not meaning: the text "no" and the array [0] count as true because they
  // are not empty, and -0.5 because it is not zero.
  for (const char* value : {"true", "1", "-0.5", "[0]", "{\"a\":0}", "\"no\""}) {
    auto kept = world.remote("POST", "/dashboard/api/settings",
                             std::string(R"({"changes":{"require_approval":)") + value + "}}", signed_post);
    EXPECT_EQ(kept.status, 200) << value << kept.body;
    EXPECT_TRUE(app().require_local_approval) << value;
  }
  // Pausing needs the session and token but no recent verification, so it works while the session
  // is stale.
  EXPECT_EQ(world.remote("POST", "/dashboard/api/action", R"({"action":"pause"})", signed_post).status, 200);
  EXPECT_NE(world.api().server_log().find("worker paused by phone/remote (Device)"), std::string::npos);

  auto out = world.remote("POST", "/dashboard/api/auth/logout", "{}", signed_post);
  EXPECT_EQ(out.status, 200);
  EXPECT_NE(out.header("Set-Cookie").find("zuva_s=; Path=/dashboard; Max-Age=0"), std::string::npos);
  // Sends the old cookie again on purpose: sign-out has to end the session on the server, not
  // merely clear the browser's copy.
  EXPECT_EQ(world.remote("GET", "/dashboard/api/state", "", with_cookie).status, 401);
}

TEST(DashboardSignInTest, LocalMountHasNoSignInRoutes) {
  DashboardWorld world;
  for (const char* route : {"/api/auth/logout", "/api/auth/setup/totp-start", "/api/auth/totp-login",
                            "/api/auth/passkey/register"}) {
    EXPECT_EQ(world.local("POST", route, "{}").status, 404) << route;
  }
  // Unlike the routes above, removal does exist on the local mount, and it answers 200 even though
  // no authenticator was set up.
  EXPECT_EQ(world.local("POST", "/api/auth/totp/remove", "{}").status, 200);
  Json session = parse_body(world.local("GET", "/api/session"));
  EXPECT_EQ(session["authed"], true);
  EXPECT_EQ(session["csrf"], app().local_csrf);
  EXPECT_TRUE(session["email"].is_null());
}

}  // namespace
