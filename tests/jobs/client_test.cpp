/*
 * Tests the command-line client against small HTTP servers inside the test process, without a real
 * worker. TestClient supplies a context whose output, retry messages and pauses are captured, so
 * retries take no real waiting time and can be compared exactly. The tests go from environment and
 * argument checks through single requests and their retries to whole commands: status, cancel,
 * download, submit and wait. Downloads are served by range_reply, uploads by FakeUploads, which
 * keeps the state of one upload across requests. The last test puts a CuttingProxy in between to
 * lose one answer.
 */
#include "jobs/client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>

#include "support/cutting_proxy.h"
#include "support/temp_dir.h"
#include "support/test_http_server.h"

namespace {

// A context aimed at a test server, with the pauses recorded instead of waited.
struct TestClient {
  // The context holds the address of out, and its pause function captures this, so a TestClient
  // must stay where it was built. The streams and pauses are declared before context and so
  // outlive it.
  explicit TestClient(const std::string& base, HeaderList headers = {{"Authorization", "Bearer zg_test"}})
      : context{base, std::move(headers), http_agent(10), &out,
                [this](std::chrono::seconds pause) { pauses.push_back(static_cast<int>(pause.count())); }} {
    // Retry messages go to a stream of their own, which lets tests check standard output without
    // them.
    context.err = &errors;
  }
  std::ostringstream out;
  std::ostringstream errors;
  std::vector<int> pauses;
  ClientContext context;
};

void set_environment(const std::map<std::string, const char*>& values) {
  // All four names are cleared first, so nothing from the shell or the previous case leaks in. A
  // value of "" is still set, which differs from leaving the name out.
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
  // Plain http is accepted for this machine, so these cases get past the environment checks.
  // Nothing needs to listen there, as the commands fail on their arguments.
  const std::map<std::string, const char*> complete = {{"ZUVA_URL", "http://127.0.0.1:1"},
                                                       {"ZUVA_KEY", "zg_x"}};
  // The rows show which check wins. No arguments gives the usage text even with an empty
  // environment, but an unknown command is first asked for ZUVA_URL. An empty ZUVA_KEY counts as
  // unset, and half of the CF pair asks for the other half. In the plain http messages the
  // trailing slashes are gone and the scheme keeps its capitals.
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
  // The CF pair is enough without ZUVA_KEY, and then no Authorization header is made. All trailing
  // slashes are removed, so that paths starting with "/" can be appended.
  set_environment(
      {{"ZUVA_URL", "https://w.example///"}, {"CF_ACCESS_CLIENT_ID", "i"}, {"CF_ACCESS_CLIENT_SECRET", "s"}});
  auto context = client_context_from_environment();
  ASSERT_TRUE(context.ok());
  EXPECT_EQ(context->base, "https://w.example");
  EXPECT_EQ(context->headers, (HeaderList{{"CF-Access-Client-Id", "i"}, {"CF-Access-Client-Secret", "s"}}));
}

TEST(ClientCommandLineTest, PairsAndOptions) {
  using Pair = std::pair<int64_t, int64_t>;
  EXPECT_EQ(parse_pair("1-24", '-').value(), Pair(1, 24));
  // The separator is the first one after the first number; a further minus belongs to the second
  // number, which gives 1 and -3.
  EXPECT_EQ(parse_pair("1--3", '-').value(), Pair(1, -3));
  EXPECT_EQ(parse_pair("+2-+5", '-').value(), Pair(2, 5));
  // A leading minus, a missing half, trailing text and a number beyond 64 bits are all refused,
  // and the message repeats the whole input.
  for (const char* bad : {"-1-24", "5", "1-", "1-2-3", "a-b", "1-99999999999999999999"}) {
    EXPECT_EQ(parse_pair(bad, '-').error(), std::string("bad value ") + bad);
  }
  std::vector<std::string> args = {"submit", "s.blend", "--res", "640x480", "--samples"};
  EXPECT_EQ(option_value(args, "--res").value_or(""), "640x480");
  // An option at the very end has no value and is treated like one that was not given.
  EXPECT_FALSE(option_value(args, "--samples"));
  EXPECT_FALSE(option_value(args, "--frames"));
}

TEST(ClientRequestTest, BusyAnswersAreRetriedWithGrowingPauses) {
  TestHttpServer server([](const TestRequest&) { return TestReply{503, {}, "{\"error\":\"busy\"}"}; });
  TestClient client(server.url(""));
  EXPECT_EQ(client_request(client.context, "GET", "/v1/status"),
            (Json{{"error", "busy"}, {"http_status", 503}}));
  // Pauses double from 3 s and are capped at 60: after 48 would come 96. Eight tries need seven
  // pauses, since nothing follows the last try.
  EXPECT_EQ(client.pauses, (std::vector<int>{3, 6, 12, 24, 48, 60, 60}));
  std::string announced;
  for (int pause : client.pauses) {
    announced +=
        "retrying in " + std::to_string(pause) + " s: " + server.url("/v1/status") + ": status code 503\n";
  }
  EXPECT_EQ(client.errors.str(), announced);
  ASSERT_EQ(server.requests().size(), 8u);
  EXPECT_EQ(server.requests()[0].headers.at("user-agent"), "zuva-render-client/2.0");
  EXPECT_EQ(server.requests()[0].headers.at("authorization"), "Bearer zg_test");

  client.pauses.clear();
  // A POST answered with 503 is returned at once, without a pause. It is the ninth request to this
  // server, hence index 8 below.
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
    // A body that is not JSON becomes the error text, cut to 200 of its 300 characters.
    if (request.target == "/text") return TestReply{404, {}, std::string(300, 'x')};
    if (request.target == "/bad") return TestReply{200, {}, "not json"};
    // Well-formed JSON, but nested 100,000 deep: the client has to report it as a bad answer and
    // survive it.
    if (request.target == "/deep")
      return TestReply{200, {}, std::string(100'000, '[') + std::string(100'000, ']')};
    if (request.target == "/flaky" && calls < 3) return TestReply{502, {}, ""};
    return TestReply{200, {}, "[1]"};
  });
  TestClient client(server.url(""));
  EXPECT_EQ(client_request(client.context, "GET", "/text"),
            (Json{{"error", std::string(200, 'x')}, {"http_status", 404}}));
  // With status 200 and an unreadable body the value carries no http_status, and the request is
  // not repeated.
  EXPECT_EQ(client_request(client.context, "GET", "/bad"), (Json{{"error", "bad answer"}}));
  EXPECT_EQ(client_request(client.context, "GET", "/deep"), (Json{{"error", "bad answer"}}));
  EXPECT_TRUE(client.pauses.empty());
  // The handler counts before it compares. From 1, the first request makes 2 and gets the 502, the
  // second makes 3 and gets the list, so there is exactly one pause.
  calls = 1;
  EXPECT_EQ(client_request(client.context, "GET", "/flaky"), Json::array({1}));
  EXPECT_EQ(client.pauses, (std::vector<int>{3}));
}

TEST(ClientRequestTest, UnreachableWorkerIsReportedAfterEightTries) {
  uint16_t closed_port;
  {
    TestHttpServer gone([](const TestRequest&) { return TestReply{}; });
    closed_port = gone.port();
  }
  TestClient client("http://127.0.0.1:" + std::to_string(closed_port));
  Json value = client_request(client.context, "GET", "/v1/status");
  // Zero stands for no HTTP answer at all, as opposed to a status sent by the worker.
  EXPECT_EQ(value["http_status"], 0);
  EXPECT_EQ(json_str(value, "error").rfind("cannot reach the worker: ", 0), 0u) << value;
  EXPECT_EQ(client.pauses.size(), 7u);
  std::istringstream lines(client.errors.str());
  size_t count = 0;
  for (std::string line; std::getline(lines, line); ++count) {
    // The n-th message must name the n-th pause. With more messages than pauses, at() throws and
    // the test fails.
    EXPECT_TRUE(line.starts_with("retrying in " + std::to_string(client.pauses.at(count)) + " s: ")) << line;
  }
  EXPECT_EQ(count, 7u);
}

TEST(ClientCommandTest, ErrorAnswersFailTheCommandAndStayOnStandardOutput) {
  // Jobs without a rule of their own fall through to the 404 at the end, which is how the "no such
  // job" cases arise.
  TestHttpServer server([](const TestRequest& request) {
    auto json = [](unsigned status, const Json& value) { return TestReply{status, {}, value.dump()}; };
    if (request.target == "/v1/status") return json(200, {{"state", "idle"}});
    if (request.target == "/v1/status/0123456789abcdef") return json(200, {{"state", "queued"}});
    if (request.target == "/v1/cancel/0123456789abcdef") return json(200, {{"state", "cancelled"}});
    if (request.target == "/v1/cancel/00000000000000d0") return json(409, {{"error", "job is done"}});
    if (request.target == "/v1/status/badbadbadbadbad0") return TestReply{200, {}, "not json"};
    return json(404, {{"error", "no such job"}});
  });
  struct Case {
    std::string command;
    std::optional<std::string> job;
    std::string out;
    // Output and result are checked apart: a failing command still prints the answer as JSON, and
    // its error is just the message. Status output is indented, cancel output is one line, and
    // http_status appears with the 404 and 409 answers but not with "bad answer".
    std::string failure;  // "" when the command succeeds
  } cases[] = {
      {"status", std::nullopt, "{\n  \"state\": \"idle\"\n}\n", ""},
      {"status", "0123456789abcdef", "{\n  \"state\": \"queued\"\n}\n", ""},
      {"status", "00000000000000d0", "{\n  \"error\": \"no such job\",\n  \"http_status\": 404\n}\n",
       "no such job"},
      {"status", "badbadbadbadbad0", "{\n  \"error\": \"bad answer\"\n}\n", "bad answer"},
      {"cancel", "0123456789abcdef", "{\"state\":\"cancelled\"}\n", ""},
      {"cancel", "00000000000000d0", "{\"error\":\"job is done\",\"http_status\":409}\n", "job is done"},
      {"cancel", "1111111111111111", "{\"error\":\"no such job\",\"http_status\":404}\n", "no such job"},
  };
  for (const Case& c : cases) {
    // A new client for each case, so its output holds nothing from the case before.
    TestClient client(server.url(""));
    Status result = c.command == "status" ? client_show_status(client.context, c.job)
                                          : client_cancel(client.context, *c.job);
    EXPECT_EQ(client.out.str(), c.out) << c.command << " " << c.job.value_or("");
    EXPECT_EQ(result ? "" : result.error(), c.failure) << c.command << " " << c.job.value_or("");
  }

  uint16_t closed_port;
  {
    TestHttpServer gone([](const TestRequest&) { return TestReply{}; });
    closed_port = gone.port();
  }
  TestClient unreachable("http://127.0.0.1:" + std::to_string(closed_port));
  Status result = client_show_status(unreachable.context, std::nullopt);
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().starts_with("cannot reach the worker: ")) << result.error();
  // Even without a connection, standard output must be valid JSON that a calling script can parse.
  EXPECT_EQ(Json::parse(unreachable.out.str())["http_status"], 0);
  EXPECT_EQ(unreachable.pauses.size(), 7u);
}

TEST(ClientRequestTest, RedirectToAnotherOriginFailsWithoutCredentials) {
  TestHttpServer elsewhere([](const TestRequest&) { return TestReply{200, {}, "{\"ok\":true}"}; });
  // The two servers differ in port, which is enough to make them different origins.
  TestHttpServer worker([&](const TestRequest&) {
    return TestReply{307, {{"Location", elsewhere.url("/v1/status")}}, ""};
  });
  TestClient client(worker.url(""), {{"CF-Access-Client-Id", "id"}, {"CF-Access-Client-Secret", "secret"}});
  Json value = client_request(client.context, "GET", "/v1/status");
  EXPECT_EQ(value, (Json{{"error", worker.url("/v1/status") + " redirected to another site (" +
                                       url_origin(elsewhere.url("")) + "); the key is not sent there"},
                         {"http_status", 0}}));
  EXPECT_TRUE(client.pauses.empty());
  // The redirect is followed once, but without the two CF headers, and the answer from the other
  // server is not used: the result above is an error although that server replied with 200.
  ASSERT_EQ(elsewhere.requests().size(), 1u);
  EXPECT_FALSE(elsewhere.requests()[0].headers.contains("cf-access-client-secret"));
  EXPECT_FALSE(elsewhere.requests()[0].headers.contains("cf-access-client-id"));
}

// Serves `archive` from /v1/download/<id> with single byte ranges, as the worker does.
TestReply range_reply(const std::string& archive, const TestRequest& request) {
  auto range = request.headers.find("range");
  if (range == request.headers.end()) return TestReply{200, {}, archive};
  unsigned long long first = 0, last = 0;
  // Both ends of the range must be given. A start at or beyond the end gets 416, so for 100 bytes
  // the last valid start is 99.
  if (std::sscanf(range->second.c_str(), "bytes=%llu-%llu", &first, &last) != 2 || first >= archive.size()) {
    return TestReply{416, {{"Content-Type", "application/json"}}, "{\"error\":\"bad range\"}"};
  }
  // The end is inclusive and may lie beyond the archive: for 100 bytes, "bytes=96-127" is cut to
  // 96-99 and returns 99 - 96 + 1 = 4 bytes.
  last = std::min<unsigned long long>(last, archive.size() - 1);
  return TestReply{206,
                   {{"Content-Range", "bytes " + std::to_string(first) + "-" + std::to_string(last) + "/" +
                                          std::to_string(archive.size())}},
                   archive.substr(first, last - first + 1)};
}

class ClientDownloadTest : public ::testing::Test {
 protected:
  const std::string id = "0123456789abcdef";
  // The letters repeat every 26 bytes, which does not divide the 32-byte pieces, so pieces swapped
  // or written at the wrong place change the content.
  const std::string archive = [] {
    std::string bytes;
    for (int i = 0; i < 100; ++i) bytes.push_back(static_cast<char>('a' + i % 26));
    return bytes;
  }();
  TempDir dir;
  // Uses dir, so it has to be declared after it.
  fs::path output = dir.path() / "out.zip";
};

TEST_F(ClientDownloadTest, FetchesPiecesAndResumesFromTheFile) {
  TestHttpServer server([&](const TestRequest& request) { return range_reply(archive, request); });
  TestClient client(server.url(""));
  // Small pieces split the 100 bytes into four requests. The client asks for full pieces, so the
  // fourth range runs past the end, and it stops there without a fifth request.
  client.context.download_piece = 32;
  ASSERT_TRUE(client_download(client.context, id, output).ok());
  EXPECT_EQ(read_file(output).value_or(""), archive);
  std::vector<std::string> ranges;
  for (const auto& request : server.requests()) ranges.push_back(request.headers.at("range"));
  EXPECT_EQ(ranges, (std::vector<std::string>{"bytes=0-31", "bytes=32-63", "bytes=64-95", "bytes=96-127"}));
  EXPECT_EQ(server.requests()[0].target, "/v1/download/" + id);
  EXPECT_EQ(client.out.str(), "saved " + output.string() + " 100 bytes\n");

  // Simulates a download broken off after 50 bytes. The next run starts at the file's size and
  // asks for 32 bytes, so the range ends at 50 + 32 - 1 = 81.
  std::ofstream(output, std::ios::trunc) << archive.substr(0, 50);
  ASSERT_TRUE(client_download(client.context, id, output).ok());
  EXPECT_EQ(read_file(output).value_or(""), archive);
  EXPECT_EQ(server.requests()[4].headers.at("range"), "bytes=50-81");
}

TEST_F(ClientDownloadTest, CompleteFileCountsAsDone) {
  TestHttpServer server([&](const TestRequest& request) { return range_reply(archive, request); });
  TestClient client(server.url(""));
  std::ofstream(output) << archive;
  // A file that already holds everything gives the same success line as a fresh download.
  ASSERT_TRUE(client_download(client.context, id, output).ok());
  EXPECT_EQ(read_file(output).value_or(""), archive);
  EXPECT_EQ(client.out.str(), "saved " + output.string() + " 100 bytes\n");

  // A file longer than the archive cannot be a partial download of it. The command fails with the
  // server's 416 and leaves all 105 bytes in place.
  std::ofstream(output, std::ios::trunc) << archive << "extra";
  Status longer = client_download(client.context, id, output);
  EXPECT_EQ(longer.error(), server.url("/v1/download/" + id) + ": status code 416");
  EXPECT_EQ(read_file(output).value_or("").size(), 105u);
}

TEST_F(ClientDownloadTest, WholeAnswerRewritesAndRefusalFails) {
  TestHttpServer server([&](const TestRequest& request) {
    if (request.target.ends_with("0000000000000000"))
      return TestReply{409, {}, "{\"error\":\"job is rendering\"}"};
    // Ignores the range and sends everything with status 200. The client must then replace the old
    // content; appending would leave "stale partial" in front.
    return TestReply{200, {}, archive};
  });
  TestClient client(server.url(""));
  std::ofstream(output) << "stale partial";
  ASSERT_TRUE(client_download(client.context, id, output).ok());
  EXPECT_EQ(read_file(output).value_or(""), archive);
  // A refused download ends at once, and the error names the address and the status, not the
  // worker's message.
  EXPECT_EQ(client_download(client.context, "0000000000000000", output).error(),
            server.url("/v1/download/0000000000000000") + ": status code 409");
  EXPECT_TRUE(client.pauses.empty());
}

}  // namespace

namespace {

// The upload side of a worker, as far as the client sees it.
struct FakeUploads {
  // Requests are handled outside the test's own thread. The tests set these fields before a
  // command and read them after it has returned.
  std::mutex lock;  // guards everything below
  std::string id = "00000000000000e5";
  Json submission;
  uint64_t chunk_bytes = 4;
  // Has to equal bytes.size(), so a test that starts with a partial upload sets both.
  uint64_t received = 0;
  std::string bytes;
  std::vector<uint64_t> offsets;
  std::optional<TestReply> next_chunk_reply;  // answered once in place of storing the chunk
  std::optional<TestReply> complete_reply;    // answered in place of the completion

  TestReply handle(const TestRequest& request) {
    std::lock_guard guard(lock);
    auto json = [](unsigned status, const Json& value) { return TestReply{status, {}, value.dump()}; };
    if (request.method == "POST" && request.target == "/v1/submit") {
      // Stays null unless a new job is submitted, which the resume test uses to prove that none
      // was.
      submission = Json::parse(request.body);
      return json(201,
                  {{"job_id", id}, {"chunk_bytes", chunk_bytes}, {"received", 0}, {"state", "uploading"}});
    }
    // A resumed upload gets no submit answer, so the piece size is offered here as well.
    if (request.target == "/v1/status") return json(200, {{"limits", {{"chunk_bytes", chunk_bytes}}}});
    if (request.target == "/v1/status/" + id)
      return json(200, {{"received", received}, {"state", "uploading"}});
    if (request.method == "PUT") {
      // Skips the 7 characters of "offset=" to reach the number.
      uint64_t offset = std::stoull(request.target.substr(request.target.find("offset=") + 7));
      // Recorded before any reply is chosen, so refused pieces are in the list too.
      offsets.push_back(offset);
      // The piece is dropped and received stays as it was, so the client's next offset shows how
      // it took the reply.
      if (next_chunk_reply) {
        TestReply reply = *next_chunk_reply;
        next_chunk_reply.reset();
        return reply;
      }
      // A piece is stored just where the last one ended; for another offset the answer tells the
      // client where to go on.
      if (offset != received) return json(409, {{"error", "offset mismatch"}, {"expected_offset", received}});
      bytes.resize(offset);
      bytes += request.body;
      received = bytes.size();
      return json(200, {{"received", received}, {"size", json_i64(submission, "size")}});
    }
    if (request.target == "/v1/submit/" + id + "/complete" && complete_reply) return *complete_reply;
    if (request.target == "/v1/submit/" + id + "/complete")
      return json(200, {{"job_id", id}, {"state", "validating"}});
    return json(404, {{"error", "not found"}});
  }
};

class ClientSubmitTest : public ::testing::Test {
 protected:
  // Runs after the members below are initialised, so the directory, the path and the content
  // already exist.
  ClientSubmitTest() { std::ofstream(file) << content; }
  // The capital X in the default checks that either case is accepted between width and height.
  Status submit(const std::string& resolution = "64X48", std::optional<std::string> job = std::nullopt) {
    return client_submit(client.context, file, "1-2", resolution, 16, job);
  }
  TempDir dir;
  fs::path file = dir.path() / "my scene.blend";
  const std::string content = "BLENDER-10";
  FakeUploads worker;
  // Its handler uses worker, which is declared earlier and therefore still exists while the server
  // shuts down.
  TestHttpServer server{[this](const TestRequest& request) { return worker.handle(request); }};
  TestClient client{server.url("")};
};

TEST_F(ClientSubmitTest, UploadsInTheWorkersPiecesAndCompletes) {
  ASSERT_TRUE(submit().ok());
  EXPECT_EQ(worker.submission, (Json{{"filename", "my scene.blend"},
                                     {"size", 10},
                                     {"sha256", sha256_hex(content)},
                                     {"frame_start", 1},
                                     {"frame_end", 2},
                                     {"resolution_x", 64},
                                     {"resolution_y", 48},
                                     {"samples", 16}}));
  EXPECT_EQ(worker.bytes, content);
  // Ten bytes in pieces of 4 start at 0, 4 and 8, the last one holding 2 bytes. The progress after
  // them is 40, 80 and 100 percent.
  EXPECT_EQ(worker.offsets, (std::vector<uint64_t>{0, 4, 8}));
  EXPECT_EQ(client.out.str(),
            "job 00000000000000e5\n\r40%\r80%\r100%\n{\"job_id\":\"00000000000000e5\",\"state\":"
            "\"validating\"}\n");
  // Request 0 is the submit, so 1 is the first piece.
  EXPECT_EQ(server.requests()[1].headers.at("content-type"), "application/octet-stream");
}

TEST_F(ClientSubmitTest, ResumeStartsAtTheWorkersCountWithItsPieceSize) {
  // Four of the ten bytes are already there. With pieces of 3 the upload goes on at 4 and 7, and
  // its first progress is 7 of 10, or 70%.
  worker.bytes = content.substr(0, 4);
  worker.received = 4;
  worker.chunk_bytes = 3;
  ASSERT_TRUE(submit("64x48", worker.id).ok());
  EXPECT_EQ(worker.offsets, (std::vector<uint64_t>{4, 7}));
  EXPECT_EQ(worker.bytes, content);
  EXPECT_TRUE(worker.submission.is_null());
  // The job line takes 21 characters and "\r70%" four more, so 29 ends just before the final
  // percent sign.
  EXPECT_EQ(client.out.str().substr(0, 29), "job 00000000000000e5\n\r70%\r100");
}

TEST_F(ClientSubmitTest, ExpectedOffsetMovesTheUploadSilently) {
  // The whole file fits in one piece, so the second offset can only come from the repeat after the
  // 409.
  worker.chunk_bytes = 10;
  worker.next_chunk_reply =
      TestReply{409, {}, Json{{"error", "offset mismatch"}, {"expected_offset", 0}}.dump()};
  ASSERT_TRUE(submit().ok());
  EXPECT_EQ(worker.offsets, (std::vector<uint64_t>{0, 0}));
  // The refused try leaves no trace in the output: the progress goes straight to 100%.
  EXPECT_EQ(client.out.str().substr(0, 27), "job 00000000000000e5\n\r100%\n");
}

TEST_F(ClientSubmitTest, RefusedCompletionFailsAfterPrintingTheAnswer) {
  // All pieces are stored by then, so the progress reaches 100% before the command fails. The full
  // answer is printed, while the returned error is its message alone.
  worker.complete_reply = TestReply{500, {}, "{\"error\":\"cannot save the job\"}"};
  EXPECT_EQ(submit().error(), "cannot save the job");
  EXPECT_EQ(
      client.out.str(),
      "job 00000000000000e5\n\r40%\r80%\r100%\n{\"error\":\"cannot save the job\",\"http_status\":500}\n");
}

TEST_F(ClientSubmitTest, Refusals) {
  // A refusal without an expected offset ends the upload. The error gives the position reached and
  // the job id needed to resume.
  worker.next_chunk_reply = TestReply{400, {}, "{\"error\":\"chunk must be 1..4 bytes\"}"};
  EXPECT_EQ(
      submit().error(),
      "upload stopped at 0: {\"error\":\"chunk must be 1..4 bytes\",\"http_status\":400}  (resume with --job "
      "00000000000000e5)");
  EXPECT_EQ(client_submit(client.context, file, "1_2", "64x48", 16, std::nullopt).error(), "bad value 1_2");
  EXPECT_EQ(submit("64*48").error(), "bad value 64*48");
  // The resolution is lowercased before it is parsed, so the message shows "64x" for "64X". It
  // fails because the height is missing.
  EXPECT_EQ(submit("64X").error(), "bad value 64x");
  fs::path missing = dir.path() / "missing.blend";
  EXPECT_EQ(client_submit(client.context, missing, "1-1", "1x1", 1, std::nullopt).error(),
            missing.string() + ": No such file or directory");

  // A refused submit has no job to resume, so the error is the plain answer. The single request
  // shows that submitting is not retried on 503.
  TestHttpServer off([](const TestRequest&) {
    return TestReply{503, {}, "{\"error\":\"worker is switched off\"}"};
  });
  TestClient to_off(off.url(""));
  EXPECT_EQ(client_submit(to_off.context, file, "1-1", "1x1", 1, std::nullopt).error(),
            "{\"error\":\"worker is switched off\",\"http_status\":503}");
  EXPECT_EQ(off.requests().size(), 1u);
}

TEST(ClientWaitTest, PrintsChangesThenDownloads) {
  std::mutex lock;
  std::vector<std::string> states = {"queued", "queued", "rendering", "done"};
  size_t poll = 0;
  TestHttpServer server([&](const TestRequest& request) {
    std::lock_guard guard(lock);
    if (request.target.starts_with("/v1/download/")) return TestReply{200, {}, "zip"};
    // Each poll moves one state on and stays at the last one, so further polls could not run past
    // the list.
    std::string state = states[std::min(poll++, states.size() - 1)];
    return TestReply{
        200,
        {},
        Json{{"state", state}, {"frames_done", state == "done" ? 2 : 0}, {"frames_total", 2}}.dump()};
  });
  TestClient client(server.url(""));
  TempDir dir;
  ASSERT_TRUE(client_wait(client.context, "0123456789abcdef", dir.path() / "o.zip").ok());
  EXPECT_EQ(client.out.str(),
            "queued 0/2\nrendering 0/2\ndone 2/2\nsaved " + (dir.path() / "o.zip").string() + " 3 bytes\n");
  // Four polls with 15 s between them make three pauses. The second "queued" prints nothing
  // because the line did not change.
  EXPECT_EQ(client.pauses, (std::vector<int>{15, 15, 15}));

  states = {"rejected"};
  poll = 0;
  // Rejection ends the wait with the whole status as the error, and nothing is downloaded.
  EXPECT_EQ(client_wait(client.context, "0123456789abcdef", dir.path() / "o.zip").error(),
            "{\"frames_done\":0,\"frames_total\":2,\"state\":\"rejected\"}");
}

}  // namespace

namespace {

TEST_F(ClientSubmitTest, LostAnswerIsRepairedByTheOffsetAnswer) {
  // Connections: 0 submit, 1 first piece, 2 second piece (answer lost), 3 its repeat.
  CuttingProxy proxy(server.port(), [](size_t connection) { return connection == 2; });
  TestClient through_proxy(proxy.url());
  ASSERT_TRUE(client_submit(through_proxy.context, file, "1-2", "64x48", 16, std::nullopt).ok());
  // The repeat at offset 4 comes when the worker already holds 8 bytes, so it gets a 409 that
  // expects 8, and the client goes on from there without storing the piece twice.
  EXPECT_EQ(worker.offsets, (std::vector<uint64_t>{0, 4, 4, 8}));
  EXPECT_EQ(worker.bytes, content);
  // The lost answer costs one ordinary retry pause; the 409 after it adds none.
  EXPECT_EQ(through_proxy.pauses, (std::vector<int>{3}));
  // No 80% appears, because that progress belongs to the answer that was lost.
  EXPECT_EQ(through_proxy.out.str().substr(0, 31), "job 00000000000000e5\n\r40%\r100%\n");
}

}  // namespace
