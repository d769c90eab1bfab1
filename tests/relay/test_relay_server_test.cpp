// The test relay as a program, as the README's walk-through uses it: a name
// registered on its one address, a `velmor worker` linked to it, the dashboard
// page and its API under the PC's name, and `velmor client` with an API key.
#include <gtest/gtest.h>

#include <fstream>

#include "access/http_client.h"
#include "os/process.h"
#include "runtime/http_server.h"
#include "support/temp_dir.h"
#include "support/test_process.h"
#include "support/test_relay.h"

namespace {

using namespace std::chrono_literals;

// Holds the temporary folder for the worker's configuration and data, and the HTTP agent through
// which the test speaks to the relay and the local dashboard.
class TestRelayProgramTest : public ::testing::Test {
 protected:
  // A file that does not exist yet reads as empty, so the log can be polled before the worker has
  // written to it.
  std::string text_of(const fs::path& file) const { return read_file(file).value_or(""); }
  std::string log() const { return text_of(dir_.path() / "root" / "data" / "logs" / "server.log"); }

  // Port 0 lets the system pick an unused port. The listener is closed again so that the program
  // under test can bind the number.
  static uint16_t free_port() {
    auto server = HttpServer::open("127.0.0.1", 0);
    uint16_t port = (*server)->port();
    (*server)->close();
    return port;
  }

  // The text between `before` and the next `after` in `text`; empty when missing.
  static std::string between(const std::string& text, const std::string& before, const std::string& after) {
    size_t start = text.find(before);
    if (start == std::string::npos) return "";
    // Skips the marker itself: for "a=1;b" with "a=" and ";" the start moves from 0 to 2, the end
    // is found at 3, and the result is "1".
    start += before.size();
    size_t end = text.find(after, start);
    return end == std::string::npos ? "" : text.substr(start, end - start);
  }

  HttpAnswer send(const std::string& method, const std::string& url, HeaderList headers = {},
                  std::optional<std::string> body = std::nullopt) const {
    HttpOutcome outcome = agent_.send({method, url, std::move(headers), {}, std::move(body), {}});
    // An exchange that fails yields a default answer instead of an error, so polling may begin
    // before the relay listens.
    return outcome.answer.value_or(HttpAnswer{});
  }

  TempDir dir_;
  HttpAgent agent_ = http_agent(30);
};

TEST_F(TestRelayProgramTest, CarriesAWorkerAsTheWalkThroughDoes) {
  uint16_t port = free_port();
  TestProcess relay(fs::path(VELMOR_FIXTURE_DIR) / "test_relay_server", {std::to_string(port)});
  const std::string url = "http://127.0.0.1:" + std::to_string(port);
  // A 502 for a name nobody holds shows that the relay is up and answering.
  ASSERT_TRUE(eventually([&] { return send("GET", url + "/nobody/").status == 502; }, 30s));

  const std::string agent_key = random_token();
  // The relay is given just the hash of the agent key; the key itself goes into the worker's
  // configuration below, so the two must come from the same value.
  Json registration = {{"name", "studio"}, {"invite", TestRelay::invite}, {"key_hash", sha256_hex(agent_key)}};
  EXPECT_EQ(send("POST", url + "/_register", {}, registration.dump()).status, 200);

  const uint16_t dashboard_port = free_port();
  fs::path config = dir_.path() / "config.json";
  // The stream is a temporary, closed at the end of the statement, so the file is complete before
  // the worker starts and reads it.
  std::ofstream(config) << Json{{"root", (dir_.path() / "root").string()},
                                {"bind_host", "127.0.0.1"},
                                {"bind_port", free_port()},
                                {"dashboard_port", dashboard_port},
                                {"limits", Json::object()},
                                {"relay", {{"url", url}, {"name", "studio"}, {"agent_key", agent_key}}}}
                               .dump();
  TestProcess worker(VELMOR_BINARY, {"worker", "--config", config.string()});
  // Requests under the name need the worker's link, which comes up some time after the process
  // starts; the log line marks that moment.
  ASSERT_TRUE(eventually([&] { return log().find("relay connected as studio") != std::string::npos; }, 30s))
      << log();

  // The dashboard under the PC's name, and the page's own requests at the root.
  HttpAnswer page = send("GET", url + "/studio/");
  EXPECT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("name=\"zuva\""), std::string::npos);
  EXPECT_EQ(send("GET", url + "/dashboard/assets/app.js").status, 200);
  EXPECT_NE(send("GET", url + "/dashboard/api/session").body.find("\"relay\":true"), std::string::npos);

  // An API key made on the local dashboard, then the client through the relay.
  const std::string dashboard = "127.0.0.1:" + std::to_string(dashboard_port);
  HttpAnswer local_page = send("GET", "http://" + dashboard + "/");
  // The page holds its JSON with the quotes escaped for HTML, so the markers are written with
  // &quot; too. The token found here must go back in the X-Zuva-CSRF header of the create call.
  std::string csrf = between(local_page.body, "&quot;csrf&quot;:&quot;", "&quot;");
  ASSERT_FALSE(csrf.empty()) << local_page.status << " " << local_page.body.substr(0, 300);
  HttpAnswer created = send("POST", "http://" + dashboard + "/api/keys/create",
                            {{"X-Zuva-CSRF", csrf}, {"Content-Type", "application/json"}},
                            R"({"name":"laptop"})");
  auto answer = parse_json_text(created.body);
  // An answer that is not JSON, or has no key, ends as an empty text and is reported with the body
  // below.
  std::string key = answer ? json_str(*answer, "key") : "";
  ASSERT_FALSE(key.empty()) << created.body;

  fs::path client_out = dir_.path() / "client.out";
  // The client gets the relay address including the PC's name, and the new key, through its
  // environment. Its output goes to a file so that failures can show it.
  auto client = ChildProcess::spawn({.program = VELMOR_BINARY,
                                     .args = {"client", "status"},
                                     .environment = std::map<std::string, std::string>{
                                         {"ZUVA_URL", url + "/studio"}, {"ZUVA_KEY", key}, {"PATH", "/usr/bin:/bin"}},
                                     .output_file = client_out});
  ASSERT_TRUE(client) << client.error();
  auto status = client->wait(60s);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->code, 0) << text_of(client_out);
  // The exit code says the call succeeded; "limits" in the output shows that the worker's status
  // came back through the relay.
  EXPECT_NE(text_of(client_out).find("\"limits\""), std::string::npos) << text_of(client_out);
}

}  // namespace
