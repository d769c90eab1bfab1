// The dashboard router on both mounts through the real listeners: which
// refusal wins, CSRF, the security headers on each kind of answer, and the
// routes that answer without a session.
#include <gtest/gtest.h>

#include "access/auth.h"
#include "jobs/jobs.h"
#include "relay/devices.h"
#include "support/dashboard_world.h"
#include "support/files.h"
#include "support/test_keys.h"

namespace {

// Reads the error member out of the JSON body, so that refusals sharing a status can be told
// apart: "bad body size" and "json required" are both 400.
std::string error_of(const RawResponse& response) { return json_str(parse_body(response), "error"); }

// The order matters: the header-order test appends this list after content-type and compares whole
// vectors. The names are lower case because that is the form handler_headers compares and returns.
const std::vector<std::string> security_headers = {"x-frame-options", "x-content-type-options", "referrer-policy",
                                                   "cache-control", "permissions-policy",
                                                   "content-security-policy"};

// The answer's header names without the server's own framing.
std::vector<std::string> handler_headers(const RawResponse& response) {
  std::vector<std::string> names;
  for (const auto& name : header_names(response)) {
    // These four are dropped wherever they stand and the rest keep their order, which is what lets
    // the tests compare the result with an ordered list.
    if (name != "date" && name != "server" && name != "content-length" && name != "connection") names.push_back(name);
  }
  return names;
}

TEST(DashboardRouterTest, RemoteDispatchOrderMatrix) {
  DashboardWorld world(Json{{"access_host", "dash.example.com"}});
  const std::string good_origin = "Origin: https://dash.example.com\r\n";
  const std::string json_type = "Content-Type: application/json\r\n";
  struct Case {
    std::string name;
    std::string method;
    std::string target;
    std::string headers;
    std::string body;
    int status;
    std::string error;
  };
  // Most rows break several rules at once, and the expected error shows which check comes first.
  // "origin before body" has neither an Origin nor a body and must get 403, not 400. The chunk row
  // has a bad job id and still gets 401. The oversized body is 8200 letters plus two quotes, 8202
  // bytes, so it is just past the limit. Reordering the checks in the router changes the answers
  // here.
  const Case cases[] = {
      {"phone app path without relay wins over all", "POST", "/dashboard/api/app/state", "", "", 404, "not found"},
      {"POST outside api", "POST", "/dashboard/x", "", "{}", 404, "not found"},
      {"POST with no segment", "POST", "/dashboard", good_origin + json_type, "{}", 404, "not found"},
      {"origin before body", "POST", "/dashboard/api/action", json_type, "", 403, "bad origin"},
      {"wrong origin", "POST", "/dashboard/api/action", "Origin: https://evil.example\r\n" + json_type, "{}", 403,
       "bad origin"},
      {"chunk route needs a session before its job", "POST", "/dashboard/api/upload/chunk?job=x", good_origin, "abc",
       401, "locked"},
      {"empty body before session", "POST", "/dashboard/api/action", good_origin + json_type, "", 400,
       "bad body size"},
      {"not JSON type before session", "POST", "/dashboard/api/action", good_origin + "Content-Type: text/plain\r\n",
       "{}", 400, "json required"},
      {"body over 8192 bytes", "POST", "/dashboard/api/action", good_origin + json_type,
       "\"" + std::string(8200, 'a') + "\"", 400, "bad body size"},
      {"no session after a good body", "POST", "/dashboard/api/keys/create", good_origin + json_type, "{}", 401,
       "locked"},
      {"GET state without session", "GET", "/dashboard/api/state", "", "", 401, "locked"},
      {"GET other first segment without session", "GET", "/dashboard/whatever", "", "", 401, "locked"},
      {"GET unknown asset", "GET", "/dashboard/assets/nope.js", "", "", 404, "not found"},
      {"GET asset path of three segments", "GET", "/dashboard/assets/app.wasm/x", "", "", 401, "locked"},
  };
  for (const auto& c : cases) {
    auto response = world.remote(c.method, c.target, c.body, c.headers);
    EXPECT_EQ(response.status, c.status) << c.name;
    EXPECT_EQ(error_of(response), c.error) << c.name;
    // A locked answer carries a locked flag beside its error text, so a page can recognise it
    // without comparing words.
    if (c.status == 401) {
      EXPECT_EQ(parse_body(response)["locked"], true) << c.name;
    }
  }
}

TEST(DashboardRouterTest, PageAnswersOnEveryMountWithoutSession) {
  DashboardWorld world;
  // The page must answer with and without the trailing slash, and both forms must give the same
  // base path.
  for (const char* target : {"/dashboard", "/dashboard/"}) {
    auto response = world.remote("GET", target);
    EXPECT_EQ(response.status, 200) << target;
    EXPECT_EQ(response.header("Content-Type"), "text/html; charset=utf-8");
    // The page settings travel as JSON inside an HTML attribute, hence the &quot; escapes. The
    // csrf value is null because this remote visitor has no session yet.
    EXPECT_NE(response.body.find(R"(content="{&quot;base&quot;:&quot;/dashboard/api&quot;,&quot;csrf&quot;:null,&quot;mode&quot;:&quot;remote&quot;}")"),
              std::string::npos)
        << response.body;
  }
  // The local page gets its token at once, without a sign-in, and its base has no /dashboard
  // prefix. The expected text is built from the running app's token.
  auto local = world.local("GET", "/");
  EXPECT_EQ(local.status, 200);
  EXPECT_NE(local.body.find("&quot;csrf&quot;:&quot;" + app().local_csrf + "&quot;"), std::string::npos);
  EXPECT_NE(local.body.find("&quot;base&quot;:&quot;/api&quot;"), std::string::npos);
}

TEST(DashboardRouterTest, PhoneAppPathsAnswerWithoutSecurityHeaders) {
  DashboardWorld world;
  auto response = world.remote("GET", "/dashboard/api/app/state");
  // Both mounts answer 404 here, so the status cannot tell the two cases apart. The presence of
  // X-Frame-Options does.
  EXPECT_EQ(response.status, 404);
  EXPECT_FALSE(response.has_header("X-Frame-Options"));
  // On the local mount such a path is an ordinary path.
  auto local = world.local("GET", "/api/app/state");
  EXPECT_EQ(local.status, 404);
  EXPECT_TRUE(local.has_header("X-Frame-Options"));
}

TEST(DashboardRouterTest, LocalCsrfMustMatchExactly) {
  DashboardWorld world;
  const std::string token = app().local_csrf;
  struct Case {
    std::string name;
    std::string header;
    int status;
  };
  // The short case drops the first character. The changed case swaps the first character for 'a',
  // or for 'b' when it already is 'a', so the result differs from the real token whatever that
  // token is.
  const Case cases[] = {
      {"one character short", "X-Zuva-CSRF: " + token.substr(1) + "\r\n", 403},
      {"one character changed", "X-Zuva-CSRF: " + std::string(1, token[0] == 'a' ? 'b' : 'a') + token.substr(1) + "\r\n", 403},
      {"equal", "X-Zuva-CSRF: " + token + "\r\n", 200},
  };
  for (const auto& c : cases) {
    // The set of changes is empty, so the accepted case can answer 200 without altering a setting.
    auto response = world.local("POST", "/api/settings", R"({"changes":{}})", c.header);
    EXPECT_EQ(response.status, c.status) << c.name;
    if (c.status == 403) {
      EXPECT_EQ(error_of(response), "bad csrf") << c.name;
    }
  }
  // Other tests post through local without naming a token and are accepted, so the case of a
  // missing token has to spell out its headers through local_raw.
  auto missing = world.local_raw("POST", "/api/settings",
                                 "Host: " + world.local_host() + "\r\nContent-Type: application/json\r\n",
                                 R"({"changes":{}})");
  EXPECT_EQ(missing.status, 403);
  EXPECT_EQ(error_of(missing), "bad csrf");
  // The body is read before the token is checked.
  auto bad_body = world.local("POST", "/api/settings", "{", "X-Zuva-CSRF: wrong\r\n");
  EXPECT_EQ(bad_body.status, 400);
}

TEST(DashboardRouterTest, SecurityHeadersComeInOrderOnEachKindOfAnswer) {
  DashboardWorld world;
  // This differs from the order of security_headers in one place: cache-control comes second,
  // right after content-type, instead of after referrer-policy.
  const std::vector<std::string> json_order = {"content-type",       "cache-control",   "x-frame-options",
                                               "x-content-type-options", "referrer-policy", "permissions-policy",
                                               "content-security-policy"};
  // JSON answers: Cache-Control stays where json_response put it.
  EXPECT_EQ(handler_headers(world.local("GET", "/api/state")), json_order);
  EXPECT_EQ(handler_headers(world.local("GET", "/api/log/0123456789abcdef")), json_order);  // error
  EXPECT_EQ(handler_headers(world.local("GET", "/nothing")), json_order);                   // 404 with a session
  EXPECT_EQ(handler_headers(world.remote("GET", "/dashboard/api/state")), json_order);      // locked
  // Even a PUT on the page's own path, sent with nothing but a Host header, gets a JSON-style
  // answer with the full set of headers.
  EXPECT_EQ(handler_headers(world.local_raw("PUT", "/", "Host: " + world.local_host() + "\r\n")), json_order);
  // The page and an image: Content-Type, then the six in the table's order.
  std::vector<std::string> typed = {"content-type"};
  typed.insert(typed.end(), security_headers.begin(), security_headers.end());
  EXPECT_EQ(handler_headers(world.local("GET", "/")), typed);
  std::string id = "00000000000000a1";
  // The job row and its frame are put in place directly, so no render has to run. The file holds
  // just the three letters PNG, which shows that the image/png type does not depend on valid image
  // data.
  world.api().put_job({{"id", id}, {"state", "rendering"}, {"created", 1}});
  fs::create_directories(job_dir(id) / "frames");
  write_bytes(job_dir(id) / "frames" / "f_000001.png", "PNG");
  auto frame = world.local("GET", "/api/frame/" + id);
  EXPECT_EQ(frame.header("Content-Type"), "image/png");
  EXPECT_EQ(handler_headers(frame), typed);
  EXPECT_EQ(frame.header("Cache-Control"), "no-store");
  // The policy is compared as one string, so adding, dropping or moving a directive fails here.
  // Because default-src is 'none', a kind of resource that falls back to it stays blocked until it
  // gets a directive of its own.
  EXPECT_EQ(frame.header("Content-Security-Policy"),
            "default-src 'none'; script-src 'self' 'wasm-unsafe-eval'; style-src 'unsafe-inline'; img-src 'self' "
            "data: blob:; font-src 'self'; connect-src 'self'; base-uri 'none'; form-action 'none'; "
            "frame-ancestors 'none'");
  // Answers of the job handlers pass unchanged, without the six.
  auto started = world.local("POST", "/api/upload/start", R"({"filename":"a.blend"})");
  EXPECT_EQ(started.status, 400);
  EXPECT_FALSE(started.has_header("X-Frame-Options"));
}

TEST(DashboardRouterTest, RemovalOfNothingAnswers404WithOk) {
  DashboardWorld world;
  // The id belongs to no key. The body still says ok, so a client has to go by the status to learn
  // that nothing was removed.
  auto response = world.local("POST", "/api/keys/revoke", R"({"id":"00000000"})");
  EXPECT_EQ(response.status, 404);
  EXPECT_EQ(parse_body(response), (Json{{"ok", true}}));
}

// Push subscriptions and paired phones through the owner's routes: listed,
// refused with the store's text, removed once.
TEST(DashboardRouterTest, PushSubscriptionsAndPhonesAreListedAndRemoved) {
  DashboardWorld world;
  // The extra "=" gives the public key base64 padding, and the subscription must be accepted with
  // it.
  Json subscription = {{"endpoint", "https://fcm.googleapis.com/fcm/send/x"},
                       {"keys", {{"p256dh", push_public_key() + "="}, {"auth", push_auth_secret}}}};
  // The endpoint is a number instead of a string. It has to end in an ordinary 400 with the same
  // text as an unsupported push service, not in an internal error.
  auto refused = world.local("POST", "/api/push/subscribe", Json{{"subscription", {{"endpoint", 5}}}}.dump());
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(error_of(refused), "this browser's push service is not supported");
  EXPECT_EQ(world.local("POST", "/api/push/subscribe", Json{{"subscription", subscription}}.dump()).status, 200);
  Json subs = parse_body(world.local("GET", "/api/push"))["subs"];
  ASSERT_EQ(subs.size(), 1u) << subs;
  // The subscribe answer is checked for its status alone, so the id needed for the removal is
  // taken from the listing.
  std::string sub_id = json_str(subs[0], "id");
  EXPECT_EQ(world.local("POST", "/api/push/remove", Json{{"id", sub_id}}.dump()).status, 200);
  EXPECT_EQ(world.local("POST", "/api/push/remove", Json{{"id", sub_id}}.dump()).status, 404);
  EXPECT_TRUE(parse_body(world.local("GET", "/api/push"))["subs"].empty());

  // The phone is paired by a direct call, because this test covers only the listing and the
  // removal. An empty result would mean there is no phone to list, so the test stops there.
  ASSERT_FALSE(pair_device("Pixel").empty());
  Json apps = parse_body(world.local("GET", "/api/connect"))["apps"];
  ASSERT_EQ(apps.size(), 1u) << apps;
  std::string phone_id = json_str(apps[0], "id");
  EXPECT_EQ(world.local("POST", "/api/apps/remove", Json{{"id", phone_id}}.dump()).status, 200);
  EXPECT_EQ(world.local("POST", "/api/apps/remove", Json{{"id", phone_id}}.dump()).status, 404);
  EXPECT_TRUE(parse_body(world.local("GET", "/api/connect"))["apps"].empty());
}

TEST(DashboardRouterTest, LocalUploadRecordsThePcAsRequester) {
  DashboardWorld world;
  // The header is 12 characters and the filler 100, so the file is 112 bytes. The same string
  // feeds the submission and the single chunk, and received must report that full length.
  std::string bytes = "BLENDER-v300" + std::string(100, 'x');
  auto started = world.local("POST", "/api/upload/start", world.api().submission(bytes).dump());
  ASSERT_EQ(started.status, 201) << started.body;
  std::string id = json_str(parse_body(started), "job_id");
  // The requester is recorded by the server from the mount the upload came through.
  EXPECT_EQ(json_str(world.api().job(id), "requester"), "dashboard:PC");
  auto bad_job = world.local("POST", "/api/upload/chunk?job=nope&offset=0", bytes);
  EXPECT_EQ(error_of(bad_job), "bad job");
  // Unlike the refused upload start in the header test, this refusal carries the security headers,
  // so it does not come from a job handler whose answer passes unchanged.
  EXPECT_TRUE(bad_job.has_header("X-Frame-Options"));
  auto chunk = world.local("POST", "/api/upload/chunk?job=" + id + "&offset=0", bytes,
                           "Content-Type: application/octet-stream\r\n");
  EXPECT_EQ(chunk.status, 200) << chunk.body;
  EXPECT_EQ(parse_body(chunk)["received"], bytes.size());
  // A complete of a non-job id matches no row: 404 on the always-recent local session.
  EXPECT_EQ(world.local("POST", "/api/upload/complete", R"({"id":"x"})").status, 404);
}

TEST(DashboardRouterTest, KeysAndSettingsThroughTheLocalSession) {
  DashboardWorld world;
  // The key is read from the create answer; the later listing is checked only for holding one
  // entry.
  auto created = world.local("POST", "/api/keys/create", R"({"name":"farm"})");
  ASSERT_EQ(created.status, 200) << created.body;
  EXPECT_TRUE(json_str(parse_body(created), "key").starts_with("zg_"));
  auto connect = parse_body(world.local("GET", "/api/connect"));
  ASSERT_EQ(connect["keys"].size(), 1u);
  EXPECT_TRUE(connect["relay"].is_null());
  EXPECT_TRUE(connect["invite"].is_null());
  auto settings = world.local("POST", "/api/settings", R"({"changes":{"require_approval":false}})");
  EXPECT_EQ(settings.status, 200) << settings.body;
  // The answer returns the values after the change, so the new setting can be checked without a
  // second request.
  EXPECT_EQ(parse_body(settings)["values"]["require_approval"], false);
  // An unknown setting name is refused with 400 and a non-empty errors member, not silently
  // ignored.
  auto wrong = world.local("POST", "/api/settings", R"({"changes":{"nope":1}})");
  EXPECT_EQ(wrong.status, 400);
  EXPECT_FALSE(parse_body(wrong)["errors"].empty());
  // No job with the id abc was created, and the live route still answers 200.
  EXPECT_EQ(world.local("GET", "/api/live/abc").status, 200);
  // This test has added no push subscription, and the test push answers 409 instead of claiming
  // success.
  EXPECT_EQ(world.local("POST", "/api/push/test", "{}").status, 409);
}

}  // namespace

namespace {
TEST(DashboardRouterTest, ConnectorConsentThroughTheRoutes) {
  DashboardWorld world;
  const std::string callback = "https://tool.example/callback";
  // The client is registered by a direct call. Its id and callback form the pair that the preview
  // and approve requests below must name.
  OAuthAnswer registered = register_oauth_client(Json{{"client_name", "Tool"}, {"redirect_uris", {callback}}});
  ASSERT_EQ(registered.status, 201);
  std::string client_id = json_str(registered.body, "client_id");
  auto unknown = world.local("POST", "/api/oauth/preview", R"({"client_id":"c_x","redirect_uri":"https://x"})");
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(json_str(parse_body(unknown), "error"),
            "This sign-in link is not valid or has expired. Start again from the AI tool.");
  Json ask = {{"client_id", client_id}, {"redirect_uri", callback}};
  auto preview = world.local("POST", "/api/oauth/preview", ask.dump());
  EXPECT_EQ(preview.status, 200) << preview.body;
  EXPECT_EQ(json_str(parse_body(preview), "client_name"), "Tool");
  // The approval repeats the previewed client and callback, then adds what the tool itself would
  // send (state and code_challenge) and the owner's choice of days.
  Json approve = ask;
  approve["state"] = "st";
  // This is the S256 form of PKCE: the tool keeps the verifier and shows only its hash, base64url
  // encoded.
  approve["code_challenge"] = base64url_encode(sha256_bytes("verifier"));
  approve["days"] = 30;
  auto approved = world.local("POST", "/api/oauth/approve", approve.dump());
  ASSERT_EQ(approved.status, 200) << approved.body;
  // The callback has no query of its own, so the code must be the first parameter, after a "?".
  EXPECT_TRUE(json_str(parse_body(approved), "redirect").starts_with(callback + "?code="));
  // The callback is right but the client is unknown. Denying answers 400 here, while the preview
  // of an unknown client answers 404.
  auto denied = world.local("POST", "/api/oauth/deny", Json{{"client_id", "c_x"}, {"redirect_uri", callback}}.dump());
  EXPECT_EQ(denied.status, 400);
}
}  // namespace
