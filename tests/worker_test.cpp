// Worker start-up through the real `velmor worker` binary: configuration
// checks, folders and scripts, settings.json, both listeners and their
// ports, and the local dashboard's request checks.
#include "worker.h"

#include <gtest/gtest.h>

#include <thread>

#include "os/process.h"
#include "runtime/http_server.h"
#include "support/files.h"
#include "support/raw_http_client.h"
#include "support/temp_dir.h"

namespace {

using namespace std::chrono_literals;

uint16_t free_port() {
  auto server = HttpServer::open("127.0.0.1", 0);
  uint16_t port = (*server)->port();
  (*server)->close();
  return port;
}

bool listens(uint16_t port) {
  RawHttpClient client;
  return client.connect(port);
}

class WorkerTest : public ::testing::Test {
 protected:
  fs::path config_path() const { return temp_.path() / "app" / "config.json"; }
  fs::path data() const { return temp_.path() / "data"; }

  void write_config(Json config) {
    config["root"] = temp_.path().string();
    if (!config.contains("limits")) config["limits"] = Json::object();
    fs::create_directories(config_path().parent_path());
    ASSERT_TRUE(write_json_atomic(config_path(), config));
  }

  // Runs the worker to its end; its exit code, output in output().
  int run_to_end() {
    auto child = start();
    auto status = child.wait(30s);
    if (!status) {
      kill_tree(child.pid());
      child.wait();
      return -100;
    }
    return status->code;
  }

  ChildProcess start() {
    auto child = ChildProcess::spawn({.program = VELMOR_BINARY,
                                      .args = {"worker", "--config", config_path().string()},
                                      .output_file = temp_.path() / "output.txt"});
    if (!child) throw std::runtime_error(child.error());
    return std::move(*child);
  }

  std::string output() const { return read_file(temp_.path() / "output.txt").value_or(""); }
  std::string log() const { return read_file(data() / "logs" / "server.log").value_or(""); }

  // Waits until the log shows the API listener.
  bool wait_until_listening() {
    for (int i = 0; i < 300; ++i) {
      if (log().find("listening on ") != std::string::npos) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }

  TempDir temp_;
};

TEST_F(WorkerTest, NonLoopbackHostsAreRefusedAfterTheFoldersArePrepared) {
  for (Json host : {Json(), Json("LOCALHOST"), Json("0.0.0.0"), Json(127)}) {
    Json config = Json::object();
    if (!host.is_null()) config["bind_host"] = host;
    write_config(config);
    EXPECT_EQ(run_to_end(), 1) << host;
    EXPECT_NE(output().find("refusing to bind a non-loopback address"), std::string::npos) << output();
    for (const char* folder : {"jobs", "logs", "auth"}) EXPECT_TRUE(fs::is_directory(data() / folder));
    EXPECT_TRUE(fs::is_regular_file(data() / "scripts" / "blender_render.py"));
    EXPECT_TRUE(fs::is_regular_file(data() / "scripts" / "blender_validate.py"));
    EXPECT_NE(log().find("FAILED: refusing to bind a non-loopback address"), std::string::npos);
  }
  fs::remove(config_path());
  EXPECT_EQ(run_to_end(), 1);
  EXPECT_NE(output().find("cannot read " + config_path().string()), std::string::npos);
}

TEST_F(WorkerTest, ScriptsBesideTheConfigurationAreUsedOnlyWhenBothAreFiles) {
  fs::path beside = config_path().parent_path();
  fs::create_directories(beside);
  // Both present: nothing written.
  write_bytes(beside / "blender_render.py", "mine");
  write_bytes(beside / "blender_validate.py", "mine");
  write_config(Json::object());
  run_to_end();
  EXPECT_FALSE(fs::exists(data() / "scripts"));
  EXPECT_EQ(read_file(beside / "blender_render.py"), "mine");
  // One of them a folder: both written to the data folder, over older copies.
  fs::remove(beside / "blender_render.py");
  fs::create_directory(beside / "blender_render.py");
  fs::create_directories(data() / "scripts");
  write_bytes(data() / "scripts" / "blender_validate.py", "old");
  run_to_end();
  EXPECT_TRUE(fs::is_regular_file(data() / "scripts" / "blender_render.py"));
  EXPECT_NE(read_file(data() / "scripts" / "blender_validate.py"), "old");
}

TEST_F(WorkerTest, ServesBothListenersAndWritesMissingSettings) {
  uint16_t api = free_port(), dashboard = free_port();
  // Only the low 16 bits of a port count.
  write_config({{"bind_host", "127.0.0.1"}, {"bind_port", api + 65536}, {"dashboard_port", dashboard}});
  auto child = start();
  ASSERT_TRUE(wait_until_listening()) << output();
  EXPECT_NE(log().find("local dashboard on 127.0.0.1:" + std::to_string(dashboard)), std::string::npos);
  EXPECT_NE(log().find("listening on 127.0.0.1:" + std::to_string(api)), std::string::npos);
  EXPECT_EQ(read_json_file(data() / "settings.json").value().size(), 22u);

  auto ask = [](uint16_t port, const std::string& text) {
    RawHttpClient client(port);
    client.send(text);
    return client.read_response().value_or(RawResponse{});
  };
  EXPECT_EQ(ask(api, http_request_text("GET", "/v1/status")).status, 403);  // the router, with no assertion
  std::string host = "127.0.0.1:" + std::to_string(dashboard);
  auto on_dashboard = [&](const std::string& method, const std::string& host_header,
                          const std::string& more = "") {
    return ask(dashboard,
               method + " / HTTP/1.1\r\nHost: " + host_header + "\r\n" + more + "Content-Length: 0\r\n\r\n");
  };
  struct Case {
    std::string method, host, more;
    int status;
    std::string body;
  };
  const Case cases[] = {
      {"GET", "evil.example:" + std::to_string(dashboard), "", 421, R"({"error":"bad host"})"},
      {"GET", "127.0.0.1:1", "", 421, R"({"error":"bad host"})"},
      {"PUT", host, "", 405, R"({"error":"method not allowed"})"},
      {"POST", host, "Origin: http://evil.example\r\n", 403, R"({"error":"bad origin"})"},
      {"POST", host, "Origin: http://localhost:" + std::to_string(dashboard) + "\r\n", 404,
       R"({"error":"not found"})"},
      {"GET", "localhost:" + std::to_string(dashboard), "", 200, "<!doctype html>"},  // the page
  };
  for (const auto& c : cases) {
    auto response = on_dashboard(c.method, c.host, c.more);
    EXPECT_EQ(response.status, c.status) << c.method << " " << c.host;
    EXPECT_EQ(c.status == 200 ? response.body.substr(0, c.body.size()) : response.body, c.body);
  }
  kill_tree(child.pid());
  child.wait();
}

TEST_F(WorkerTest, TakenDashboardPortEndsStartUpBeforeTheApiListens) {
  auto taken = HttpServer::open("127.0.0.1", 0);
  ASSERT_TRUE(taken.ok());
  uint16_t api = free_port();
  write_config({{"bind_host", "127.0.0.1"}, {"bind_port", api}, {"dashboard_port", (*taken)->port()}});
  fs::create_directories(data());
  write_bytes(data() / "settings.json", "[]");
  EXPECT_EQ(run_to_end(), 1);
  EXPECT_NE(output().find("dashboard port: "), std::string::npos) << output();
  EXPECT_FALSE(listens(api));
  EXPECT_EQ(read_file(data() / "settings.json"), "[]");  // not an object: ignored, not rewritten
}

}  // namespace

namespace {

using namespace std::chrono_literals;

TEST(WorkerListenerTest, AnEndedApiListenerIsAFailure) {
  auto server = HttpServer::open("127.0.0.1", 0);
  ASSERT_TRUE(server.ok());
  std::thread closer([&] {
    std::this_thread::sleep_for(100ms);
    (*server)->close();
  });
  Status served = serve_api_listener(**server);
  closer.join();
  ASSERT_FALSE(served);
  EXPECT_EQ(served.error(), "API port: listener failed");
}

}  // namespace
