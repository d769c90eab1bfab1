/*
 * Exercises the HTTP agent from end to end, mostly against small servers started inside the
 * process, so redirects, failures and time-outs are seen as a real peer would cause them. A test
 * gives its server a handler that picks a reply from the request path, sends through an agent,
 * then checks the outcome and, for redirects that carry credentials, the headers the last server
 * recorded. An outcome has an error text and an optional answer: a failed status keeps its answer,
 * while a refused redirect, a time-out or a failed TLS check has none.
 */
#include "access/http_client.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>

#include "support/temp_dir.h"
#include "support/test_http_server.h"

namespace {

// The last member of the reply stays false here and in the other ordinary replies; only the silent
// server test sets it.
TestReply redirect_to(std::string location, unsigned status = 302) {
  return TestReply{status, {{"Location", std::move(location)}}, "", false};
}

TestReply ok_with(std::string body) { return TestReply{200, {}, std::move(body), false}; }

// The options carry the path of the CA file, not its contents, so the temporary directory that
// holds it should outlive the agent.
HttpAgent agent_with_ca(const TestCertificates& certificates, long timeout = 10) {
  HttpAgentOptions options;
  options.timeout_seconds = timeout;
  options.ca_file = certificates.ca_file.string();
  return HttpAgent(options);
}

// Four headers hold secrets and X-Trace is the control: it must survive each redirect, which shows
// that the agent strips chosen headers rather than all of them.
const HeaderList credential_headers = {{"Authorization", "Bearer zg_secret"},
                                       {"Cookie", "zuva_s=secret"},
                                       {"CF-Access-Client-Secret", "secret"},
                                       {"X-Api-Token", "secret"},
                                       {"X-Trace", "kept"}};

}  // namespace

// Three servers give three origins. A relative Location stays on the first one, a different port
// makes another origin, and the https server differs in scheme as well.
TEST(HttpClientTest, RedirectsKeepCredentialsOnlyOnTheSameOriginAndNeverAuthorization) {
  TempDir temp;
  TestCertificates certificates = make_test_certificates(temp.path());
  TestHttpServer target([](const TestRequest&) { return ok_with("landed"); });
  TestHttpServer secure_target([](const TestRequest&) { return ok_with("secure"); }, &certificates);
  // The handler refers to both target servers, so they are declared first and outlive this one.
  TestHttpServer origin([&](const TestRequest& request) {
    if (request.target == "/same") return redirect_to("/end");
    if (request.target == "/other")
      return redirect_to("http://localhost:" + std::to_string(target.port()) + "/end");
    if (request.target == "/secure") return redirect_to(secure_target.url("/end"), 307);
    return ok_with("same origin");
  });
  HttpAgent agent = agent_with_ca(certificates);
  auto send = [&](std::string path) {
    OutgoingRequest request;
    request.url = origin.url(path);
    request.headers = credential_headers;
    // X-Api-Token has to be named by the caller to count as a credential; the other secret headers
    // are not listed here and are still dropped on a change of origin.
    request.credential_headers = {"X-Api-Token"};
    return agent.send(request);
  };

  HttpOutcome same = send("/same");
  ASSERT_TRUE(same.ok()) << same.error;
  EXPECT_EQ(same.answer->body, "same origin");
  // The headers were sent in mixed case, but the server records their names in lower case, so
  // every lookup here uses lower case.
  auto at_end = origin.requests().back().headers;
  EXPECT_FALSE(at_end.contains("authorization"));
  EXPECT_EQ(at_end["cookie"], "zuva_s=secret");
  EXPECT_EQ(at_end["cf-access-client-secret"], "secret");

  struct Moved {
    const char* path;
    TestHttpServer* server;
    const char* body;
  };
  // Both moves must end alike, although one is a 302 to plain http on this machine and the other a
  // 307 to https.
  for (auto [path, server, body] :
       {Moved{"/other", &target, "landed"}, Moved{"/secure", &secure_target, "secure"}}) {
    HttpOutcome moved = send(path);
    ASSERT_TRUE(moved.ok()) << path << ": " << moved.error;
    EXPECT_EQ(moved.answer->body, body);
    auto seen = server->requests().back().headers;
    for (const char* name : {"authorization", "cookie", "cf-access-client-secret", "x-api-token"}) {
      EXPECT_FALSE(seen.contains(name)) << path << " carried " << name;
    }
    EXPECT_EQ(seen["x-trace"], "kept");
  }
}

// Covers where a redirect may lead, how many are followed and what becomes of a POST. Errors quote
// the address first asked for, not the hop that failed.
TEST(HttpClientTest, RedirectTargetsAndLimit) {
  TestHttpServer server([&](const TestRequest& request) {
    if (request.target == "/to-remote-http") return redirect_to("http://example.invalid/");
    if (request.target == "/see-other") return redirect_to("/landing", 303);
    if (request.target == "/landing") return ok_with(request.method + " " + request.body);
    // /hop/<n>/<stop>: redirects until n reaches stop.
    int n = 0, stop = 0;
    // A path of another shape leaves both numbers at 0, so it is answered at once. For /hop/0/5
    // the values 0 to 4 redirect, which makes five redirects before "after 5".
    std::sscanf(request.target.c_str(), "/hop/%d/%d", &n, &stop);
    if (n < stop) return redirect_to("/hop/" + std::to_string(n + 1) + "/" + std::to_string(stop));
    return ok_with("after " + std::to_string(n));
  });
  HttpAgent agent = http_agent(10);

  HttpOutcome five = agent.get(server.url("/hop/0/5"));
  ASSERT_TRUE(five.ok()) << five.error;
  EXPECT_EQ(five.answer->body, "after 5");
  // One redirect more than the limit of five gives an error and no answer, not the last 302.
  HttpOutcome six = agent.get(server.url("/hop/0/6"));
  EXPECT_EQ(six.error, server.url("/hop/0/6") + ": too many redirects");
  EXPECT_FALSE(six.answer);

  // The test server itself speaks plain http and its own redirects are followed, so the refusal
  // concerns the remote host. Names under .invalid never resolve, and the exact text rules out a
  // failed lookup.
  HttpOutcome plain = agent.get(server.url("/to-remote-http"));
  EXPECT_EQ(plain.error, server.url("/to-remote-http") + ": redirect to a plain http address refused");

  // A 303 turns the POST into a GET without a body. The landing page echoes method, space and
  // body, hence the trailing space in "GET ".
  OutgoingRequest post;
  post.method = "POST";
  post.url = server.url("/see-other");
  post.body = "payload";
  HttpOutcome after_post = agent.send(post);
  ASSERT_TRUE(after_post.ok()) << after_post.error;
  EXPECT_EQ(after_post.answer->body, "GET ");
}

// Needs no server, because the refusal comes before any connection. Comparing the whole message
// keeps a name lookup error from passing for it.
TEST(HttpClientTest, CredentialsAreNeverSentOverPlainHttpToAnotherHost) {
  OutgoingRequest request;
  request.url = "http://example.invalid/v1/status";
  request.headers = {{"Authorization", "Bearer zg_secret"}};
  HttpOutcome outcome = http_agent(5).send(request);
  EXPECT_EQ(outcome.error,
            "http://example.invalid/v1/status: credentials are never sent over plain http to another host");
}

TEST(HttpClientTest, StatusFailureKeepsTheAnswerAndRangeBodiesStream) {
  TestHttpServer server([](const TestRequest& request) {
    if (request.target == "/missing") return TestReply{404, {}, "{\"error\":\"no such job\"}", false};
    // No Range header gives the whole body, "bytes=99-" lies past its end, and any other range
    // gets the last three of the five bytes of "whole".
    auto range = request.headers.find("range");
    if (range == request.headers.end()) return TestReply{200, {}, "whole", false};
    if (range->second == "bytes=99-") return TestReply{416, {}, "{\"error\":\"bad range\"}", false};
    return TestReply{206, {{"Content-Range", "bytes 2-4/5"}}, "ole", false};
  });
  HttpAgent agent = http_agent(10);

  HttpOutcome missing = agent.get(server.url("/missing"));
  ASSERT_TRUE(missing.is_status_failure());
  EXPECT_EQ(missing.error, server.url("/missing") + ": status code 404");
  EXPECT_EQ(missing.answer->status, 404);
  EXPECT_EQ(missing.answer->body, "{\"error\":\"no such job\"}");

  std::string streamed;
  OutgoingRequest request;
  request.url = server.url("/frames.zip");
  request.headers = {{"Range", "bytes=2-"}};
  // Appends, since a body may arrive in several pieces.
  request.on_body = [&](std::string_view bytes) {
    streamed.append(bytes);
    return true;
  };
  HttpOutcome partial = agent.send(request);
  ASSERT_TRUE(partial.ok()) << partial.error;
  EXPECT_EQ(partial.answer->status, 206);
  EXPECT_EQ(streamed, "ole");
  // With a body callback set, a successful body goes there alone and the answer's own body stays
  // empty.
  EXPECT_EQ(partial.answer->body, "");

  // The request is reused with its callback, which still writes to this string, so the earlier
  // bytes must go first.
  streamed.clear();
  request.headers = {{"Range", "bytes=99-"}};
  HttpOutcome refused = agent.send(request);
  EXPECT_EQ(refused.error, server.url("/frames.zip") + ": status code 416");
  EXPECT_EQ(refused.answer->body, "{\"error\":\"bad range\"}");  // kept for the caller, not streamed
  EXPECT_EQ(streamed, "");
}

TEST(HttpClientTest, WholeRequestTimeOutAppliesToASilentServer) {
  TestHttpServer server([](const TestRequest&) { return TestReply{200, {}, "", true}; });
  // A steady clock is not moved by changes to the system time. The limit is one second, and the
  // bound of five leaves room for a slow machine.
  auto started = std::chrono::steady_clock::now();
  HttpOutcome outcome = http_agent(1).get(server.url("/slow"));
  auto elapsed = std::chrono::steady_clock::now() - started;
  EXPECT_FALSE(outcome.ok());
  EXPECT_FALSE(outcome.answer);
  EXPECT_TRUE(outcome.error.starts_with(server.url("/slow") + ": ")) << outcome.error;
  EXPECT_LT(elapsed, std::chrono::seconds(5));
}

TEST(HttpClientTest, TrustComesFromTheGivenCaAndProxyVariablesAreIgnored) {
  TempDir temp;
  TestCertificates certificates = make_test_certificates(temp.path());
  TestHttpServer server([](const TestRequest&) { return ok_with("direct"); }, &certificates);
  // An agent that obeyed one of these variables would try port 9 instead of the test server and
  // could not get "direct".
  for (const char* name : {"HTTPS_PROXY", "https_proxy", "ALL_PROXY", "all_proxy", "http_proxy"}) {
    setenv(name, "http://127.0.0.1:9", 1);
  }
  HttpOutcome trusted = agent_with_ca(certificates).get(server.url("/"));
  ASSERT_TRUE(trusted.ok()) << trusted.error;
  EXPECT_EQ(trusted.answer->body, "direct");
  // Same server, but this agent was not given the test CA, so the handshake fails and there is no
  // answer to inspect.
  HttpOutcome untrusted = http_agent(10).get(server.url("/"));
  EXPECT_FALSE(untrusted.ok());
  EXPECT_FALSE(untrusted.answer);
}
