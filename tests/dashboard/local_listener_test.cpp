// The local dashboard listener through the real socket: who may connect
// (the peer's user), the Host, method and Origin rules, which refusal wins
// when a request breaks several, and that connections which send nothing
// cannot keep the owner out.
#include <gtest/gtest.h>

#include "os/accounts.h"
#include "os/socket_owner.h"
#include "support/dashboard_world.h"
#include "support/files.h"
#include "support/temp_dir.h"
#include "support/test_process.h"

namespace {

std::string error_of(const RawResponse& response) { return json_str(parse_body(response), "error"); }

// One DashboardWorld serves the whole table, so its port is read once and built into the Host and
// Origin values. The headers go out raw through local_raw, which is what lets a case leave Host
// out altogether.
TEST(LocalListenerTest, HostAndOriginMatrix) {
  DashboardWorld world;
  std::string port = std::to_string(world.local_port());
  struct Case {
    std::string name;
    std::string method;
    std::string headers;
    int status;
    std::string error;  // empty: admitted
  };
  // Host has to be one of two lower-case names followed by the listener's own port; a missing
  // port, another port or capitals give 421. Origin is judged for POST alone: a GET with a foreign
  // one still gets 200. For POST the two local names may stand in for each other, but the scheme
  // must be http and the port must match, and a POST with no Origin is admitted.
  const Case cases[] = {
      {"127.0.0.1 with port", "GET", "Host: 127.0.0.1:" + port + "\r\n", 200, ""},
      {"localhost with port", "GET", "Host: localhost:" + port + "\r\n", 200, ""},
      {"no port", "GET", "Host: 127.0.0.1\r\n", 421, "bad host"},
      {"capital letters", "GET", "Host: LOCALHOST:" + port + "\r\n", 421, "bad host"},
      {"other port", "GET", "Host: 127.0.0.1:1\r\n", 421, "bad host"},
      {"rebinding name", "GET", "Host: evil.example:" + port + "\r\n", 421, "bad host"},
      {"no host", "GET", "", 421, "bad host"},
      {"PUT", "PUT", "Host: 127.0.0.1:" + port + "\r\n", 405, "method not allowed"},
      {"DELETE", "DELETE", "Host: 127.0.0.1:" + port + "\r\n", 405, "method not allowed"},
      {"GET with a foreign origin", "GET", "Host: 127.0.0.1:" + port + "\r\nOrigin: https://evil.example\r\n", 200, ""},
      {"POST origin localhost on 127.0.0.1", "POST",
       "Host: 127.0.0.1:" + port + "\r\nOrigin: http://localhost:" + port + "\r\n", 200, ""},
      {"POST without origin", "POST", "Host: 127.0.0.1:" + port + "\r\n", 200, ""},
      {"POST origin null", "POST", "Host: 127.0.0.1:" + port + "\r\nOrigin: null\r\n", 403, "bad origin"},
      {"POST https origin", "POST", "Host: 127.0.0.1:" + port + "\r\nOrigin: https://127.0.0.1:" + port + "\r\n",
       403, "bad origin"},
      {"POST other port", "POST", "Host: 127.0.0.1:" + port + "\r\nOrigin: http://127.0.0.1:1\r\n", 403,
       "bad origin"},
  };
  for (const auto& c : cases) {
    std::string headers = c.headers;
    // Only POST goes to the action route; the PUT and DELETE cases are sent to the page's own path
    // with an empty body.
    std::string target = c.method == "POST" ? "/api/action" : "/";
    std::string body = c.method == "POST" ? R"({"action":"pause"})" : "";
    // Each POST carries the right CSRF token and content type, so a 403 in this table can come
    // only from the Origin rule.
    if (c.method == "POST") headers += "X-Zuva-CSRF: " + app().local_csrf + "\r\nContent-Type: application/json\r\n";
    auto response = world.local_raw(c.method, target, headers, body);
    EXPECT_EQ(response.status, c.status) << c.name;
    // Refusals must carry the framing header too, not only the pages that are served.
    if (!c.error.empty()) {
      EXPECT_EQ(error_of(response), c.error) << c.name;
      EXPECT_EQ(response.header("X-Frame-Options"), "DENY") << c.name;
    }
  }
}

// Runs the fixture client as another user and returns the status line
// (empty when the connection was closed without an answer).
std::string status_line_as(uint32_t uid, uint32_t gid, uint16_t port, const std::string& request) {
  TempDir dir;
  // The client runs under another uid, so the directory made by the test's own user has to be open
  // to it, both to read the request and to leave its answer.
  fs::permissions(dir.path(), fs::perms::all);
  write_bytes(dir.path() / "request", request);
  fs::path answer = dir.path() / "answer";
  TestProcess client(fs::path(VELMOR_FIXTURE_DIR) / "client_as_user",
                     {std::to_string(uid), std::to_string(gid), std::to_string(port), (dir.path() / "request").string(),
                      answer.string()});
  auto code = client.wait_exit(std::chrono::seconds(30));
  // A failed client is reported as text and not as an empty string, because the callers take "" to
  // mean that the connection was closed without an answer. The code is -1 when no exit code came
  // within the 30 seconds.
  if (!code || *code != 0) return "client failed: " + std::to_string(code.value_or(-1));
  // A missing answer file reads as empty. When there is no CRLF, find gives npos and substr
  // returns the whole text; otherwise "HTTP/1.1 200 OK\r\n..." is cut to its first 15 characters.
  std::string text = read_file(answer).value_or("");
  return text.substr(0, text.find("\r\n"));
}

// The request has the right Host, CSRF token, content type and length (its JSON body is 18 bytes),
// so the user of the connection is the only ground left for a refusal. The same bytes are sent
// again as root at the end, which shows that they do work when the user is admitted.
TEST(LocalListenerTest, AnotherUsersConnectionIsClosedBeforeAnyRoute) {
  if (effective_user_id() != 0) GTEST_SKIP() << "needs root to run a client as another user";
  DashboardWorld world;
  std::string request = "POST /api/action HTTP/1.1\r\nHost: " + world.local_host() +
                        "\r\nX-Zuva-CSRF: " + app().local_csrf +
                        "\r\nContent-Type: application/json\r\nContent-Length: 18\r\nConnection: close\r\n\r\n"
                        R"({"action":"pause"})";
  // The request is sent twice so that the log check below has two refused connections behind its
  // single line.
  EXPECT_EQ(status_line_as(65534, 65534, world.local_port(), request), "");
  EXPECT_EQ(status_line_as(65534, 65534, world.local_port(), request), "");
  EXPECT_FALSE(fs::exists(app().data / "OFF"));  // the action never ran
  // One log line for the user, however many connections it makes.
  const std::string log = world.api().server_log();
  const std::string line = "local dashboard: connections of user 65534 are refused";
  ASSERT_NE(log.find(line), std::string::npos) << log;
  // The first and the last match are at the same position only when the line occurs once.
  EXPECT_EQ(log.find(line), log.rfind(line)) << log;
  // Root itself (and the worker's own user) is admitted.
  EXPECT_EQ(status_line_as(0, 0, world.local_port(), request), "HTTP/1.1 200 OK");
  // This gives the earlier check its meaning: the request does create OFF when it gets through, so
  // the file's absence before showed that nothing had run.
  EXPECT_TRUE(fs::exists(app().data / "OFF"));
}

// The unknown login comes first in the list, so the test also shows that a name without an account
// does not keep the later names from being matched. The second login is looked up from the uid,
// since systems name that account differently.
TEST(LocalListenerTest, UserNamedAsLocalOwnerIsAdmitted) {
  if (effective_user_id() != 0) GTEST_SKIP() << "needs root to run a client as another user";
  auto nobody = account_by_id(65534);
  if (!nobody) GTEST_SKIP() << "no account 65534";
  DashboardWorld world(Json{{"local_owners", {"no-such-user-here", nobody->login}}});
  std::string request = "GET /api/state HTTP/1.1\r\nHost: " + world.local_host() + "\r\nConnection: close\r\n\r\n";
  EXPECT_EQ(status_line_as(65534, 65534, world.local_port(), request), "HTTP/1.1 200 OK");
}

// The matrix above shows the owner getting 421 or 405 for such mistakes. Another user must not see
// even that, so the check of the peer's user has to come before any answer about the request
// itself.
TEST(LocalListenerTest, AnotherUserLearnsNothingOfItsRequest) {
  if (effective_user_id() != 0) GTEST_SKIP() << "needs root to run a client as another user";
  DashboardWorld world;
  // Bad host, bad method, two hosts, bad syntax: no answer at all.
  for (const char* request : {"PUT / HTTP/1.1\r\nHost: evil.example\r\nConnection: close\r\n\r\n",
                              "GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", "GARBAGE\r\n\r\n"}) {
    EXPECT_EQ(status_line_as(65534, 65534, world.local_port(), request), "") << request;
  }
}

// The status of the answer to one request on a new connection (0 for none
// within 5 s), and how long it took from the connect.
std::pair<int, std::chrono::milliseconds> timed_answer(uint16_t port, const std::string& request) {
  // The clock starts before the connect, so time spent waiting to be accepted counts as well. A
  // steady clock is not moved by changes to the system time.
  const auto start = std::chrono::steady_clock::now();
  RawHttpClient client(port);
  client.send(request);
  auto response = client.read_response(false, std::chrono::seconds(5));
  auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  // Zero is no HTTP status, so a missing answer fails the callers' comparison with 200.
  return {response ? response->status : 0, took};
}

TEST(LocalListenerTest, IdleConnectionsOfAnotherUserAreClosedAtOnce) {
  if (effective_user_id() != 0) GTEST_SKIP() << "needs root to run a client as another user";
  DashboardWorld world;
  TempDir dir;
  fs::permissions(dir.path(), fs::perms::all);
  fs::path answer = dir.path() / "answer";
  // In its idle mode the client takes a count in place of a request file and writes its progress
  // to the answer file.
  TestProcess idle(fs::path(VELMOR_FIXTURE_DIR) / "client_as_user",
                   {"65534", "65534", std::to_string(world.local_port()), "--idle", "600", answer.string()});
  // The timing may start only when all 600 connections are open. The check looks at the beginning
  // of the text because the client later adds how many were closed.
  ASSERT_TRUE(eventually([&] { return read_file(answer).value_or("").starts_with("opened 600"); }));
  auto [status, took] =
      timed_answer(world.local_port(), "GET /api/state HTTP/1.1\r\nHost: " + world.local_host() + "\r\n\r\n");
  EXPECT_EQ(status, 200);
  EXPECT_LT(took, std::chrono::seconds(1));
  // wait_exit gives an empty optional when the client is still running after 30 seconds, and that
  // does not equal 0 either.
  ASSERT_EQ(idle.wait_exit(std::chrono::seconds(30)), 0);
  // All 600 must have been closed from the listener's side, not merely have left room for the
  // owner.
  EXPECT_EQ(read_file(answer).value_or(""), "opened 600 closed 600");
}

// These idle connections belong to the test's own user, so the check of the peer's user does not
// get rid of them as it does in the test before. Both the dashboard and the job API must still
// answer a new connection within a second.
TEST(LocalListenerTest, IdleConnectionsCannotKeepTheOwnerOut) {
  DashboardWorld world;
  ASSERT_EQ(world.api().request("GET", "/v1/status").status, 200);  // the Access keys are fetched
  std::vector<std::unique_ptr<RawHttpClient>> idle;
  // Each pass opens one connection to either listener, 1200 in all. The vector keeps the clients
  // alive to the end of the test; dropping them would close the connections before the timing.
  for (int i = 0; i < 600; ++i) {
    idle.push_back(std::make_unique<RawHttpClient>(world.local_port()));
    idle.push_back(std::make_unique<RawHttpClient>(world.api().port()));
  }
  auto [local_status, local_took] =
      timed_answer(world.local_port(), "GET /api/state HTTP/1.1\r\nHost: " + world.local_host() + "\r\n\r\n");
  EXPECT_EQ(local_status, 200);
  EXPECT_LT(local_took, std::chrono::seconds(1));
  const std::string assertion = world.api().assertion({{"common_name", "render-bot"}});
  auto [api_status, api_took] =
      timed_answer(world.api().port(),
                   http_request_text("GET", "/v1/status", "cf-access-jwt-assertion: " + assertion + "\r\n"));
  EXPECT_EQ(api_status, 200);
  EXPECT_LT(api_took, std::chrono::seconds(1));
}

// Each case breaks several rules at once and names the one that must win. The first has a wrong
// host, method and origin and is answered for the host; with the host put right, the method wins;
// with POST, the origin does. None of them sends a CSRF token, and the body "x" is no JSON, so
// both of those checks have to come later.
TEST(LocalListenerTest, RefusalOrderHostMethodOrigin) {
  DashboardWorld world;
  std::string port = std::to_string(world.local_port());
  struct Case {
    std::string method;
    std::string headers;
    std::string error;
  };
  const Case cases[] = {
      {"PUT", "Host: evil.example\r\nOrigin: null\r\n", "bad host"},
      {"PUT", "Host: 127.0.0.1:" + port + "\r\nOrigin: null\r\n", "method not allowed"},
      {"POST", "Host: 127.0.0.1:" + port + "\r\nOrigin: null\r\n", "bad origin"},
      // Origin before the body and the CSRF token.
      {"POST", "Host: 127.0.0.1:" + port + "\r\nOrigin: null\r\nContent-Type: text/plain\r\n", "bad origin"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(world.local_raw(c.method, "/api/action", c.headers, "x")), c.error);
}

// The tables are written into a temporary folder in the layout of Linux's /proc/net, where ports
// are hexadecimal: 9C40 is 40000 and 22E4 is 8932. A connection between two local ends has a row
// for either end, and the answer must come from the row whose local address is the first argument.
TEST(SocketOwnerTest, FindsTheFarEndsOwnerInTheKernelTables) {
  TempDir proc;
  fs::create_directories(proc.path() / "net");
  // 127.0.0.1:40000 -> 127.0.0.1:8932 owned by 1000; the listener's own end by 0;
  // 40003 -> 8932 closed by its owner or in TIME_WAIT: no inode, shown as root's.
  write_bytes(
      proc.path() / "net" / "tcp",
      "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
      "   0: 0100007F:22E4 0100007F:9C40 01 00000000:00000000 00:00000000 00000000     0        0 1 1\n"
      "   1: 0100007F:9C40 0100007F:22E4 01 00000000:00000000 00:00000000 00000000  1000        0 2 1\n"
      "   2: 0100007F:9C43 0100007F:22E4 06 00000000:00000000 03:00001770 00000000     0        0 0 3\n");
  // [::ffff:127.0.0.1]:40001 -> same listener, owned by 1001.
  write_bytes(proc.path() / "net" / "tcp6",
              "  sl  local_address                         remote_address                        st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
              "   0: 0000000000000000FFFF00000100007F:9C41 0000000000000000FFFF00000100007F:22E4 01 00000000:00000000 00:00000000 00000000  1001        0 3 1\n");
  const TcpAddress listener{"127.0.0.1", 8932};
  EXPECT_EQ(tcp_socket_owner_from_tables({"127.0.0.1", 40000}, listener, proc.path()), 1000u);
  // With the arguments swapped the listener's own row is found. Its uid 0 is a real answer, root,
  // and must stay distinct from nullopt, which means no owner was found.
  EXPECT_EQ(tcp_socket_owner_from_tables(listener, {"127.0.0.1", 40000}, proc.path()), 0u);
  // This connection is listed only in tcp6, in IPv4-mapped form, yet it is asked for by its plain
  // IPv4 address.
  EXPECT_EQ(tcp_socket_owner_from_tables({"127.0.0.1", 40001}, listener, proc.path()), 1001u);
  EXPECT_EQ(tcp_socket_owner_from_tables({"127.0.0.1", 40002}, listener, proc.path()), std::nullopt);
  // The row for 40003 exists and shows uid 0, but its inode is 0. Taking that uid at its word
  // would turn a socket that nobody holds into one of root's.
  EXPECT_EQ(tcp_socket_owner_from_tables({"127.0.0.1", 40003}, listener, proc.path()), std::nullopt);
  EXPECT_EQ(tcp_socket_owner_from_tables({"not an address", 1}, listener, proc.path()), std::nullopt);
}

TEST(SocketOwnerTest, AsksTheKernelForOneSocket) {
  // Port 0 lets the kernel choose a free port, which is read back from the server.
  auto server = HttpServer::open("127.0.0.1", 0);
  ASSERT_TRUE(server.ok()) << server.error();
  RawHttpClient client((*server)->port());
  const TcpAddress listener{"127.0.0.1", (*server)->port()};
  const TcpAddress own{"127.0.0.1", client.local_port()};
  EXPECT_EQ(tcp_socket_owner(own, listener), effective_user_id());
  // The IPv4-mapped form names the same socket; a port nobody uses names none.
  EXPECT_EQ(tcp_socket_owner({"::ffff:" + own.ip, own.port}, listener), effective_user_id());
  EXPECT_EQ(tcp_socket_owner({own.ip, static_cast<uint16_t>(own.port + 1)}, listener), std::nullopt);
  EXPECT_EQ(tcp_socket_owner({"not an address", 1}, listener), std::nullopt);
  // Once its owner has closed it, the socket is the kernel's alone (which
  // lists a closing socket as root's): it has no owner.
  uint16_t closed_port = 0;
  {
    // The client is destroyed at the end of this block, which closes its socket; only the port
    // number outlives it.
    RawHttpClient gone((*server)->port());
    closed_port = gone.local_port();
  }
  // The result is polled because the closing goes on in the kernel after the client is gone.
  EXPECT_TRUE(eventually([&] { return !tcp_socket_owner({"127.0.0.1", closed_port}, listener); }));
}

}  // namespace
