/*
 * Runs the command-line client against local HTTP servers and checks its error texts, retry
 * pauses, parsed answers and downloaded bytes. The request and download tests give a
 * TestHttpServer a handler that plays the worker, aim a TestClient at its URL, make a call, then
 * compare the requests the server recorded with the pauses and output the client recorded. The
 * command-line tests instead work through process-wide environment variables, which
 * set_environment resets before each use. Request indexes run on across calls to one server, so a
 * second call's requests follow the first's.
 */
#include "client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "support/temp_dir.h"
#include "support/test_http_server.h"

namespace {

// A context aimed at a test server, with the pauses recorded instead of waited.
struct TestClient {
  explicit TestClient(const std::string& base, HeaderList headers = {{"Authorization", "Bearer zg_test"}})
      : context{base, std::move(headers), http_agent(10), &out,
                [this](std::chrono::seconds pause) { pauses.push_back(static_cast<int>(pause.count())); }} {}
  // out and pauses must stay declared before context: members are built in this order, and context
  // receives the address of out and a callback that appends to pauses. That callback captures
  // this, so a copied or moved TestClient would still record into the original object.
  std::ostringstream out;
  std::vector<int> pauses;
  ClientContext context;
};

// Clears all four variables before setting the given ones, so a row of a table inherits nothing
// from the row before it or from the developer's shell. A name left out of the map ends up unset,
// which is different from being set to an empty string.
void set_environment(const std::map<std::string, const char*>& values) {
  for (const char* name : {"ZUVA_URL", "ZUVA_KEY", "CF_ACCESS_CLIENT_ID", "CF_ACCESS_CLIENT_SECRET"}) {
    unsetenv(name);
  }
  for (const auto& [name, value] : values) setenv(name.c_str(), value, 1);
}

TEST(ClientCommandLineTest, EnvironmentAndArgumentsAreCheckedInOrder) {
  struct Case {
    std::map<std::string, const char*> environment;
    std::vector<std::string> args;
    std::string error;
  };
  // Plain http is accepted here because the host is the local machine, so these rows get past the
  // environment checks and fail on their arguments alone.
  const std::map<std::string, const char*> complete = {{"ZUVA_URL", "http://127.0.0.1:1"},
                                                       {"ZUVA_KEY", "zg_x"}};
  // The rows fix which complaint wins. No arguments gives the usage text even with an empty
  // environment, but "foo" without a URL is told about ZUVA_URL first. An empty ZUVA_KEY counts as
  // missing, and half of the CF_ACCESS pair asks for the other half. The plain http message shows
  // the URL with its trailing slashes already removed, and an upper-case HTTP scheme is refused as
  // well.
  const Case cases[] = {
      {{}, {}, client_usage()},
      {{}, {"foo"}, "set ZUVA_URL"},
      {{{"ZUVA_URL", "https://w.example"}, {"ZUVA_KEY", ""}}, {"status"}, "set ZUVA_KEY"},
      {{{"ZUVA_URL", "https://w.example"}, {"CF_ACCESS_CLIENT_ID", "id"}},
       {"status"},
       "set CF_ACCESS_CLIENT_SECRET"},
      {complete, {"help"}, client_usage()},
      {complete, {"wait", "0123456789abcdef"}, client_usage()},
      {complete, {"submit"}, client_usage()},
      {{{"ZUVA_URL", "http://w.example.com//"}, {"ZUVA_KEY", "zg_x"}},
       {"status"},
       "ZUVA_URL http://w.example.com is plain http to another machine; the key is only sent over https (or "
       "http to this machine)"},
      {{{"ZUVA_URL", "HTTP://10.0.0.2"}, {"CF_ACCESS_CLIENT_ID", "i"}, {"CF_ACCESS_CLIENT_SECRET", "s"}},
       {"status"},
       "ZUVA_URL HTTP://10.0.0.2 is plain http to another machine; the key is only sent over https (or http "
       "to "
       "this machine)"},
  };
  for (const Case& c : cases) {
    set_environment(c.environment);
    Status result = client_main(c.args);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), c.error) << (c.args.empty() ? "" : c.args[0]);
  }
  // With the pair set and no ZUVA_KEY, the headers hold exactly the two CF-Access entries and no
  // Authorization.
  set_environment(
      {{"ZUVA_URL", "https://w.example///"}, {"CF_ACCESS_CLIENT_ID", "i"}, {"CF_ACCESS_CLIENT_SECRET", "s"}});
  auto context = client_context_from_environment();
  ASSERT_TRUE(context.ok());
  EXPECT_EQ(context->base, "https://w.example");
  EXPECT_EQ(context->headers, (HeaderList{{"CF-Access-Client-Id", "i"}, {"CF-Access-Client-Secret", "s"}}));
}

TEST(ClientCommandLineTest, PairsAndOptions) {
  using Pair = std::pair<int64_t, int64_t>;
  // The second number may carry its own sign, so "1--3" is 1 and -3. The first cannot be negative
  // with this separator: "-1-24" is refused. The last bad value has twenty digits, more than
  // int64_t can hold.
  EXPECT_EQ(parse_pair("1-24", '-').value(), Pair(1, 24));
  EXPECT_EQ(parse_pair("1--3", '-').value(), Pair(1, -3));
  EXPECT_EQ(parse_pair("+2-+5", '-').value(), Pair(2, 5));
  for (const char* bad : {"-1-24", "5", "1-", "1-2-3", "a-b", "1-99999999999999999999"}) {
    EXPECT_EQ(parse_pair(bad, '-').error(), std::string("bad value ") + bad);
  }
  // --samples stands last with nothing after it, so it yields no value, just like --frames, which
  // is absent.
  std::vector<std::string> args = {"submit", "s.blend", "--res", "640x480", "--samples"};
  EXPECT_EQ(option_value(args, "--res").value_or(""), "640x480");
  EXPECT_FALSE(option_value(args, "--samples"));
  EXPECT_FALSE(option_value(args, "--frames"));
}

TEST(ClientRequestTest, BusyAnswersAreRetriedWithGrowingPauses) {
  TestHttpServer server([](const TestRequest&) { return TestReply{503, {}, "{\"error\":\"busy\"}"}; });
  TestClient client(server.url(""));
  EXPECT_EQ(client_request(client.context, "GET", "/v1/status"),
            (Json{{"error", "busy"}, {"http_status", 503}}));
  // The pause doubles from 3 to 48 seconds, and the next doubling, 96, is held at 60. Seven pauses
  // lie between eight tries; waited for real they would take 213 seconds.
  EXPECT_EQ(client.pauses, (std::vector<int>{3, 6, 12, 24, 48, 60, 60}));
  ASSERT_EQ(server.requests().size(), 8u);
  EXPECT_EQ(server.requests()[0].headers.at("user-agent"), "zuva-render-client/2.0");
  EXPECT_EQ(server.requests()[0].headers.at("authorization"), "Bearer zg_test");

  // A POST is sent once even when the answer is 503, so the count goes from 8 to 9 and index 8 is
  // the POST. The pauses of the GET are cleared first so that an empty list proves this.
  client.pauses.clear();
  Json refused = client_request(client.context, "POST", "/v1/submit", ClientBody{"application/json", "{}"});
  EXPECT_EQ(refused["http_status"], 503);
  EXPECT_TRUE(client.pauses.empty());
  EXPECT_EQ(server.requests().size(), 9u);
  EXPECT_EQ(server.requests()[8].headers.at("content-type"), "application/json");
}

TEST(ClientRequestTest, AnswersBecomeValues) {
  std::atomic<int> calls{0};
  TestHttpServer server([&](const TestRequest& request) {
    ++calls;
    if (request.target == "/text") return TestReply{404, {}, std::string(300, 'x')};
    if (request.target == "/bad") return TestReply{200, {}, "not json"};
    if (request.target == "/flaky" && calls < 3) return TestReply{502, {}, ""};
    return TestReply{200, {}, "[1]"};
  });
  TestClient client(server.url(""));
  EXPECT_EQ(client_request(client.context, "GET", "/text"),
            (Json{{"error", std::string(200, 'x')}, {"http_status", 404}}));
  // A 200 whose body does not parse becomes an error without http_status, and it is not retried.
  // The 404 above keeps its status and the first 200 of its 300 characters.
  EXPECT_EQ(client_request(client.context, "GET", "/bad"), (Json{{"error", "bad answer"}}));
  EXPECT_TRUE(client.pauses.empty());
  // Starting from 1, the first /flaky request raises the counter to 2 and gets 502, the second
  // raises it to 3 and gets [1]. That makes exactly one pause.
  calls = 1;
  EXPECT_EQ(client_request(client.context, "GET", "/flaky"), Json::array({1}));
  EXPECT_EQ(client.pauses, (std::vector<int>{3}));
}

TEST(ClientRequestTest, UnreachableWorkerIsReportedAfterEightTries) {
  uint16_t closed_port;
  {
    // The server lives only for this block. Its port number outlives it, which gives the client an
    // address whose listener has gone.
    TestHttpServer gone([](const TestRequest&) { return TestReply{}; });
    closed_port = gone.port();
  }
  TestClient client("http://127.0.0.1:" + std::to_string(closed_port));
  Json value = client_request(client.context, "GET", "/v1/status");
  EXPECT_EQ(value["http_status"], 0);
  EXPECT_EQ(json_str(value, "error").rfind("cannot reach the worker: ", 0), 0u) << value;
  EXPECT_EQ(client.pauses.size(), 7u);
}

TEST(ClientRequestTest, RedirectToAnotherOriginFailsWithoutCredentials) {
  // Declared before worker, whose handler refers to it, so it is destroyed after worker.
  TestHttpServer elsewhere([](const TestRequest&) { return TestReply{200, {}, "{\"ok\":true}"}; });
  TestHttpServer worker([&](const TestRequest&) {
    return TestReply{307, {{"Location", elsewhere.url("/v1/status")}}, ""};
  });
  TestClient client(worker.url(""), {{"CF-Access-Client-Id", "id"}, {"CF-Access-Client-Secret", "secret"}});
  Json value = client_request(client.context, "GET", "/v1/status");
  EXPECT_EQ(value, (Json{{"error", worker.url("/v1/status") + " redirected to another site (" +
                                       url_origin(elsewhere.url("")) + "); the key is not sent there"},
                         {"http_status", 0}}));
  EXPECT_TRUE(client.pauses.empty());
  // The redirect is followed once, but without either credential header, and the 200 from the
  // other site is still turned into an error. Unlike an unreachable worker, this is not retried.
  ASSERT_EQ(elsewhere.requests().size(), 1u);
  EXPECT_FALSE(elsewhere.requests()[0].headers.contains("cf-access-client-secret"));
  EXPECT_FALSE(elsewhere.requests()[0].headers.contains("cf-access-client-id"));
}

// Serves `archive` from /v1/download/<id> with single byte ranges, as the worker does.
TestReply range_reply(const std::string& archive, const TestRequest& request) {
  auto range = request.headers.find("range");
  if (range == request.headers.end()) return TestReply{200, {}, archive};
  unsigned long long first = 0, last = 0;
  if (std::sscanf(range->second.c_str(), "bytes=%llu-%llu", &first, &last) != 2 || first >= archive.size()) {
    return TestReply{416, {{"Content-Type", "application/json"}}, "{\"error\":\"bad range\"}"};
  }
  // An end beyond the archive is cut back: bytes=96-127 of 100 bytes yields the four bytes 96-99.
  // The subtraction cannot wrap, because an empty archive has already been answered with 416 by
  // the check on first.
  last = std::min<unsigned long long>(last, archive.size() - 1);
  return TestReply{206,
                   {{"Content-Range", "bytes " + std::to_string(first) + "-" + std::to_string(last) + "/" +
                                          std::to_string(archive.size())}},
                   archive.substr(first, last - first + 1)};
}

class ClientDownloadTest : public ::testing::Test {
 protected:
  const std::string id = "0123456789abcdef";
  // The letters repeat every 26 bytes, which does not divide the 32-byte piece used below, so a
  // piece written at the wrong place shows up in the comparison.
  const std::string archive = [] {
    std::string bytes;
    for (int i = 0; i < 100; ++i) bytes.push_back(static_cast<char>('a' + i % 26));
    return bytes;
  }();
  TempDir dir;
  fs::path output = dir.path() / "out.zip";
};

TEST_F(ClientDownloadTest, FetchesPiecesAndResumesFromTheFile) {
  TestHttpServer server([&](const TestRequest& request) { return range_reply(archive, request); });
  TestClient client(server.url(""));
  client.context.download_piece = 32;
  ASSERT_TRUE(client_download(client.context, id, output).ok());
  EXPECT_EQ(read_file(output).value_or(""), archive);
  std::vector<std::string> ranges;
  for (const auto& request : server.requests()) ranges.push_back(request.headers.at("range"));
  EXPECT_EQ(ranges, (std::vector<std::string>{"bytes=0-31", "bytes=32-63", "bytes=64-95", "bytes=96-127"}));
  EXPECT_EQ(server.requests()[0].target, "/v1/download/" + id);
  EXPECT_EQ(client.out.str(), "saved " + output.string() + " 100 bytes\n");

  // Cut to 50 bytes, the file makes the second download start at byte 50 and end at 50 + 32 - 1 =
  // 81. Its first request has index 4, after the four of the first download.
  std::ofstream(output, std::ios::trunc) << archive.substr(0, 50);
  ASSERT_TRUE(client_download(client.context, id, output).ok());
  EXPECT_EQ(read_file(output).value_or(""), archive);
  EXPECT_EQ(server.requests()[4].headers.at("range"), "bytes=50-81");
}

TEST_F(ClientDownloadTest, CompleteFileCountsAsDone) {
  TestHttpServer server([&](const TestRequest& request) { return range_reply(archive, request); });
  TestClient client(server.url(""));
  std::ofstream(output) << archive;
  ASSERT_TRUE(client_download(client.context, id, output).ok());
  EXPECT_EQ(read_file(output).value_or(""), archive);
  EXPECT_EQ(client.out.str(), "saved " + output.string() + " 100 bytes\n");

  // range_reply gives the same 416 for a start at 100 and at 105, so that status alone cannot tell
  // a complete file from one that is too long. The longer file must fail and keep all its 105
  // bytes.
  std::ofstream(output, std::ios::trunc) << archive << "extra";
  Status longer = client_download(client.context, id, output);
  EXPECT_EQ(longer.error(), server.url("/v1/download/" + id) + ": status code 416");
  EXPECT_EQ(read_file(output).value_or("").size(), 105u);
}

TEST_F(ClientDownloadTest, WholeAnswerRewritesAndRefusalFails) {
  TestHttpServer server([&](const TestRequest& request) {
    if (request.target.ends_with("0000000000000000"))
      return TestReply{409, {}, "{\"error\":\"job is rendering\"}"};
    // The Range header is ignored here, so the client gets a 200 with the whole archive. It has to
    // replace the 13 stale bytes, not append to them.
    return TestReply{200, {}, archive};
  });
  TestClient client(server.url(""));
  std::ofstream(output) << "stale partial";
  ASSERT_TRUE(client_download(client.context, id, output).ok());
  EXPECT_EQ(read_file(output).value_or(""), archive);
  EXPECT_EQ(client_download(client.context, "0000000000000000", output).error(),
            server.url("/v1/download/0000000000000000") + ": status code 409");
  EXPECT_TRUE(client.pauses.empty());
}

}  // namespace
