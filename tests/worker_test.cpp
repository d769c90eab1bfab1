// Worker start-up through the real `velmor worker` binary: configuration
// checks, folders and scripts, settings.json, both listeners and their
// ports, and the local dashboard's request checks.
#include "worker.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <fstream>
#include <thread>

#include "dashboard/activity.h"
#include "os/process.h"
#include "runtime/http_server.h"
#include "support/files.h"
#include "support/raw_http_client.h"
#include "support/temp_dir.h"
#include "support/test_process.h"

namespace {

using namespace std::chrono_literals;

// Asks for port 0 so that the system picks one, then closes the listener again. Nothing holds the
// port after the return, so it should go to a worker soon.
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

// Gives each test its own temporary root, with the configuration under app and the worker's files
// under data. Keeping the two apart lets a test tell scripts beside the configuration from those
// in the data folder. What the process prints ends up in output.txt, while server.log is the
// worker's own.
class WorkerTest : public ::testing::Test {
 protected:
  fs::path config_path() const { return temp_.path() / "app" / "config.json"; }
  fs::path data() const { return temp_.path() / "data"; }

  // Points the worker's root at the temporary folder, which is what makes data() the right place
  // to look. It may be called again to replace the configuration. A failed ASSERT_TRUE in here
  // leaves only this function, and the calling test runs on.
  void write_config(Json config) {
    config["root"] = temp_.path().string();
    if (!config.contains("limits")) config["limits"] = Json::object();
    fs::create_directories(config_path().parent_path());
    ASSERT_TRUE(write_json_atomic(config_path(), config));
  }

  // Runs the worker to its end; its exit code, output in output().
  int run_to_end() {
    // A worker still running after 30 seconds is killed and waited for, so it is not left behind.
    // The -100 cannot be mistaken for an exit code of its own.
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
    // An exception fails the running test, so callers can use the returned child without checking
    // it.
    if (!child) throw std::runtime_error(child.error());
    return std::move(*child);
  }

  std::string output() const { return read_file(temp_.path() / "output.txt").value_or(""); }
  // A log that does not exist yet reads as "", so polling can begin before the worker has created
  // it.
  std::string log() const { return read_file(data() / "logs" / "server.log").value_or(""); }

  // Waits until the log shows the API listener.
  bool wait_until_listening() {
    // 300 tries 50 ms apart make about 15 seconds. The dashboard's line says "local dashboard on"
    // and does not match. A line from an earlier start in the same data folder would match, so
    // this fits only the first start there.
    for (int i = 0; i < 300; ++i) {
      if (log().find("listening on ") != std::string::npos) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }

  // A worker on free ports that renders with the fake Blender without asking.
  void write_fake_blender_config() {
    // Port 0 for both listeners means that no port has to be chosen beforehand. Tests with this
    // configuration watch the job folder and the log instead of connecting.
    write_config({{"bind_host", "127.0.0.1"},
                  {"bind_port", 0},
                  {"dashboard_port", 0},
                  {"blender_exe", VELMOR_FIXTURE_DIR "/fake_blender"},
                  {"require_local_approval", false}});
  }

  TempDir temp_;
};

TEST_F(WorkerTest, NonLoopbackHostsAreRefusedAfterTheFoldersArePrepared) {
  // The null entry leaves bind_host out, so the default is refused too. "LOCALHOST" is refused for
  // its capitals, and 127 stands for a value that is not text.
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
  // Without a configuration, start-up ends with the same exit code 1, but the message names the
  // file it could not read.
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
  // With no bind_host this run ends in the refusal, but the scripts are dealt with before that
  // check. That is why the exit code is not looked at.
  run_to_end();
  EXPECT_FALSE(fs::exists(data() / "scripts"));
  EXPECT_EQ(read_file(beside / "blender_render.py"), "mine");
  // One of them a folder: both written to the data folder, over older copies.
  fs::remove(beside / "blender_render.py");
  // The name still exists but is no longer a regular file. The blender_validate.py beside it is
  // still usable, yet both scripts must now come from the data folder: the two places are not
  // mixed.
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
  // Read right after the wait for the API's line, so the dashboard has to be logged before the
  // API.
  EXPECT_NE(log().find("local dashboard on 127.0.0.1:" + std::to_string(dashboard)), std::string::npos);
  EXPECT_NE(log().find("listening on 127.0.0.1:" + std::to_string(api)), std::string::npos);
  // A fresh start writes 22 top-level entries. Adding or dropping a setting has to change this
  // number too.
  EXPECT_EQ(read_json_file(data() / "settings.json").value().size(), 22u);

  // Each request gets its own connection. When no answer comes, a default response goes into the
  // comparisons instead of an empty optional being read.
  auto ask = [](uint16_t port, const std::string& text) {
    RawHttpClient client(port);
    client.send(text);
    return client.read_response().value_or(RawResponse{});
  };
  EXPECT_EQ(ask(api, http_request_text("GET", "/v1/status")).status, 403);  // the router, with no assertion
  std::string host = "127.0.0.1:" + std::to_string(dashboard);
  // `more` lands between two header lines, so it must be empty or consist of whole lines ending in
  // \r\n.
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
    // Error bodies must match whole. The page is compared by its first 15 characters, so its
    // content can change freely.
    EXPECT_EQ(c.status == 200 ? response.body.substr(0, c.body.size()) : response.body, c.body);
  }
  kill_tree(child.pid());
  child.wait();
}

// A queued job whose scene makes the fake Blender hang; its folder.
fs::path add_hanging_job(const fs::path& data, const std::string& id) {
  // Lays out a job as the worker finds it on disk, so call it before the worker starts. The scene
  // file steers the fake Blender, and replacing its text changes what a later render does.
  fs::path job = data / "jobs" / id;
  fs::create_directories(job);
  Json record = {{"id", id},
                 {"state", "queued"},
                 {"created", 1000},
                 {"updated", now_secs()},
                 {"received", 0},
                 {"requester", "test"},
                 {"settings",
                  {{"filename", "scene.blend"},
                   {"frame_start", 1},
                   {"frame_end", 2},
                   {"resolution_x", 32},
                   {"resolution_y", 32},
                   {"samples", 2}}}};
  // Throws because ASSERT_TRUE cannot be used in a function that returns a value.
  if (!write_json_atomic(job / "job.json", record)) throw std::runtime_error("cannot write job.json");
  // The temporary stream is closed at the end of this statement, so the text is on disk before the
  // caller goes on.
  std::ofstream(job / "scene.blend") << "hang 1\n";
  return job;
}

TEST_F(WorkerTest, StoppedOrKilledWorkerTakesItsBlenderWithIt) {
  // SIGKILL cannot be caught, so in that round Blender has to end without any clean-up code
  // running in the worker.
  for (int signal_number : {SIGTERM, SIGINT, SIGKILL}) {
    SCOPED_TRACE(strsignal(signal_number));
    write_fake_blender_config();
    // The last digit of the signal number keeps the ids apart: 15, 2 and 9 give endings of a5, a2
    // and a9.
    const std::string id = "00000000000000a" + std::to_string(signal_number % 10);
    fs::path job = add_hanging_job(data(), id);
    auto worker = start();
    pid_t blender = 0;
    ASSERT_TRUE(eventually(
        [&] {
          // Waits for the line break because the file may be read while it is being written: "pid
          // 12" could be the start of "pid 1234". The number begins after the four characters of
          // "pid ", and stoi stops at the line break.
          std::string record = read_file(job / "fake_blender.txt").value_or("");
          if (!record.starts_with("pid ") || record.find('\n') == std::string::npos) return false;
          blender = std::stoi(record.substr(4));
          return true;
        },
        30s))
        << output() << log();

    ::kill(worker.pid(), signal_number);
    auto ended = worker.wait(30s);
    ASSERT_TRUE(ended);
    // A killed worker has no exit code of its own choosing, so only the two signals it can handle
    // must end in 0.
    if (signal_number != SIGKILL) {
      EXPECT_EQ(ended->code, 0);
    }
    // Blender may outlive the worker for a moment, so its end is polled for.
    bool blender_ended = eventually([&] { return !process_alive(blender); });
    EXPECT_TRUE(blender_ended);
    // Keeps a failed round from leaving a hanging process on the machine.
    if (!blender_ended) kill_tree(blender);
    // Not recorded as a failed render: the next start renders it again.
    EXPECT_EQ(read_json_file(job / "job.json").value_or(Json())["state"], "rendering");
    // The job is still marked as rendering, so the next round's worker would take it up beside its
    // own.
    fs::remove_all(data() / "jobs" / id);
  }
}

TEST_F(WorkerTest, AStopAndTheRenderTakenUpAgainAreLoggedAndInTheActivityFeed) {
  // SIGKILL is left out here, since a worker killed that way cannot write a last line to its log.
  for (int signal_number : {SIGTERM, SIGINT}) {
    const std::string signal = signal_number == SIGTERM ? "SIGTERM" : "SIGINT";
    SCOPED_TRACE(signal);
    write_fake_blender_config();
    const std::string id = "00000000000000c" + std::to_string(signal_number % 10);
    fs::path job = add_hanging_job(data(), id);
    auto worker = start();
    // The file's existence is enough, as the process id is not needed. It shows that the render
    // had begun, without which the stop message would have no job to name.
    ASSERT_TRUE(eventually([&] { return fs::exists(job / "fake_blender.txt"); }, 30s)) << output() << log();
    ::kill(worker.pid(), signal_number);
    ASSERT_TRUE(worker.wait(30s));
    const std::string stopped = "worker stopped by " + signal + " (job " + id + " interrupted)";
    EXPECT_NE(log().find(stopped), std::string::npos) << log();

    // The next start takes the render up again, and this time it finishes.
    std::ofstream(job / "scene.blend") << "frames 2\n";
    auto restarted = start();
    // A record that cannot be read becomes null, and so does its "state". That counts as not done
    // yet, and the polling goes on.
    ASSERT_TRUE(
        eventually([&] { return read_json_file(job / "job.json").value_or(Json())["state"] == "done"; }, 30s))
        << log();
    const std::string taken_up = "job " + id + " taken up again after the restart";
    // Both starts write to the same log, so positions in it give the order of events.
    EXPECT_GT(log().find(taken_up), log().find(stopped)) << log();
    std::vector<std::string> feed;
    // The feed is made from the log's text. Its messages are compared whole, whereas the log
    // searches above accept the text anywhere in a line.
    for (const Json& item : activity_feed_from_log(log(), 60)) feed.push_back(json_str(item, "msg"));
    EXPECT_NE(std::find(feed.begin(), feed.end(), stopped), feed.end());
    EXPECT_NE(std::find(feed.begin(), feed.end(), taken_up), feed.end());
    kill_tree(restarted.pid());
    restarted.wait();
    // Takes the log away with the jobs, so the next round searches only its own lines.
    fs::remove_all(data());
  }
}

TEST_F(WorkerTest, RaisesItsOpenFileLimitToTheHardLimit) {
  write_config({{"bind_host", "127.0.0.1"}, {"bind_port", 0}, {"dashboard_port", 0}});
  // A soft limit of 256 below the hard one, as a service manager may set it.
  auto child = ChildProcess::spawn(
      {.program = "prlimit",
       .args = {"--nofile=256:", VELMOR_BINARY, "worker", "--config", config_path().string()},
       .output_file = temp_.path() / "output.txt"});
  ASSERT_TRUE(child) << child.error();
  ASSERT_TRUE(wait_until_listening()) << output();
  // prlimit replaces itself with the worker, so the child's process id is the worker's. The limits
  // must be read before the kill, because the /proc entry goes away with the process.
  std::string limits = read_file("/proc/" + std::to_string(child->pid()) + "/limits").value_or("");
  kill_tree(child->pid());
  child->wait();
  std::string soft, hard;
  std::istringstream lines(limits);
  for (std::string line; std::getline(lines, line);) {
    // After the label come the soft limit, the hard limit and the unit: "1024 4096 files" gives
    // 1024 and 4096. They stay text, so "unlimited" can be compared as well.
    if (!line.starts_with("Max open files")) continue;
    std::istringstream fields(line.substr(std::string("Max open files").size()));
    fields >> soft >> hard;
  }
  // If the line were not found, both values would be empty and the comparison below would pass.
  ASSERT_FALSE(hard.empty()) << limits;
  EXPECT_EQ(soft, hard) << limits;
}

TEST_F(WorkerTest, BothListenersRefuseCallersOnTheHeadBeforeTheirBody) {
  uint16_t api = free_port(), dashboard = free_port();
  write_config({{"bind_host", "127.0.0.1"}, {"bind_port", api}, {"dashboard_port", dashboard}});
  auto child = start();
  ASSERT_TRUE(wait_until_listening()) << output();
  struct Case {
    uint16_t port;
    std::string head;
    int status;
  };
  // Heads of large bodies, none of whose bytes are sent.
  const std::string body = "Expect: 100-continue\r\nContent-Length: 30000000\r\n\r\n";
  const std::string dashboard_host = "Host: 127.0.0.1:" + std::to_string(dashboard) + "\r\n";
  // Each head fails a different check: the API's missing assertion, then the dashboard's host,
  // method and origin.
  const Case cases[] = {
      {api, "POST /v1/submit HTTP/1.1\r\nHost: w\r\n" + body, 403},
      {dashboard, "POST / HTTP/1.1\r\nHost: evil.example\r\n" + body, 421},
      {dashboard, "PUT / HTTP/1.1\r\n" + dashboard_host + body, 405},
      {dashboard, "POST / HTTP/1.1\r\n" + dashboard_host + "Origin: http://evil.example\r\n" + body, 403},
  };
  for (const Case& c : cases) {
    RawHttpClient client(c.port);
    ASSERT_TRUE(client.send(c.head));
    // A server that waited for the announced 30,000,000 bytes would not answer within these 5
    // seconds.
    auto response = client.read_response(false, 5s);
    ASSERT_TRUE(response) << c.head;
    EXPECT_EQ(response->status, c.status) << c.head;
    // After such a refusal the connection cannot be used again, since the next bytes might be the
    // body or a new request.
    EXPECT_TRUE(client.closed_by_server()) << c.head;
  }
  kill_tree(child.pid());
  child.wait();
}

TEST_F(WorkerTest, TakenDashboardPortEndsStartUpBeforeTheApiListens) {
  // Stays open to the end of the test, which keeps the port taken while the worker tries to bind
  // it.
  auto taken = HttpServer::open("127.0.0.1", 0);
  ASSERT_TRUE(taken.ok());
  uint16_t api = free_port();
  write_config({{"bind_host", "127.0.0.1"}, {"bind_port", api}, {"dashboard_port", (*taken)->port()}});
  fs::create_directories(data());
  // Valid JSON of the wrong kind, so the test covers a file that parses but holds no settings.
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
  // serve_api_listener blocks while the listener runs, so another thread has to close it. The 100
  // ms give the call time to begin serving.
  std::thread closer([&] {
    std::this_thread::sleep_for(100ms);
    (*server)->close();
  });
  Status served = serve_api_listener(**server);
  // Must come before the assertions: a failing one returns from the test, and destroying a thread
  // that was not joined ends the whole program.
  closer.join();
  ASSERT_FALSE(served);
  EXPECT_EQ(served.error(), "API port: listener failed");
}

}  // namespace
