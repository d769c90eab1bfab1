// The worker reached only through the test relay's public front: jobs with an
// API key and `velmor client`, real Blender, MCP, push messages on job state
// changes, and worker start-up connecting the relay client.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "access/auth.h"
#include "access/pairing.h"
#include "base/embedded.h"
#include "jobs/client.h"
#include "jobs/ctl.h"
#include "jobs/jobs.h"
#include "jobs/prefs.h"
#include "jobs/scheduler.h"
#include "os/process.h"
#include "relay/devices.h"
#include "relay/push.h"
#include "support/blender.h"
#include "support/raw_http_client.h"
#include "support/relay_world.h"
#include "support/test_relay.h"

namespace {

using namespace std::chrono_literals;

constexpr uint64_t piece = 1024 * 1024;

// Wide limits, so that the tiny renders here are accepted and the free space of the test machine
// does not matter. Uploads are cut at 1 MiB.
Json job_limits() {
  return {{"frame_min", 0},        {"frame_max", 1000},         {"res_min", 16},      {"res_max_x", 4096},
          {"res_max_y", 4096},     {"samples_min", 1},          {"samples_max", 1024}, {"min_free_disk_bytes", 0},
          {"chunk_bytes", piece},  {"validate_timeout_min", 1}};
}

class RelayWorkerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::path scripts = world_.root() / "scripts";
    fs::create_directories(scripts);
    for (const char* name : {"blender_render.py", "blender_validate.py"}) {
      // The stream is a temporary, so each file is flushed and closed before the next statement
      // runs.
      std::ofstream(scripts / name, std::ios::binary) << *embedded_file(name);
    }
    // ctl_run later loads its configuration from this path, so it has to match the one the world
    // is using in memory.
    std::ofstream(world_.root() / "config.json") << app().config.dump();
    // An empty list means that no setting was refused. The CPU is chosen so that a render needs no
    // graphics card.
    ASSERT_EQ(apply_settings({{"render_device", "CPU"}, {"window_enabled", false}}, "test"),
              std::vector<std::string>{});
    auto key = create_api_key("laptop");
    ASSERT_TRUE(key.ok()) << key.error();
    key_ = *key;
    world_.start();
    // Requests enter at the relay's public side, so they can be answered only after the worker's
    // link is up.
    ASSERT_TRUE(world_.wait_for_status([](const RelayClientStatus& s) { return s.connected; }));
  }

  // The context points at out_, so it must not outlive the fixture. Its wait function ignores the
  // requested time and sleeps 10 ms, which keeps polling loops short.
  ClientContext client() {
    return ClientContext{relay_.public_url(RelayWorld::name),
                         {{"Authorization", "Bearer " + key_}},
                         http_agent(60),
                         &out_,
                         [](std::chrono::seconds) { std::this_thread::sleep_for(10ms); }};
  }
  // Returns an empty string when there is no job or more than one, so a wrong count shows up as a
  // bad id in the caller.
  std::string only_job_id() {
    auto jobs = all_jobs();
    return jobs.size() == 1 ? json_str(jobs[0], "id") : "";
  }
  // Collects every push the relay has received so far. Nothing is consumed, so callers compare
  // against the running total.
  std::vector<Json> pushes() {
    std::vector<Json> found;
    for (const Json& message : relay_.messages()) {
      if (message.contains("push")) found.push_back(message["push"]);
    }
    return found;
  }

  TestRelay relay_;
  RelayWorld world_{relay_, true,
                    Json{{"blender_exe", test_blender().string()}, {"devices", {"CPU"}}, {"limits", job_limits()}}};
  std::string key_;
  std::ostringstream out_;
};

// Follows one job through its whole life: submission by the client, validation, approval,
// rendering and download. The scheduler is not running by itself; each step forward is a
// runner_tick made by the test.
TEST_F(RelayWorkerTest, RealBlenderJobSubmittedApprovedAndDownloadedThroughTheRelay) {
  if (test_blender().empty()) GTEST_SKIP() << "no Blender on this machine";
  // There is no browser subscription, so without a paired phone no push would be sent.
  pair_device("Pixel");  // someone to notify
  fs::path scene = world_.root() / "scene.blend";
  make_test_scenes({{scene.string(), "frames=1-2"}});
  ClientContext context = client();
  ASSERT_TRUE(client_submit(context, scene, "1-2", "64x64", 4, std::nullopt).ok()) << out_.str();
  std::string id = only_job_id();
  ASSERT_TRUE(is_job_id(id));
  EXPECT_EQ(load_job(id).value()["requester"], "key:laptop");
  // The worker's copy must equal the source byte for byte after passing through the relay.
  EXPECT_EQ(read_file(job_dir(id) / "scene.blend"), read_file(scene));

  std::optional<double> sweep_instant;
  auto run_passes = [&] {
    // The tick runs inside the condition, which is why the body is empty. The loop ends when a
    // tick reports nothing more to do, or after ten passes, so a stuck job cannot hang the test.
    // The sweep time lives outside and carries over from one pass to the next.
    for (int pass = 0; pass < 10 && runner_tick(sweep_instant); ++pass) {
    }
  };
  run_passes();
  ASSERT_EQ(load_job(id).value()["state"], "awaiting_approval") << load_job(id).value();
  // The push crosses the link on its own time and may arrive after the tick has returned, so the
  // test waits for it.
  ASSERT_TRUE(relay_.wait_until([&] { return pushes().size() == 1; }));
  Json approval = pushes()[0];
  EXPECT_EQ(approval["title"], "Approve this render?");
  EXPECT_EQ(approval["tag"], id);
  EXPECT_EQ(approval["kind"], "approve");
  EXPECT_EQ(approval["subs"], Json::array());  // the phone is reached by the relay itself

  std::ostringstream ctl_out;
  // Approval goes through the command-line path and the configuration file, not through the relay.
  // A further run of passes is then needed to render.
  ASSERT_TRUE(ctl_run(world_.root() / "config.json", {"approve", id}, ctl_out).ok());
  run_passes();
  ASSERT_EQ(load_job(id).value()["state"], "done") << read_file(job_dir(id) / "render.log").value_or("");
  // Two is the total, the approval request included, so the new push is at index 1.
  ASSERT_TRUE(relay_.wait_until([&] { return pushes().size() == 2; }));
  EXPECT_EQ(pushes()[1]["title"], "Render finished");
  EXPECT_EQ(pushes()[1]["url"], "#history");

  // Clears what the submission printed; otherwise the starts_with check below would see that text
  // first.
  out_.str("");
  fs::path archive = world_.root() / "frames.zip";
  ASSERT_TRUE(client_wait(context, id, archive).ok()) << out_.str();
  EXPECT_TRUE(out_.str().starts_with("done 2/2\nsaved " + archive.string())) << out_.str();
  EXPECT_EQ(read_file(archive), read_file(job_dir(id) / "frames.zip"));
  std::string listing;
  // An independent reader checks the archive. testzip prints None when every checksum is right,
  // then come the sorted names, and True if each frame begins with the PNG signature.
  auto unzip = ChildProcess::spawn({"/usr/bin/python3",
                                    {"-c",
                                     "import sys, zipfile; z = zipfile.ZipFile(sys.argv[1]); "
                                     "print(z.testzip(), sorted(z.namelist()), "
                                     "all(z.read(n).startswith(b'\\x89PNG') for n in z.namelist()))",
                                     archive.string()},
                                    std::nullopt,
                                    {},
                                    world_.root() / "unzip.out"});
  ASSERT_TRUE(unzip.ok());
  ASSERT_TRUE(unzip->wait(std::chrono::seconds(60)));
  EXPECT_EQ(read_file(world_.root() / "unzip.out").value_or(""), "None ['f_000001.png', 'f_000002.png'] True\n");
}

TEST_F(RelayWorkerTest, LargeUploadAndDownloadTravelInPieces) {
  // Just enough of a Blender header to pass as a scene; this file is never rendered.
  std::string scene = "BLENDER-v304";
  // The bytes repeat every 251 positions. 1 MiB is not a multiple of 251, so each piece begins at
  // a different point of the pattern, and a lost, repeated or swapped piece would change the
  // result. The size is three full pieces plus 777 bytes, which makes a fourth, short one.
  for (size_t i = 0; scene.size() < 3 * piece + 777; ++i) scene.push_back(static_cast<char>(i * 7919 % 251));
  fs::path file = world_.root() / "big.blend";
  std::ofstream(file, std::ios::binary) << scene;
  ClientContext context = client();
  ASSERT_TRUE(client_submit(context, file, "1-2", "64x64", 4, std::nullopt).ok()) << out_.str();
  std::string id = only_job_id();
  EXPECT_EQ(read_file(job_dir(id) / "scene.blend").value_or(""), scene);

  // The renderer's part, played: two frames of 1.5 MB.
  fs::create_directories(job_dir(id) / "frames");
  // Each frame is one repeated character, which would shrink to almost nothing if compressed. The
  // size check further down therefore also requires the archive to store frames uncompressed.
  std::ofstream(job_dir(id) / "frames" / "f_000001.png", std::ios::binary) << std::string(1'500'000, '1');
  std::ofstream(job_dir(id) / "frames" / "f_000002.png", std::ios::binary) << std::string(1'500'000, '2');
  {
    // The job is loaded and changed under the same lock, so nothing can alter it in between. The
    // inner scope releases the lock before the download starts.
    std::lock_guard guard(app().job_lock);
    auto job = load_job(id);
    ASSERT_TRUE(job);
    set_job_state(*job, "done", Json{{"finished", now_secs()}});
  }
  fs::path archive = world_.root() / "out.zip";
  ASSERT_TRUE(client_download(context, id, archive).ok()) << out_.str();
  auto bytes = read_file(archive).value_or("");
  EXPECT_GT(bytes.size(), 3'000'000u);
  // The fallbacks differ, "" above and "-" here, so two unreadable files would not compare as
  // equal.
  EXPECT_EQ(bytes, read_file(job_dir(id) / "frames.zip").value_or("-"));
}

TEST_F(RelayWorkerTest, PairedPhoneFollowsItsJobAndApprovesIt) {
  if (test_blender().empty()) GTEST_SKIP() << "no Blender on this machine";
  ClientContext phone = client();
  // The phone has no API key yet. The pairing code in the request body is what admits it.
  phone.headers.clear();
  Json pairing = {{"pair", create_pairing_link().value()}, {"name", "Pixel"}};
  Json paired = client_request(phone, "POST", "/dashboard/api/app/pair", ClientBody{"application/json", pairing.dump()});
  ASSERT_FALSE(client_answer_failed(paired)) << paired;
  EXPECT_EQ(paired["pc"], RelayWorld::name);
  // Pairing alone opens nothing: a request without the new token is still refused.
  Json refused = client_request(phone, "GET", "/dashboard/api/app/state");
  EXPECT_EQ(refused["http_status"], 401) << refused;
  phone.headers = {{"Authorization", "Bearer " + json_str(paired, "token")}};

  fs::path scene = world_.root() / "scene.blend";
  make_test_scenes({{scene.string(), "frames=1-1"}});
  std::string bytes = read_file(scene).value_or("");
  // Size and hash are declared before any byte is sent and are taken from the same string that is
  // uploaded below.
  Json submission = {{"filename", "scene.blend"}, {"size", bytes.size()}, {"sha256", sha256_hex(bytes)},
                     {"frame_start", 1},          {"frame_end", 1},       {"resolution_x", 32},
                     {"resolution_y", 32},        {"samples", 1}};
  auto post = [&](const std::string& path, const Json& body) {
    return client_request(phone, "POST", "/dashboard/api/app/" + path, ClientBody{"application/json", body.dump()});
  };
  Json started = post("upload/start", submission);
  ASSERT_FALSE(client_answer_failed(started)) << started;
  std::string id = json_str(started, "job_id");
  // The whole scene goes in one chunk, so its offset is 0 and no second chunk follows before
  // completion.
  Json chunk = client_request(phone, "POST", "/dashboard/api/app/upload/chunk?job=" + id + "&offset=0",
                              ClientBody{"application/octet-stream", bytes});
  ASSERT_FALSE(client_answer_failed(chunk)) << chunk;
  Json completed = post("upload/complete", {{"id", id}});
  ASSERT_FALSE(client_answer_failed(completed)) << completed;

  // The phone's view of its job after each pass of the scheduler.
  auto phone_job = [&] {
    // The state is fetched through the relay with the phone's token, so this sees what the app
    // would see. A job missing from the list gives a null value.
    Json status = client_request(phone, "GET", "/dashboard/api/app/state");
    for (const Json& job : status["jobs"]) {
      if (json_str(job, "id") == id) return job;
    }
    return Json();
  };
  std::optional<double> sweep_instant;
  auto pass_until = [&](const std::string& state) {
    // The state is checked before each tick, so a job already there is not pushed further. After
    // ten passes the loop gives up and returns the latest view, which the caller's assertion then
    // prints.
    for (int pass = 0; pass < 10 && json_str(phone_job(), "state") != state; ++pass) runner_tick(sweep_instant);
    return phone_job();
  };
  Json waiting = pass_until("awaiting_approval");
  ASSERT_EQ(waiting["state"], "awaiting_approval") << waiting;
  // The exact field count makes any field added to or dropped from the phone's view fail here, so
  // change the number together with the view.
  EXPECT_EQ(waiting.size(), 22u);

  Json approved = post("action", {{"action", "approve"}, {"job_id", id}});
  ASSERT_EQ(approved, (Json{{"ok", true}}));
  // The phone's name is recorded in two forms, one for who approved the job and one for who
  // submitted it.
  EXPECT_EQ(load_job(id).value()["approved_via"], "app on Pixel");
  EXPECT_EQ(load_job(id).value()["requester"], "app:Pixel");
  Json done = pass_until("done");
  ASSERT_EQ(done["state"], "done") << done << read_file(job_dir(id) / "render.log").value_or("");
  EXPECT_EQ(done["frames_done"], 1);
}

TEST_F(RelayWorkerTest, McpAnswersThroughTheRelayWithAKeyOnly) {
  Json list = {{"jsonrpc", "2.0"}, {"id", 1}, {"method", "tools/list"}};
  Json answer = client_request(client(), "POST", "/mcp", ClientBody{"application/json", list.dump()});
  ASSERT_TRUE(answer.contains("result")) << answer;
  EXPECT_EQ(answer["result"]["tools"].size(), 8u);

  ClientContext anonymous = client();
  anonymous.headers.clear();
  Json refused = client_request(anonymous, "POST", "/mcp", ClientBody{"application/json", list.dump()});
  EXPECT_EQ(refused["http_status"], 401) << refused;

  // The refusal's challenge reaches the caller at the relay's front.
  std::string front = relay_.front_url();
  // The port is whatever follows the last colon of the front's address. The raw client is used
  // because the test needs to read a response header.
  RawHttpClient caller(static_cast<uint16_t>(std::stoi(front.substr(front.rfind(':') + 1))));
  for (const char* authorization : {"", "Authorization: Bearer zg_revoked\r\n"}) {
    ASSERT_TRUE(caller.send(http_request_text("POST", std::string("/") + RelayWorld::name + "/mcp",
                                              authorization, list.dump())));
    auto answer = caller.read_response();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 401);
    EXPECT_TRUE(answer->header("WWW-Authenticate").starts_with("Bearer")) << answer->header("WWW-Authenticate");
    // A request with no credentials gets a plain challenge, while one with an unknown key must
    // also be told invalid_token. The comparison holds for both rounds: the first authorization
    // text is empty, so its first character is zero.
    EXPECT_EQ(answer->header("WWW-Authenticate").find("invalid_token") != std::string::npos, *authorization != 0);
  }
}

// Runs the real program as a separate process, so the evidence has to come from its log file and
// from the test relay.
TEST(RelayWorkerStartTest, TheWorkerConnectsWhenTheConfigurationNamesARelay) {
  TestRelay relay;
  TempDir root;
  // A random key cannot appear in the log by chance, which gives the last check its meaning.
  std::string key = "agent-" + random_token();
  relay.reserve("studio", key);
  // Port 0 lets the system pick free ports, so the test does not collide with a running worker.
  // The relay url ends in a slash to show that a configured address may have one.
  Json config = {{"root", root.path().string()},
                 {"limits", Json::object()},
                 {"bind_host", "127.0.0.1"},
                 {"bind_port", 0},
                 {"dashboard_port", 0},
                 {"relay", {{"url", relay.url() + "/"}, {"name", "studio"}, {"agent_key", key}}}};
  ASSERT_TRUE(write_json_atomic(root.path() / "config.json", config));
  auto child = ChildProcess::spawn({.program = VELMOR_BINARY,
                                    .args = {"worker", "--config", (root.path() / "config.json").string()},
                                    .output_file = root.path() / "output.txt"});
  ASSERT_TRUE(child.ok()) << child.error();
  fs::path log = root.path() / "data" / "logs" / "server.log";
  // Allows 30 seconds for start-up. A log that does not exist yet reads as empty and simply counts
  // as not connected.
  bool connected = relay.wait_until([&] {
    return read_file(log).value_or("").find("relay connected as studio") != std::string::npos;
  }, 30s);
  std::string text = read_file(log).value_or("");
  // The process is stopped before the assertions, because a failing ASSERT returns at once and
  // would leave it running.
  kill_tree(child->pid());
  child->wait();
  ASSERT_TRUE(connected) << text << read_file(root.path() / "output.txt").value_or("");
  // Exactly one link: the worker must neither connect twice nor drop and reconnect during
  // start-up.
  EXPECT_EQ(relay.links_accepted(), 1u);
  EXPECT_EQ(text.find(key), std::string::npos);
}

}  // namespace
