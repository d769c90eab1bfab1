/*
 * Tests the HTTP server over real loopback connections, with a client that sends raw bytes so that
 * malformed, slow and half-finished requests can be made. The fixture opens a listener on a free
 * port and runs serve_requests on its own thread, while connections are handled on further
 * threads. A request passes the connection check, the head check, the reading of its body and then
 * the handler; the fixture records what the last two stages with a callback receive. Tests compare
 * the raw answer, these records and the server log to tell at which stage a request stopped. The
 * records are shared between threads and guarded by seen_lock_.
 */
#include "runtime/http_server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <thread>

#include "runtime/app.h"
#include "support/raw_http_client.h"
#include "support/temp_dir.h"

namespace {
using namespace std::chrono_literals;

// Linux lists one entry per thread of the process here, so this includes threads that were
// detached and cannot be joined.
size_t thread_count() {
  size_t count = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/task")) ++count;
  return count;
}

// Chunk sizes are written as hexadecimal digits without a prefix: 65536 becomes "10000". Sixteen
// digits and the end mark fit well within the buffer.
std::string hex(uint64_t value) {
  char text[32];
  std::snprintf(text, sizeof text, "%llx", static_cast<unsigned long long>(value));
  return text;
}

// A running server on 127.0.0.1 with a published worker state whose log
// the test can read. The handler records every request it is given.
class HttpServerTest : public ::testing::Test {
 protected:
  // The count is taken before any server thread exists, so TearDown knows what to wait for. The
  // logs folder is created because the tests read the log from it.
  void SetUp() override {
    threads_before_ = thread_count();
    fs::create_directories(dir_.path() / "data" / "logs");
    install_app_state_for_tests(
        make_app_state(Json{{"root", dir_.path().string()}, {"limits", Json::object()}}, dir_.path()));
  }

  // Connection threads end once their clients (gone with the test body)
  // are; waiting for them keeps them from outliving the process's statics.
  void TearDown() override {
    // server_ is empty when a test never started a server or has shut it down itself; joining a
    // second time would throw.
    if (server_) {
      server_->close();
      serve_thread_.join();
    }
    // The wait is bounded: after 5 seconds the teardown goes on even if threads remain.
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (thread_count() > threads_before_ && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(10ms);
    }
  }

  // Wraps the given callbacks so that requests are recorded first, then runs the accept loop in
  // the background. Must be called once at most per test, since serve_thread_ is assigned a
  // running thread.
  void start(std::function<HttpResponse(const HttpRequest&)> answer, const HttpTimeouts& timeouts = {},
             HttpHeadCheck head_check = nullptr, const HttpListenerLimits& limits = {},
             HttpConnectionCheck connection_check = nullptr) {
    // Port 0 asks the system for a free one; port() gives the number it chose.
    auto opened = HttpServer::open("127.0.0.1", 0, timeouts, limits);
    ASSERT_TRUE(opened.ok()) << opened.error();
    server_ = std::move(opened.value());
    HttpHandler handler = [this, answer](HttpRequest request) {
      {
        // The lock covers just the recording. Holding it during answer() would make connections
        // wait for each other, and seen() for a slow handler.
        std::lock_guard guard(seen_lock_);
        seen_.push_back(request);
      }
      return answer(request);
    };
    // Stays empty when the test gives no head check, so the server then runs without one and
    // heads_ remains empty.
    HttpHeadCheck checked;
    if (head_check) {
      checked = [this, head_check](HttpRequest& request) {
        {
          std::lock_guard guard(seen_lock_);
          // Recorded before the check runs, so the copy shows the head as the server passed it,
          // without the admission the check may add.
          heads_.push_back(request);
        }
        return head_check(request);
      };
    }
    // The callbacks are copied into the thread, but the server is used through server_, so that
    // must stay alive until the thread is joined.
    serve_thread_ = std::thread([this, handler, checked, connection_check] {
      serve_requests(*server_, handler, checked, connection_check);
    });
  }

  void start_default() {
    // Echoing the size and path lets a test see from the answer alone what the server understood.
    start([](const HttpRequest& request) {
      return json_response(200, Json{{"size", request.body.size()}, {"path", request.path}});
    });
  }

  uint16_t port() const { return server_->port(); }

  // Returns a copy made under the lock, because connection threads may still be adding requests
  // while the test looks at them.
  std::vector<HttpRequest> seen() {
    std::lock_guard guard(seen_lock_);
    return seen_;
  }
  std::vector<HttpRequest> heads() {
    std::lock_guard guard(seen_lock_);
    return heads_;
  }

  // A log that was never written reads as empty; several tests use that to show that a refusal
  // left no line.
  std::string server_log() {
    std::ifstream file(dir_.path() / "data" / "logs" / "server.log");
    return std::string(std::istreambuf_iterator<char>(file), {});
  }

  TempDir dir_;
  size_t threads_before_ = 0;
  std::unique_ptr<HttpServer> server_;
  std::thread serve_thread_;
  std::mutex seen_lock_;
  std::vector<HttpRequest> seen_;
  std::vector<HttpRequest> heads_;  // what the head check was given
};

TEST_F(HttpServerTest, MapsTheWireRequestToHttpRequest) {
  start_default();
  RawHttpClient client(port());
  // The target as sent, and the path and query the handler should see. The split is at the first
  // question mark, %20 stays undecoded, double slashes stay, and a bare trailing question mark
  // gives an empty query.
  struct Case {
    std::string request_line_target;
    std::string path;
    std::string query;
  };
  const Case cases[] = {
      {"/v1/status?x=1?y=2", "/v1/status", "x=1?y=2"},
      {"/a%20b", "/a%20b", ""},
      {"//v1//jobs/?", "//v1//jobs/", ""},
  };
  for (const Case& c : cases) {
    // The method is sent in lower case and arrives as GET. X-Test comes twice in different
    // spellings: the later value wins, with the spaces around it removed. One connection serves
    // the three requests, so each body must be read to its exact end.
    ASSERT_TRUE(
        client.send("get " + c.request_line_target +
                    " HTTP/1.1\r\nHost: h\r\nX-Test: 1\r\nx-TEST:   2  \r\nContent-Length: 3\r\n\r\nabc"));
    auto response = client.read_response();
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, 200);
  }
  auto requests = seen();
  ASSERT_EQ(requests.size(), std::size(cases));
  for (size_t i = 0; i < requests.size(); ++i) {
    EXPECT_EQ(requests[i].method, "GET");
    EXPECT_EQ(requests[i].path, cases[i].path);
    EXPECT_EQ(requests[i].query, cases[i].query);
    EXPECT_EQ(requests[i].headers.at("x-test"), "2");
    EXPECT_EQ(requests[i].headers.at("host"), "h");
    EXPECT_EQ(requests[i].body, "abc");
    EXPECT_FALSE(requests[i].via_relay);
  }
}

TEST_F(HttpServerTest, RefusesDeclaredBodyOverLimitBeforeReadingIt) {
  start_default();
  RawHttpClient client(port());
  // Just the head is sent, with a length one byte over the limit. The server must decide from the
  // declared number alone, and it closes, since the client might still send the body.
  ASSERT_TRUE(client.send(http_request_text(
      "POST", "/v1/submit",
      "Expect: 100-continue\r\nContent-Length: " + std::to_string(max_request_body + 1) + "\r\n")));
  auto response = client.read_response();
  ASSERT_TRUE(response);
  EXPECT_EQ(response->status, 413);  // no 100 Continue came first
  EXPECT_EQ(response->body, R"({"error":"request too large"})");
  EXPECT_TRUE(client.closed_by_server());
  EXPECT_TRUE(seen().empty());
  // This refusal is made without the handler and leaves no log line.
  EXPECT_EQ(server_log(), "");
}

TEST_F(HttpServerTest, AcceptsBodyOfExactlyTheLimit) {
  start_default();
  RawHttpClient client(port());
  // The limit is inclusive: a body of max_request_body bytes passes, while the test above shows
  // that one more is refused.
  ASSERT_TRUE(client.send(http_request_text("PUT", "/chunk", "", std::string(max_request_body, 'b'))));
  auto response = client.read_response();
  ASSERT_TRUE(response);
  EXPECT_EQ(response->status, 200);
  ASSERT_EQ(seen().size(), 1u);
  EXPECT_EQ(seen()[0].body.size(), max_request_body);
}

TEST_F(HttpServerTest, DecodesChunkedBodiesUpToTheLimit) {
  start_default();
  std::string whole;
  std::string chunked;
  // Sixteen chunks of 64 KiB make 1 MiB, each with its own letter, so a chunk lost, repeated or
  // out of order changes the result.
  for (int i = 0; i < 16; ++i) {
    std::string piece(64 * 1024, static_cast<char>('a' + i));
    whole += piece;
    chunked += hex(piece.size()) + "\r\n" + piece + "\r\n";
  }
  RawHttpClient client(port());
  ASSERT_TRUE(client.send(http_request_text("POST", "/mcp", "Transfer-Encoding: chunked\r\n") + chunked +
                          "0\r\n\r\n"));
  auto response = client.read_response();
  ASSERT_TRUE(response);
  EXPECT_EQ(response->status, 200);
  ASSERT_EQ(seen().size(), 1u);
  // Compared inside EXPECT_TRUE so that a mismatch does not print two bodies of a megabyte each.
  EXPECT_TRUE(seen()[0].body == whole);

  // One byte more than the limit, in two chunks.
  RawHttpClient over(port());
  // Neither chunk exceeds the limit by itself; their sum does. With no declared length to judge
  // by, the excess is noticed while reading, so the answer is 400 "bad body" and not the 413 for a
  // declared length.
  ASSERT_TRUE(over.send(http_request_text("POST", "/mcp", "Transfer-Encoding: chunked\r\n") +
                        hex(max_request_body) + "\r\n" + std::string(max_request_body, 'c') +
                        "\r\n1\r\nc\r\n0\r\n\r\n"));
  response = over.read_response();
  ASSERT_TRUE(response);
  EXPECT_EQ(response->status, 400);
  EXPECT_EQ(response->body, R"({"error":"bad body"})");
  EXPECT_TRUE(over.closed_by_server());
  EXPECT_EQ(seen().size(), 1u);
  EXPECT_EQ(server_log(), "");
}

TEST_F(HttpServerTest, SendsContinueOnlyWhenTheBodyIsRead) {
  start_default();
  RawHttpClient client(port());
  ASSERT_TRUE(client.send(http_request_text("POST", "/a", "Expect: 100-continue\r\nContent-Length: 5\r\n")));
  auto interim = client.read_response();
  ASSERT_TRUE(interim);
  EXPECT_EQ(interim->status, 100);
  // The interim answer comes while the body is outstanding, so the handler must not have run yet.
  EXPECT_TRUE(seen().empty());
  ASSERT_TRUE(client.send("hello"));
  auto response = client.read_response();
  ASSERT_TRUE(response);
  EXPECT_EQ(response->status, 200);
  ASSERT_EQ(seen().size(), 1u);
  EXPECT_EQ(seen()[0].body, "hello");

  // Without a body there is nothing to read and so no interim answer.
  ASSERT_TRUE(client.send(http_request_text("POST", "/b", "Expect: 100-continue\r\nContent-Length: 0\r\n")));
  response = client.read_response();
  ASSERT_TRUE(response);
  // The first thing read after the second request is the final 200; an interim answer would have
  // shown up here as 100.
  EXPECT_EQ(response->status, 200);
}

HttpResponse answer_with_body_size(const HttpRequest& request) {
  return json_response(200, Json{{"size", request.body.size()}});
}

// The head check of the tests: a request without "X-Caller: ok" is refused;
// an admitted one carries the caller it found to the handler.
std::optional<HttpResponse> caller_check(HttpRequest& request) {
  // Lets a test see that an exception in the check becomes a 500 and does not end the server.
  if (request.path == "/throw") throw std::runtime_error("boom");
  if (header_value(request, "x-caller") != "ok") return error_response(403, "forbidden");
  // Whatever the check stores here reaches the handler in the same request, so the handler need
  // not work out the caller again.
  request.admission = std::string("caller ok");
  return std::nullopt;
}

TEST_F(HttpServerTest, HeadCheckRefusesBeforeTheBodyAndCloses) {
  start(answer_with_body_size, {}, caller_check);
  // Target and extra headers of a request whose head alone is sent, with the answer expected at
  // once. The cases cover a declared body, a chunked one and one that waits for 100 Continue.
  struct Case {
    std::string target, headers;
    int status;
    std::string body;
  };
  const std::string large = "Content-Length: " + std::to_string(max_request_body) + "\r\n";
  const Case cases[] = {
      {"/a?q=1", "Expect: 100-continue\r\n" + large, 403, R"({"error":"forbidden"})"},
      {"/b", large, 403, R"({"error":"forbidden"})"},
      {"/c", "Transfer-Encoding: chunked\r\n", 403, R"({"error":"forbidden"})"},
      {"/throw", "X-Caller: ok\r\n" + large, 500, R"({"error":"internal error"})"},
  };
  for (const Case& c : cases) {
    RawHttpClient client(port());
    // Only the head is sent: the answer must not wait for the body.
    ASSERT_TRUE(client.send(http_request_text("POST", c.target, c.headers)));
    auto response = client.read_response(false, 5s);
    ASSERT_TRUE(response) << c.target;
    EXPECT_EQ(response->status, c.status) << c.target;  // no 100 Continue came first
    EXPECT_EQ(response->body, c.body) << c.target;
    // The unread body makes the connection unusable for another request, so the server has to
    // close it.
    EXPECT_TRUE(client.closed_by_server()) << c.target;
  }
  EXPECT_TRUE(seen().empty());
  const std::string log = server_log();
  // Refusals by the head check are logged, with the query left out: "/a?q=1" appears as "POST /a".
  for (const char* line : {" http \"POST /a\" 403\n", " http \"POST /b\" 403\n", " http \"POST /c\" 403\n",
                           " http \"POST /throw\" 500\n"}) {
    EXPECT_NE(log.find(line), std::string::npos) << line << log;
  }

  // An admitted request gets its 100 Continue and its body as before; the
  // check saw the head without it.
  RawHttpClient admitted(port());
  ASSERT_TRUE(admitted.send(
      http_request_text("PUT", "/d?x=2", "X-Caller: ok\r\nExpect: 100-continue\r\nContent-Length: 5\r\n")));
  auto interim = admitted.read_response();
  ASSERT_TRUE(interim);
  EXPECT_EQ(interim->status, 100);
  ASSERT_TRUE(admitted.send("hello"));
  auto answer = admitted.read_response();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->body, R"({"size":5})");
  ASSERT_EQ(seen().size(), 1u);
  EXPECT_EQ(seen()[0].body, "hello");
  // The text set in caller_check arrives unchanged, which shows that check and handler work on the
  // same request.
  EXPECT_EQ(std::any_cast<std::string>(seen()[0].admission), "caller ok");
  auto checked = heads();
  ASSERT_FALSE(checked.empty());
  EXPECT_EQ(checked.back().method, "PUT");
  EXPECT_EQ(checked.back().path, "/d");
  EXPECT_EQ(checked.back().query, "x=2");
  EXPECT_EQ(checked.back().headers.at("x-caller"), "ok");
  // The check runs before the body is read, so its copy has none even though the handler later
  // receives "hello".
  EXPECT_EQ(checked.back().body, "");
  // The connection stays open for the next request.
  ASSERT_TRUE(admitted.send(http_request_text("GET", "/e", "X-Caller: ok\r\n")));
  ASSERT_TRUE(admitted.read_response());
  EXPECT_EQ(seen().size(), 2u);
}

// Bytes of address space the process has mapped.
uint64_t mapped_bytes() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    // The line gives a number in kB. substr(7) skips the label "VmSize:", and stoull passes over
    // the blanks and stops before the unit. Without such a line the result is 0.
    if (line.starts_with("VmSize:")) return std::stoull(line.substr(7)) * 1024;
  }
  return 0;
}

TEST_F(HttpServerTest, BodyMemoryGrowsOnlyAsItsBytesArrive) {
  // Admits everything. It is installed so that heads() records requests whose bodies are still
  // incomplete, which the handler's record cannot show.
  start(answer_with_body_size, {}, [](const HttpRequest&) { return std::optional<HttpResponse>(); });
  const uint64_t before = mapped_bytes();
  // Connections that declare the largest body and send one byte of it.
  constexpr size_t connections = 16;
  // The clients must outlive the measurement; destroying one would close its connection and
  // release what the server holds for it.
  std::vector<std::unique_ptr<RawHttpClient>> clients;
  for (size_t i = 0; i < connections; ++i) {
    clients.push_back(std::make_unique<RawHttpClient>(port()));
    ASSERT_TRUE(clients.back()->send(
        http_request_text("PUT", "/big", "Content-Length: " + std::to_string(max_request_body) + "\r\n") +
        "x"));
  }
  // Every head has been read, and with it the body's declared length.
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (heads().size() < connections && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(10ms);
  // Measuring earlier could miss connections whose length the server had not seen, and the test
  // would pass without proving anything.
  ASSERT_EQ(heads().size(), connections);
  const uint64_t during = mapped_bytes();
  // Reserving the declared lengths would map 16 x 33 MiB; the threads'
  // stacks and allocator caches stay far below that.
  EXPECT_LT(during - std::min(during, before), uint64_t{256} << 20);

  // The bodies still complete.
  ASSERT_TRUE(clients[0]->send(std::string(max_request_body - 1, 'y')));
  // One byte went out with the head, so max_request_body - 1 more complete the body. The answer
  // repeats the full size.
  auto response = clients[0]->read_response(false, 60s);
  ASSERT_TRUE(response);
  EXPECT_EQ(response->body, R"({"size":)" + std::to_string(max_request_body) + "}");
}

TEST_F(HttpServerTest, FramesAnswersWithLengthDateAndServer) {
  const std::string big(3 * 1024 * 1024, 'z');
  // Each path produces another kind of answer: a large body, a 204 that wrongly carries text, one
  // with its own Date and Server, and a small JSON object for the rest.
  start([&](const HttpRequest& request) {
    if (request.path == "/big") return respond_with_type(200, "text/plain", big);
    if (request.path == "/empty") return HttpResponse{204, {{"X-Kind", "empty"}}, std::string("dropped")};
    if (request.path == "/dated")
      return HttpResponse{200, {{"date", "yesterday"}, {"Server", "mine"}}, std::string()};
    return json_response(200, Json{{"ok", true}});
  });
  RawHttpClient client(port());
  // One connection carries every exchange, so any stray body byte would break the next answer.
  ASSERT_TRUE(client.send(http_request_text("GET", "/small")));
  auto small = client.read_response();
  ASSERT_TRUE(small);
  EXPECT_EQ(small->body, R"({"ok":true})");
  // The text {"ok":true} is 11 bytes long. The HEAD answer below must announce the same 11 without
  // sending them.
  EXPECT_EQ(small->header("Content-Length"), "11");
  EXPECT_TRUE(small->has_header("Date"));
  EXPECT_EQ(small->header("Server"), "velmor");

  ASSERT_TRUE(client.send(http_request_text("HEAD", "/small")));
  // The client has to be told that this answers a HEAD request; otherwise it would wait for the 11
  // announced bytes.
  auto head = client.read_response(/*head_request=*/true);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head->header("Content-Length"), "11");

  ASSERT_TRUE(client.send(http_request_text("GET", "/big")));
  auto large = client.read_response();
  ASSERT_TRUE(large);
  EXPECT_EQ(large->header("Content-Length"), std::to_string(big.size()));
  // Even 3 MiB go out with a plain length instead of in chunks.
  EXPECT_FALSE(large->has_header("Transfer-Encoding"));
  EXPECT_TRUE(large->body == big);

  ASSERT_TRUE(client.send(http_request_text("GET", "/empty")));
  auto empty = client.read_response();
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->status, 204);
  EXPECT_EQ(empty->header("X-Kind"), "empty");

  ASSERT_TRUE(client.send(http_request_text("GET", "/dated")));
  auto dated = client.read_response();
  ASSERT_TRUE(dated);
  // Headers set by the handler replace the server's defaults for the same names, and "date" in
  // lower case counts as Date.
  EXPECT_EQ(dated->header("Date"), "yesterday");
  EXPECT_EQ(dated->header("Server"), "mine");

  ASSERT_TRUE(client.send(http_request_text("GET", "/last", "Connection: close\r\n")));
  ASSERT_TRUE(client.read_response());
  EXPECT_TRUE(client.closed_by_server());
  // Six requests used this one connection: small twice (GET and HEAD), big, empty, dated and last.
  EXPECT_EQ(seen().size(), 6u);

  RawHttpClient old_client(port());
  // HTTP/1.0 connections end after one answer unless the client asks otherwise, and such a request
  // may come without a Host header.
  ASSERT_TRUE(old_client.send("GET /old HTTP/1.0\r\n\r\n"));
  ASSERT_TRUE(old_client.read_response());
  EXPECT_TRUE(old_client.closed_by_server());
}

TEST_F(HttpServerTest, GuardsTheHandlerAndLogsRefusedAnswers) {
  start([](const HttpRequest& request) -> HttpResponse {
    if (request.path == "/throw") throw std::runtime_error("boom");
    // Turns the path into the status, so "/404" answers 404. "/42" yields a number that is no
    // valid status, which the server has to replace with 500.
    return error_response(static_cast<uint16_t>(std::stoi(request.path.substr(1))), "refused");
  });
  RawHttpClient client(port());
  struct Case {
    std::string target;
    int status;
  };
  for (const Case& c :
       {Case{"/throw", 500}, Case{"/399", 399}, Case{"/404?key=secret", 404}, Case{"/42", 500}}) {
    ASSERT_TRUE(client.send(http_request_text("GET", c.target)));
    auto response = client.read_response();
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, c.status) << c.target;
  }
  // Sent on the same connection as before: an exception in the handler costs the client one
  // answer, not the connection.
  ASSERT_TRUE(client.send(http_request_text("GET", "/throw")));
  auto failed = client.read_response();
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->body, R"({"error":"internal error"})");
  EXPECT_EQ(failed->header("Content-Type"), "application/json");

  std::string log = server_log();
  std::vector<std::string> lines;
  // Splits the log at line feeds. Text after the last one would be left out, so a line counts once
  // it is complete.
  for (size_t start = 0, end; (end = log.find('\n', start)) != std::string::npos; start = end + 1) {
    lines.push_back(log.substr(start, end - start));
  }
  // Five requests were made and four lines are expected: 399 lies below the error range and is not
  // logged. The 404 line ends without its query, which keeps the key in it out of the log.
  ASSERT_EQ(lines.size(), 4u) << log;
  EXPECT_TRUE(lines[0].ends_with(" http \"GET /throw\" 500")) << lines[0];
  EXPECT_TRUE(lines[1].ends_with(" http \"GET /404\" 404")) << lines[1];
  EXPECT_TRUE(lines[2].ends_with(" http \"GET /42\" 500")) << lines[2];
}

TEST_F(HttpServerTest, DropsAnswerHeadersWithUnsafeBytes) {
  start([](const HttpRequest&) {
    HttpResponse response = respond_with_type(200, "text/plain", "body");
    // One header for each kind of byte that must not reach the wire: non-ASCII, line breaks, NUL,
    // DEL and tab in values, and non-ASCII in a name. The NUL value is built with an explicit
    // length, because a plain literal would end at it.
    response.headers.insert(response.headers.end(), {{"X-Accent", "caf\xc3\xa9"},
                                                     {"X-Split", "a\r\nInjected: 1"},
                                                     {"X-Nul", std::string("a\0b", 3)},
                                                     {"X-Del", "a\x7f"},
                                                     {"X-Tab", "a\tb"},
                                                     {"X-\xc3\xa9", "name"},
                                                     {"X-Good", "kept"}});
    return response;
  });
  RawHttpClient client(port());
  ASSERT_TRUE(client.send(http_request_text("GET", "/")));
  auto response = client.read_response();
  ASSERT_TRUE(response);
  EXPECT_EQ(response->status, 200);
  EXPECT_EQ(response->body, "body");
  EXPECT_EQ(response->header("X-Good"), "kept");
  EXPECT_EQ(response->header("Content-Type"), "text/plain");
  for (const auto& [name, value] : response->headers) {
    // Such a header is dropped whole, not cleaned, so no X- name but X-Good may be left. Finding
    // "Injected" would mean that the line break had started a header of its own.
    EXPECT_FALSE(name.starts_with("X-") && name != "X-Good") << name;
    EXPECT_NE(name, "Injected");
  }
}

TEST_F(HttpServerTest, StreamsFileRanges) {
  const fs::path file = dir_.path() / "frames.zip";
  // The letters repeat after 26 bytes, so a range that starts one byte off differs from the
  // expected part.
  std::string content;
  for (int i = 0; i < 300'000; ++i) content += static_cast<char>('A' + i % 26);
  { std::ofstream(file, std::ios::binary) << content; }
  // The request chooses the range through its query, and "/gone" names a file that does not exist.
  // The handler just describes the range; the server opens and reads the file afterwards.
  start([&](const HttpRequest& request) {
    uint64_t offset = std::stoull(query_param(request.query, "offset").value_or("0"));
    uint64_t length = std::stoull(query_param(request.query, "length").value_or("0"));
    fs::path path = request.path == "/gone" ? dir_.path() / "missing.zip" : file;
    return HttpResponse{206, {{"Content-Range", "bytes"}}, FileRange{path, offset, length}};
  });
  RawHttpClient client(port());
  struct Case {
    uint64_t offset, length;
  };
  // The whole file, a part from its middle, and its last single byte.
  for (Case c : {Case{0, content.size()}, Case{1000, 5000}, Case{content.size() - 1, 1}}) {
    ASSERT_TRUE(client.send(http_request_text(
        "GET", "/file?offset=" + std::to_string(c.offset) + "&length=" + std::to_string(c.length))));
    auto response = client.read_response();
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, 206);
    EXPECT_EQ(response->header("Content-Range"), "bytes");
    EXPECT_TRUE(response->body == content.substr(c.offset, c.length)) << c.offset;
  }

  ASSERT_TRUE(client.send(http_request_text("GET", "/gone?length=10")));
  auto gone = client.read_response();
  ASSERT_TRUE(gone);
  // The file is found missing before anything is sent, so the status can still change to 500, and
  // the handler's headers go with the old one. The connection remains usable, as the next request
  // shows.
  EXPECT_EQ(gone->status, 500);
  EXPECT_EQ(gone->body, "");
  EXPECT_FALSE(gone->has_header("Content-Range"));

  // The file is shorter than the announced length: the answer cannot be
  // completed, so the connection ends rather than leave the client waiting.
  ASSERT_TRUE(
      client.send(http_request_text("GET", "/file?offset=0&length=" + std::to_string(content.size() + 10))));
  auto shortened = client.read_response();
  ASSERT_TRUE(shortened);
  // The head with the larger length is already out when the file ends. The client receives the
  // 300,000 bytes there are, and the close tells it that the remaining 10 will not come.
  EXPECT_EQ(shortened->header("Content-Length"), std::to_string(content.size() + 10));
  EXPECT_EQ(shortened->body.size(), content.size());
  EXPECT_TRUE(client.closed_by_server());
}

TEST_F(HttpServerTest, AnswersMalformedRequestsItselfAndCloses) {
  start_default();
  // Requests the parser must refuse by itself: no request line, a header without a colon, an
  // unknown version, a length with letters, two different lengths, an oversized header, and two
  // Host headers, even when both say the same.
  const std::string cases[] = {
      "GARBAGE\r\n\r\n",
      "GET / HTTP/1.1\r\nNo colon here\r\n\r\n",
      "GET / HTTP/9\r\n\r\n",
      "GET / HTTP/1.1\r\nContent-Length: 12abc\r\n\r\n",
      "GET / HTTP/1.1\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\nhello",
      "GET / HTTP/1.1\r\nX-Long: " + std::string(70 * 1024, 'x') + "\r\n\r\n",
      "GET / HTTP/1.1\r\nHost: evil.example\r\nhost: 127.0.0.1:80\r\n\r\n",
      "GET / HTTP/1.1\r\nHost: 127.0.0.1:80\r\nHost: 127.0.0.1:80\r\n\r\n",
  };
  for (const std::string& text : cases) {
    // Each case needs its own connection, because the server closes it after the 400.
    RawHttpClient client(port());
    ASSERT_TRUE(client.send(text));
    auto response = client.read_response();
    ASSERT_TRUE(response) << text.substr(0, 40);
    EXPECT_EQ(response->status, 400) << text.substr(0, 40);
    EXPECT_TRUE(client.closed_by_server());
  }
  // Neither the handler nor the log hears of these requests.
  EXPECT_TRUE(seen().empty());
  EXPECT_EQ(server_log(), "");
}

TEST_F(HttpServerTest, DropsSilentSlowAndIdleClients) {
  // Short limits keep the test quick, and the waits below allow ten times as long for the server
  // to act.
  const HttpTimeouts quick{
      .header = 300ms, .body_progress = 300ms, .keep_alive_idle = 300ms, .write_progress = 300ms};
  start([](const HttpRequest&) { return json_response(200, Json::object()); }, quick);

  RawHttpClient silent(port());
  // A client that sends nothing falls under the header limit as well.
  EXPECT_TRUE(silent.closed_by_server(3s));

  // Every byte comes well within the pause limit, but the head as a whole is too slow.
  RawHttpClient trickling(port());
  bool closed = false;
  // The 48 bytes at about 50 ms each would take 2.4 s, far beyond the 300 ms for a head. The text
  // lacks the closing blank line, so the head would not be complete even at its end.
  for (char c : std::string("GET / HTTP/1.1\r\nHost: slow-client-header-bytes\r\n")) {
    // A failed send and a noticed close both mean that the server has ended the connection.
    if (!trickling.send(std::string(1, c)) || trickling.closed_by_server(50ms)) {
      closed = true;
      break;
    }
  }
  EXPECT_TRUE(closed);

  RawHttpClient stalled_body(port());
  ASSERT_TRUE(stalled_body.send(http_request_text("PUT", "/", "Content-Length: 10\r\n") + "abc"));
  auto refused = stalled_body.read_response(false, 3s);
  ASSERT_TRUE(refused);
  // The head was complete here, so the stalled body gets a 400 before the close.
  EXPECT_EQ(refused->status, 400);
  EXPECT_TRUE(stalled_body.closed_by_server(3s));

  RawHttpClient idle(port());
  ASSERT_TRUE(idle.send(http_request_text("GET", "/")));
  ASSERT_TRUE(idle.read_response());
  EXPECT_TRUE(idle.closed_by_server(3s));
  // Just the idle client's request reached the handler; the other three ended before theirs were
  // complete.
  EXPECT_EQ(seen().size(), 1u);
}

TEST_F(HttpServerTest, WholeBodyHasADeadlineThatGrowsWithItsLength) {
  // A body may take 1 s plus a second per 1,000 declared bytes, however
  // steadily its pieces come.
  const HttpTimeouts timeouts{.body_progress = 1s, .body_base = 1s, .body_min_bytes_per_second = 1000};
  start(answer_with_body_size, timeouts);

  // 10 bytes (1.01 s in all), one every 200 ms: the deadline ends it before
  // the last byte, which would complete it.
  RawHttpClient slow(port());
  ASSERT_TRUE(slow.send(http_request_text("PUT", "/slow", "Content-Length: 10\r\n")));
  std::string answer;
  // The tenth byte would leave about 1.8 s after the first, well past the 1.01 s deadline, while
  // the 200 ms pauses stay inside the 1 s allowed between bytes. The loop ends early once an
  // answer or a failed send shows that the server gave up.
  for (int sent = 0; sent < 10 && answer.empty(); ++sent) {
    if (!slow.send("s")) break;
    answer = slow.read_for(200ms);
  }
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 400 ")) << answer;
  EXPECT_NE(answer.find(R"({"error":"bad body"})"), std::string::npos) << answer;
  EXPECT_TRUE(slow.closed_by_server(3s));

  // 3,000 bytes (4 s in all) in pieces over about 2 s: longer than the small
  // body's deadline, within its own.
  RawHttpClient honest(port());
  ASSERT_TRUE(honest.send(http_request_text("PUT", "/honest", "Content-Length: 3000\r\n")));
  // Ten pieces of 300 bytes make up the 3,000. At 200 ms each they take about 2 s, against 1 s +
  // 3000 / 1000 s = 4 s allowed.
  for (int piece = 0; piece < 10; ++piece) {
    std::this_thread::sleep_for(200ms);
    ASSERT_TRUE(honest.send(std::string(300, 'h')));
  }
  auto response = honest.read_response();
  ASSERT_TRUE(response);
  EXPECT_EQ(response->status, 200);
  EXPECT_EQ(response->body, R"({"size":3000})");
  ASSERT_EQ(seen().size(), 1u);
  EXPECT_EQ(seen()[0].path, "/honest");
}

TEST_F(HttpServerTest, ConnectionsBeyondTheCapAreAnswered503AndClosed) {
  start([](const HttpRequest&) { return json_response(200, Json::object()); }, {}, nullptr,
        HttpListenerLimits{.max_connections = 2});
  // Both places are held by requests whose bodies are still on their way.
  auto first = std::make_unique<RawHttpClient>(port());
  // Held by pointer so that the first can be closed in the middle of the test. Connections busy
  // with a body are not closed to make room, unlike those waiting for a head.
  auto second = std::make_unique<RawHttpClient>(port());
  ASSERT_TRUE(first->send(http_request_text("PUT", "/served", "Content-Length: 2\r\n")));
  ASSERT_TRUE(second->send(http_request_text("PUT", "/second", "Content-Length: 2\r\n")));
  std::this_thread::sleep_for(200ms);  // until both heads are read
  // Two refusals while the listener stays full, so that the single log line checked at the end
  // means something.
  for (int attempt = 0; attempt < 2; ++attempt) {
    RawHttpClient third(port());
    // The newcomer sends nothing: the refusal depends on the count of connections, not on a
    // request.
    auto busy = third.read_response(false, 5s);
    ASSERT_TRUE(busy);
    EXPECT_EQ(busy->status, 503);
    EXPECT_EQ(busy->body, R"({"error":"too many connections"})");
    EXPECT_EQ(busy->header("Connection"), "close");
    EXPECT_TRUE(third.closed_by_server());
  }
  ASSERT_TRUE(first->send("ab"));
  auto served = first->read_response();
  ASSERT_TRUE(served);
  EXPECT_EQ(served->status, 200);

  // A place comes free once a connection ends.
  first.reset();
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  std::optional<RawResponse> later;
  // The server notices the closed connection with some delay, and until then a newcomer may get a
  // 503 or a failed send. Both lead to another attempt.
  while (std::chrono::steady_clock::now() < deadline) {
    RawHttpClient next(port());
    if (!next.send(http_request_text("GET", "/later"))) continue;
    later = next.read_response();
    if (later && later->status == 200) break;
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(later);
  EXPECT_EQ(later->status, 200);
  // One line for the time the listener was full.
  const std::string log = server_log();
  const std::string line = "http: 2 connections open; new ones are refused";
  ASSERT_NE(log.find(line), std::string::npos) << log;
  // The first and the last occurrence are the same, so the line was written once.
  EXPECT_EQ(log.find(line), log.rfind(line)) << log;
  // "/served" and "/later" reached the handler; "/second" never received its body, and the refused
  // connections had no request read.
  EXPECT_EQ(seen().size(), 2u);
}

TEST_F(HttpServerTest, TheLongestWaitingConnectionMakesRoomWhenFull) {
  // With limits of 30 s, none of the closes below can come from a timeout; they must come from
  // making room.
  const HttpTimeouts patient{.header = 30s, .keep_alive_idle = 30s};
  start([](const HttpRequest&) { return json_response(200, Json::object()); }, patient, nullptr,
        HttpListenerLimits{.max_connections = 3});
  // Waiting for a head: one that sent nothing, one halfway through its head
  // and one that had an answer and now waits for its next request.
  RawHttpClient silent(port());
  // The pauses give the three connections clearly different waiting times, so their order is
  // certain: silent, partial, kept_alive.
  std::this_thread::sleep_for(50ms);
  RawHttpClient partial(port());
  ASSERT_TRUE(partial.send("GET /partial HTTP/1.1\r\nHo"));
  std::this_thread::sleep_for(50ms);
  RawHttpClient kept_alive(port());
  ASSERT_TRUE(kept_alive.send(http_request_text("GET", "/first")));
  ASSERT_TRUE(kept_alive.read_response());
  // Each newcomer closes the one that has waited longest and is served; it
  // then waits for its next request, later than all the others.
  std::vector<std::unique_ptr<RawHttpClient>> newcomers;
  // Follows the expected order of closing. Three newcomers replace the three old connections, and
  // a newcomer closed in place of an old one would leave `oldest` open and fail the check.
  for (RawHttpClient* oldest : {&silent, &partial, &kept_alive}) {
    newcomers.push_back(std::make_unique<RawHttpClient>(port()));
    ASSERT_TRUE(newcomers.back()->send(http_request_text("GET", "/new")));
    auto response = newcomers.back()->read_response(false, 2s);
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, 200);
    EXPECT_TRUE(oldest->closed_by_server(2s));
  }
  // One request from kept_alive and three from the newcomers. Since room was made each time, the
  // log has no line about refused connections.
  EXPECT_EQ(seen().size(), 4u);
  EXPECT_EQ(server_log().find("connections open"), std::string::npos);
}

TEST_F(HttpServerTest, ConnectionsTheCheckRefusesAreClosedUnread) {
  // Read by the check on the server's side while the test changes it, hence atomic; the list of
  // address pairs needs its own lock for the same reason.
  std::atomic<bool> refuse{true};
  std::mutex ends_lock;
  std::vector<std::pair<TcpAddress, TcpAddress>> ends;
  start([](const HttpRequest&) { return json_response(200, Json::object()); }, {}, nullptr,
        HttpListenerLimits{.max_connections = 1},
        [&](const TcpAddress& peer, const TcpAddress& local) {
          std::lock_guard guard(ends_lock);
          ends.emplace_back(peer, local);
          return !refuse.load();
        });
  std::vector<std::unique_ptr<RawHttpClient>> refused;
  // Three in a row against a cap of one: if a refused connection kept its place, the admitted one
  // below would find none.
  for (int i = 0; i < 3; ++i) {
    refused.push_back(std::make_unique<RawHttpClient>(port()));
    // The result is ignored because the server may have closed the connection before the bytes are
    // sent.
    refused.back()->send(http_request_text("GET", "/refused"));
    // Closed without an answer; none holds the single place.
    EXPECT_FALSE(refused.back()->read_response(false, 2s));
    EXPECT_TRUE(refused.back()->closed_by_server(2s));
  }
  refuse = false;
  RawHttpClient admitted(port());
  ASSERT_TRUE(admitted.send(http_request_text("GET", "/admitted")));
  auto response = admitted.read_response();
  ASSERT_TRUE(response);
  EXPECT_EQ(response->status, 200);
  ASSERT_EQ(seen().size(), 1u);
  EXPECT_EQ(seen()[0].path, "/admitted");
  std::lock_guard guard(ends_lock);
  // The check ran once per connection: three refused and one admitted.
  ASSERT_EQ(ends.size(), 4u);
  EXPECT_EQ(ends.back().first.ip, "127.0.0.1");
  // The peer address is the client's end, and the local one is the listener's, so the ports must
  // match in that order.
  EXPECT_EQ(ends.back().first.port, admitted.local_port());
  EXPECT_EQ(ends.back().second.ip, "127.0.0.1");
  EXPECT_EQ(ends.back().second.port, port());
}

TEST_F(HttpServerTest, SurvivesABurstOfDroppedConnections) {
  start_default();
  // Taken once the server runs, so its own thread is part of the baseline.
  const size_t baseline = thread_count();
  // 8 x 250 = 2,000 connections, dropped in batches when `clients` goes out of scope. Every second
  // one leaves half a head behind, the others nothing.
  for (int batch = 0; batch < 8; ++batch) {
    std::vector<std::unique_ptr<RawHttpClient>> clients;
    for (int i = 0; i < 250; ++i) {
      clients.push_back(std::make_unique<RawHttpClient>(port()));
      if (i % 2 == 0) clients.back()->send("GET /half HTTP/1.1\r\nHo");
    }
  }
  // Threads of dropped connections end as they notice; until then the
  // connection cap may answer 503.
  std::optional<RawResponse> response;
  // A 503 or a failed attempt is tried again for up to 30 s; the server has to recover by itself.
  for (const auto until = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < until;) {
    RawHttpClient client(port());
    if (client.send(http_request_text("GET", "/after"))) response = client.read_response();
    if (response && response->status == 200) break;
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(response);
  EXPECT_EQ(response->status, 200);

  const auto deadline = std::chrono::steady_clock::now() + 30s;
  // Checks that dropped connections do not leave their threads behind; the margin of 2 allows for
  // a few still ending.
  while (thread_count() > baseline + 2 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(50ms);
  EXPECT_LE(thread_count(), baseline + 2);
}

TEST_F(HttpServerTest, RetriesAcceptWhenOutOfDescriptors) {
#ifdef __SANITIZE_ADDRESS__
  // The sanitizers' own type checks open descriptors and abort without them.
  GTEST_SKIP() << "needs a build without sanitizers";
#endif
  start_default();
  // While every descriptor is taken the server's accept fails at once (the
  // kernel takes the descriptor first). The client's socket exists before.
  RawHttpClient early;
  // Opens files until the process has no descriptor left. The server runs in the same process and
  // so shares the shortage.
  std::vector<FILE*> hogs;
  while (FILE* hog = std::fopen("/dev/null", "r")) hogs.push_back(hog);
  // The kernel completes the connection and queues it at the listener, so this succeeds although
  // the server cannot accept it yet.
  const bool connected = early.connect(port());
  // Leaves the server time to fail and try again while the shortage lasts.
  std::this_thread::sleep_for(300ms);
  for (auto hog = hogs.rbegin(); hog != hogs.rend(); ++hog) std::fclose(*hog);  // newest first: cheap
  // Asserted after the descriptors are free again, so that a failure does not leave the process
  // without any.
  ASSERT_TRUE(connected);
  RawHttpClient late(port());
  // The early client waited in the queue during the shortage and must still be served, as must one
  // that comes afterwards.
  for (RawHttpClient* client : {&early, &late}) {
    ASSERT_TRUE(client->send(http_request_text("GET", "/")));
    auto response = client->read_response();
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, 200);
  }
}

TEST_F(HttpServerTest, CloseEndsTheServeLoopAndTheListener) {
  start_default();
  const uint16_t used = port();
  // While the first listener is open, a second one on the same port must be refused with a
  // readable error instead of sharing it.
  auto again = HttpServer::open("127.0.0.1", used);
  ASSERT_FALSE(again.ok());
  EXPECT_NE(again.error().find("in use"), std::string::npos) << again.error();

  // The order matters: close() ends the loop, join() waits until the thread no longer uses the
  // server, and then it can be destroyed. The empty server_ also keeps TearDown from joining
  // again.
  server_->close();
  serve_thread_.join();
  server_.reset();
  // The client connects in its constructor, so the exception shows that nothing listens on the
  // port any more.
  EXPECT_THROW(RawHttpClient{used}, std::runtime_error);
}
}  // namespace
