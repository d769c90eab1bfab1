// The API router: method and path rules, and the two caller checks with real
// signed Access assertions on the listener and real API keys through the relay.
#include <gtest/gtest.h>

#include <thread>

#include "access/auth.h"
#include "jobs/api.h"
#include "jobs/jobs.h"
#include "support/job_api_world.h"

namespace {

std::string error_of(const RawResponse& response) { return json_str(parse_body(response), "error"); }

// Calls the router directly, with no socket, and marks the request as come through the relay. An
// empty key sends no authorization header at all, which the router answers differently from a key
// it does not accept. The path is taken as it stands, so a query has to be set on the request
// separately.
HttpResponse relayed(const std::string& method, const std::string& path, const std::string& body = "",
                     const std::string& key = "") {
  HttpRequest request;
  request.method = method;
  request.path = path;
  request.body = body;
  request.via_relay = true;
  if (!key.empty()) request.headers["authorization"] = "Bearer " + key;
  return route_api_request(request);
}

// Works for answers whose body is held as a string; std::get throws for any other kind, which
// fails the test.
Json body_of(const HttpResponse& response) { return Json::parse(std::get<std::string>(response.body)); }

// Returns the values in the order they were added, matching the name with its exact case.
// Comparing the result with a one-element list therefore also proves that the header was sent
// once.
std::vector<std::string> headers_named(const HttpResponse& response, const std::string& name) {
  std::vector<std::string> values;
  for (const auto& [header, value] : response.headers) {
    if (header == name) values.push_back(value);
  }
  return values;
}

// The requests carry no assertion, so an answer of 404, 405 or 501 instead of 403 shows that the
// method and path rules ran first. POST /mcp and POST /oauth/token are not found here because the
// listener does not offer them, though the relay does.
TEST(ApiRouterTest, MethodsAndPathsBeforeAnyCallerCheck) {
  JobApiWorld world;
  struct Case {
    std::string method, target;
    int status;
    std::string error;
  };
  const Case cases[] = {
      {"OPTIONS", "/v1/status", 501, "unsupported method"},
      {"DELETE", "/v1/cancel/0123456789abcdef", 405, "method not allowed"},
      {"PATCH", "/mcp", 405, "method not allowed"},
      {"PUT", "/dashboard/api/state", 405, "method not allowed"},
      {"GET", "/", 404, "not found"},
      {"GET", "/v1", 404, "not found"},
      {"GET", "/other/v1", 404, "not found"},
      {"POST", "/mcp", 404, "not found"},
      {"POST", "/oauth/token", 404, "not found"},
  };
  for (const auto& c : cases) {
    auto response = world.request_without_assertion(c.method, c.target);
    EXPECT_EQ(response.status, c.status) << c.method << " " << c.target;
    EXPECT_EQ(error_of(response), c.error) << c.method << " " << c.target;
  }
  // A caller check that ran and failed would have left this text in the log.
  EXPECT_EQ(world.server_log().find("auth denied"), std::string::npos);
}

TEST(ApiRouterTest, DirectJobApiCallsNeedAnAcceptedAssertion) {
  JobApiWorld world;
  // Every /v1/ path is checked first, whether it names a route or not.
  for (const char* target : {"/v1/status", "/v1/nothing/here"}) {
    auto refused = world.request_without_assertion("GET", target);
    EXPECT_EQ(refused.status, 403);
    EXPECT_EQ(error_of(refused), "forbidden");
  }
  EXPECT_NE(world.server_log().find("auth denied: "), std::string::npos);
  // The signature is good but the name is not among the accepted callers, so a valid assertion
  // alone is not enough.
  auto stranger =
      world.request("GET", "/v1/status", "",
                    "cf-access-jwt-assertion: " + world.assertion({{"common_name", "stranger"}}) + "\r\n");
  EXPECT_EQ(stranger.status, 403);
  // The reverse case: an accepted name in an assertion made out for the dashboard's audience,
  // which the job API does not take.
  auto wrong_audience = world.request(
      "GET", "/v1/status", "",
      "cf-access-jwt-assertion: " + world.assertion({{"common_name", "render-bot"}, {"aud", {"dash-aud"}}}) +
          "\r\n");
  EXPECT_EQ(wrong_audience.status, 403);

  // Trailing and doubled slashes do not count, so both spellings reach the status route. With no
  // headers given, request() sends an assertion the router accepts.
  EXPECT_EQ(world.request("GET", "/v1/status/").status, 200);
  EXPECT_EQ(world.request("GET", "//v1//status").status, 200);
  // A job id in a path is 16 lower-case hexadecimal digits. Upper case here and 15 digits on the
  // next line match no route, so the answer is the general "not found" and not one about a job.
  EXPECT_EQ(error_of(world.request("GET", "/v1/status/0123456789ABCDEF")), "not found");
  EXPECT_EQ(error_of(world.request("GET", "/v1/status/0123456789abcde")), "not found");
  // A known path with the wrong one of the two methods GET and POST is "not found"; 405 is for
  // other methods.
  EXPECT_EQ(error_of(world.request("GET", "/v1/submit")), "not found");
}

TEST(ApiRouterTest, RelayedJobApiCallsNeedAnApiKeyThatNamesTheRequester) {
  JobApiWorld world;
  auto key = create_api_key("laptop");
  ASSERT_TRUE(key.ok()) << key.error();
  // The path names no route, yet the answer is 401 and not 404: the key is checked before the
  // route is looked up.
  auto missing = relayed("GET", "/v1/nothing");
  EXPECT_EQ(missing.status, 401);
  EXPECT_EQ(body_of(missing)["error"], "API key required: Authorization: Bearer zg_...");
  // The right prefix is not enough, the key must be one that was created.
  EXPECT_EQ(relayed("GET", "/v1/status", "", "zg_not-a-key").status, 401);
  EXPECT_EQ(relayed("GET", "/v1/status", "", *key).status, 200);

  Json submission = world.submission("BLENDER");
  auto created = relayed("POST", "/v1/submit", submission.dump(), *key);
  ASSERT_EQ(created.status, 201);
  // The requester comes from the name the key was created with: "laptop" is stored as
  // "key:laptop".
  EXPECT_EQ(world.job(json_str(body_of(created), "job_id"))["requester"], "key:laptop");
  EXPECT_EQ(body_of(relayed("POST", "/v1/submit", "", *key))["error"], "bad body size");
}

TEST(ApiRouterTest, RelayedCallsWithoutAnAcceptedKeyAreToldTheBearerScheme) {
  JobApiWorld world;
  struct Case {
    // challenge is the whole expected value of the WWW-Authenticate header.
    std::string method, path, key, challenge;
  };
  // A request without a key gets the bare scheme, while one with a key that is not accepted is
  // also told error="invalid_token", so a client can tell a missing key from a bad one.
  const Case cases[] = {
      {"GET", "/v1/status", "", "Bearer"},
      {"GET", "/v1/status", "zg_not-a-key", "Bearer error=\"invalid_token\""},
      {"POST", "/mcp", "", "Bearer"},
      {"POST", "/mcp", "zr_refresh-token", "Bearer error=\"invalid_token\""},
  };
  for (const auto& c : cases) {
    HttpResponse refused = relayed(c.method, c.path, "{}", c.key);
    EXPECT_EQ(refused.status, 401) << c.path << " " << c.key;
    EXPECT_EQ(body_of(refused)["error"], "API key required: Authorization: Bearer zg_...") << c.path;
    // The comparison is with a list of one, so a second challenge header would fail it too.
    EXPECT_EQ(headers_named(refused, "WWW-Authenticate"), std::vector<std::string>{c.challenge})
        << c.path << " " << c.key;
  }
}

TEST(ApiRouterTest, ConnectorSignInIsDiscoveredThroughTheRelay) {
  JobApiWorld world(Json::object(), Json{{"relay", {{"url", "https://relay.example/"}, {"name", "studio"}}}});
  // The public address is the relay's url and the name joined by one slash, although the
  // configured url already ends in one.
  const std::string base = "https://relay.example/studio";
  using Values = std::vector<std::string>;
  // With a relay configured, the challenge on /mcp also says where the sign-in is described. The
  // parameter stands alone without a key and follows error="invalid_token" when a key was refused.
  EXPECT_EQ(headers_named(relayed("POST", "/mcp", "{}"), "WWW-Authenticate"),
            Values{"Bearer resource_metadata=\"" + base + "/oauth/protected-resource\""});
  EXPECT_EQ(
      headers_named(relayed("POST", "/mcp", "{}", "zg_expired"), "WWW-Authenticate"),
      Values{"Bearer error=\"invalid_token\", resource_metadata=\"" + base + "/oauth/protected-resource\""});
  // The job API keeps the bare challenge, as the connector sign-in is announced for /mcp only.
  EXPECT_EQ(headers_named(relayed("GET", "/v1/status"), "WWW-Authenticate"), Values{"Bearer"});

  struct Case {
    std::string method, path;
    int status;
    std::string member;  // of the document, or the error text
  };
  // The documents are served to GET without a key. Another GET below /oauth/ gets "POST only",
  // even for a path that does not exist, and a POST to a document is "not found" because the
  // documents are not POST routes.
  const Case cases[] = {
      {"GET", "/oauth/protected-resource", 200, "resource"},
      {"GET", "/oauth/.well-known/oauth-authorization-server", 200, "issuer"},
      {"GET", "/oauth/.well-known/openid-configuration", 200, "issuer"},
      {"GET", "/oauth/jwks", 200, "keys"},
      {"GET", "/oauth/token", 405, "POST only"},
      {"GET", "/oauth/.well-known/other", 405, "POST only"},
      {"POST", "/oauth/protected-resource", 404, "not found"},
      {"PUT", "/oauth/protected-resource", 405, "POST only"},
  };
  for (const auto& c : cases) {
    HttpResponse response = relayed(c.method, c.path);
    EXPECT_EQ(response.status, c.status) << c.method << " " << c.path;
    Json body = body_of(response);
    if (c.status == 200) {
      EXPECT_TRUE(body.contains(c.member)) << c.path << " " << body;
    } else {
      EXPECT_EQ(body["error"], c.member) << c.method << " " << c.path;
    }
  }
  // The resource is the public address of the connector endpoint, not that of the document
  // describing it.
  EXPECT_EQ(body_of(relayed("GET", "/oauth/protected-resource"))["resource"], base + "/mcp");
  // Only through the relay, like the sign-in's other routes.
  EXPECT_EQ(world.request_without_assertion("GET", "/oauth/protected-resource").status, 404);

  // The authorization endpoint sends the browser to the consent dialog of the page.
  HttpRequest authorize;
  authorize.method = "GET";
  authorize.path = "/dashboard/oauth/authorize";
  // The last parameter is there to be dropped: the redirect below carries the other three and
  // leaves out resource. They travel behind the '#', a part of the address that browsers do not
  // send to the server.
  authorize.query = "response_type=code&client_id=c_1&state=s&resource=x";
  authorize.via_relay = true;
  HttpResponse redirect = route_api_request(authorize);
  EXPECT_EQ(redirect.status, 302);
  EXPECT_EQ(headers_named(redirect, "Location"),
            Values{base + "/#oauth=response_type=code&client_id=c_1&state=s"});
  // On the listener the endpoint is refused even to the dashboard's owner, whose assertion is
  // accepted for the page itself in the next test.
  auto direct = world.request(
      "GET", "/dashboard/oauth/authorize?client_id=c_1", "",
      "cf-access-jwt-assertion: " + world.assertion({{"email", "owner@example.com"}, {"aud", {"dash-aud"}}}) +
          "\r\n");
  EXPECT_EQ(direct.status, 401);
}

TEST(ApiRouterTest, DashboardAndConnectorFamilies) {
  JobApiWorld world;
  // The router's checks stand in front of the dashboard's routes.
  EXPECT_EQ(relayed("GET", "/dashboard").status, 200);
  // The listener asks for an assertion where the relayed request above needed none. The refusal
  // has its own log text, which tells it from one on the job API.
  auto refused = world.request_without_assertion("GET", "/dashboard/api/state");
  EXPECT_EQ(refused.status, 403);
  EXPECT_NE(world.server_log().find("dashboard auth denied: "), std::string::npos);
  auto owner = world.request(
      "GET", "/dashboard", "",
      "cf-access-jwt-assertion: " + world.assertion({{"email", "owner@example.com"}, {"aud", {"dash-aud"}}}) +
          "\r\n");
  EXPECT_EQ(owner.status, 200);
  EXPECT_EQ(owner.header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(world.request("PUT", "/dashboard/api/state", "", "X-None: 1\r\n").status, 405);

  EXPECT_EQ(body_of(relayed("GET", "/oauth/token"))["error"], "POST only");
  // A form of 5000 bytes is answered like an unknown path, and so is an extra path segment on the
  // next line. The short nonsense form after them gets as far as a refusal that is logged.
  EXPECT_EQ(relayed("POST", "/oauth/token", std::string(5000, 'a')).status, 404);
  EXPECT_EQ(relayed("POST", "/oauth/token/x").status, 404);
  auto token = relayed("POST", "/oauth/token", "grant_type=nonsense");
  EXPECT_GE(token.status, 400);
  EXPECT_NE(world.server_log().find("connector: sign-in refused ("), std::string::npos);
  // The empty body is refused in the shape OAuth clients expect, an error code with a description,
  // and not with the single error text of the other routes.
  auto registration = relayed("POST", "/oauth/register");
  EXPECT_EQ(registration.status, 400);
  EXPECT_EQ(body_of(registration),
            (Json{{"error", "invalid_client_metadata"}, {"error_description", "bad body size"}}));
}

TEST(ApiRouterTest, CallersAreRefusedOnTheHeadBeforeTheirBody) {
  JobApiWorld world;
  const std::string stranger =
      "cf-access-jwt-assertion: " + world.assertion({{"common_name", "stranger"}}) + "\r\n";
  struct Case {
    std::string method, target, headers;
    int status;
    std::string error, log;  // the router's own log line, if any
  };
  const Case cases[] = {
      {"POST", "/v1/submit", "", 403, "forbidden", "auth denied: missing token"},
      {"PUT", "/v1/submit/0123456789abcdef/chunk?offset=0", stranger, 403, "forbidden",
       "auth denied: identity not allowed"},
      {"POST", "/dashboard/api/state", "", 403, "forbidden", "dashboard auth denied: missing token"},
      {"PUT", "/dashboard/api/state", "", 405, "method not allowed", ""},
      {"POST", "/mcp", "", 404, "not found", ""},
      {"POST", "/oauth/register", "", 404, "not found", ""},
      {"DELETE", "/v1/cancel/0123456789abcdef", "", 405, "method not allowed", ""},
      {"OPTIONS", "/v1/status", "", 501, "unsupported method", ""},
  };
  // Each case opens its own connection, since the server closes it after refusing.
  for (const Case& c : cases) {
    RawHttpClient client(world.port());
    // The head of the largest body, and none of its bytes: the answer must not wait for them.
    ASSERT_TRUE(client.send(http_request_text(
        c.method, c.target,
        c.headers + "Expect: 100-continue\r\nContent-Length: " + std::to_string(max_request_body) + "\r\n")));
    // The body is never sent, so a router that waited for it would run into this limit and leave
    // no response to check.
    auto response = client.read_response(false, std::chrono::seconds(5));
    ASSERT_TRUE(response) << c.method << " " << c.target;
    EXPECT_EQ(response->status, c.status) << c.method << " " << c.target;  // not 100 Continue
    EXPECT_EQ(error_of(*response), c.error) << c.method << " " << c.target;
    // The announced body was not read, so the connection cannot be used again: its bytes could not
    // be told from the start of a next request.
    EXPECT_TRUE(client.closed_by_server()) << c.method << " " << c.target;
    const std::string log = world.server_log();
    // The access log holds the path without its query, so "/chunk?offset=0" is looked for as
    // "/chunk".
    std::string path = c.target.substr(0, c.target.find('?'));
    EXPECT_NE(log.find(" http \"" + c.method + " " + path + "\" " + std::to_string(c.status) + "\n"),
              std::string::npos)
        << log;
    if (!c.log.empty()) {
      EXPECT_NE(log.find(c.log), std::string::npos) << log;
    }
  }
  // The refused submissions must not have left a job folder behind.
  EXPECT_TRUE(fs::is_empty(world.root() / "data" / "jobs"));
}

TEST(ApiRouterTest, TheAssertionIsVerifiedOnceOnTheHead) {
  JobApiWorld world;
  ASSERT_EQ(world.request("GET", "/v1/status").status, 200);  // the Access keys are fetched
  // Accepted when its head arrives (exp within the 30 s of leeway), expired
  // by the time the body is complete: the router takes the head's verdict.
  const std::string assertion = world.assertion({{"common_name", "render-bot"}, {"exp", now_secs() - 28}});
  const std::string body = world.submission("scene bytes").dump();
  RawHttpClient client(world.port());
  // Sends the head alone, with the true length of the body, so the server has the assertion while
  // the request is still incomplete.
  ASSERT_TRUE(client.send(http_request_text("POST", "/v1/submit",
                                            "cf-access-jwt-assertion: " + assertion + "\r\nContent-Length: " +
                                                std::to_string(body.size()) + "\r\n")));
  std::this_thread::sleep_for(std::chrono::seconds(3));
  ASSERT_TRUE(client.send(body));
  auto response = client.read_response();
  ASSERT_TRUE(response);
  EXPECT_EQ(response->status, 201) << response->body;
  EXPECT_EQ(json_str(world.job(json_str(parse_body(*response), "job_id")), "requester"), "render-bot");
  // A second check after the body would have met an expired assertion and logged a refusal.
  EXPECT_EQ(world.server_log().find("auth denied"), std::string::npos) << world.server_log();
}

TEST(ApiRouterTest, BodiesNestedTooDeepAreRefusedWithTheParserPosition) {
  JobApiWorld world;
  // Gives depth opening brackets and as many closing ones, so the text is valid JSON and depth
  // alone is the reason to refuse it.
  auto nested = [](size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  // The object is the first level, so 128 arrays inside it make 129. The text before the brackets
  // has 12 characters, which puts the 128th bracket, the first one too deep, at column 12 + 128 =
  // 140.
  auto submitted = world.request("POST", "/v1/submit", "{\"filename\":" + nested(json_max_depth) + "}");
  EXPECT_EQ(submitted.status, 400);
  EXPECT_EQ(error_of(submitted), "nesting deeper than 128 levels at line 1 column 140");

  auto key = create_api_key("laptop");
  ASSERT_TRUE(key.ok()) << key.error();
  // 200 KB, well under the MCP body limit.
  auto mcp = relayed("POST", "/mcp", nested(100'000), *key);
  // Without an object around them the 129th bracket is the first too deep, at column 129. The
  // position does not depend on how many follow, so the 1000 levels below give the same one.
  EXPECT_EQ(mcp.status, 400);
  EXPECT_EQ(body_of(mcp)["error"], "nesting deeper than 128 levels at line 1 column 129");
  auto registration = relayed("POST", "/oauth/register", nested(1000));
  EXPECT_EQ(registration.status, 400);
  // Registration reports the parser's text in error_description, as it does with "bad body size",
  // while the other two routes put it in error.
  EXPECT_EQ(body_of(registration)["error_description"],
            "nesting deeper than 128 levels at line 1 column 129");
}

}  // namespace
