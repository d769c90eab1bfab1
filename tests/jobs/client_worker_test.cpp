// The client against the worker's own job API on loopback: the real router,
// handlers, job store and API keys, reached the way the relay hands requests
// over (via_relay set, Bearer key). Most tests play the renderer by placing
// frames; one renders a tiny scene with real Blender through the scheduler,
// with the owner approving through ctl.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "access/auth.h"
#include "base/embedded.h"
#include "jobs/api.h"
#include "jobs/client.h"
#include "jobs/ctl.h"
#include "jobs/jobs.h"
#include "jobs/prefs.h"
#include "jobs/scheduler.h"
#include "os/process.h"
#include "runtime/app.h"
#include "runtime/http_server.h"
#include "support/blender.h"
#include "support/cutting_proxy.h"
#include "support/temp_dir.h"

namespace {

// Given to the worker as chunk_bytes, so it fixes how many pieces a scene is uploaded in, and with
// that the percentages the tests expect.
constexpr uint64_t piece = 1024 * 1024;

// Each test gets its own temporary root, API key and loopback server. The server thread and the
// test body share one installed app state, so a test can call load_job or runner_tick directly on
// the jobs its client has submitted over HTTP.
class ClientWorkerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::path scripts = dir_.path() / "scripts";
    fs::create_directories(scripts);
    for (const char* name : {"blender_render.py", "blender_validate.py"}) {
      std::ofstream(scripts / name, std::ios::binary) << *embedded_file(name);
    }
    Json config = {{"root", dir_.path().string()},
                   {"blender_exe", test_blender().string()},
                   {"devices", {"CPU"}},
                   {"limits",
                    {{"frame_min", 0},
                     {"frame_max", 1000},
                     {"res_min", 16},
                     {"res_max_x", 4096},
                     {"res_max_y", 4096},
                     {"samples_min", 1},
                     {"samples_max", 1024},
                     {"min_free_disk_bytes", 0},
                     {"chunk_bytes", piece},
                     {"validate_timeout_min", 1}}}};
    std::ofstream(config_file_) << config.dump();
    auto state = make_app_state(config, scripts);
    fs::create_directories(state->jobs);
    fs::create_directories(state->logs);
    // Must come before the settings and key calls below: they take no state argument and work on
    // whatever state is installed.
    install_app_state_for_tests(std::move(state));
    load_settings_at_startup();
    ASSERT_EQ(apply_settings({{"render_device", "CPU"}, {"window_enabled", false}}, "test"),
              std::vector<std::string>{});
    auto key = create_api_key("laptop");
    ASSERT_TRUE(key.ok()) << key.error();
    key_ = *key;
    // Port 0 lets the system choose a free port, which base() reads back from the server.
    auto server = HttpServer::open("127.0.0.1", 0);
    ASSERT_TRUE(server.ok()) << server.error();
    server_ = std::move(*server);
    serving_ = std::thread([this] {
      serve_requests(*server_, [](HttpRequest request) {
        request.via_relay = true;
        return route_api_request(std::move(request));
      });
    });
    // The size is two full pieces plus 1000 bytes, so an upload takes three. The filler repeats
    // every 251 bytes, which does not divide a piece evenly, so a piece stored twice or at the
    // wrong offset changes the content and fails the comparison.
    scene_ = "BLENDER-v304";
    for (size_t i = 0; scene_.size() < 2 * piece + 1000; ++i)
      scene_.push_back(static_cast<char>(i * 7919 % 251));
    std::ofstream(scene_file_, std::ios::binary) << scene_;
  }
  // Runs even when an ASSERT ended SetUp early, in which case there may be no server and no
  // thread. Otherwise close() has to come first so that the serving loop ends; join() would wait
  // forever without it, and destroying an unjoined thread ends the process.
  void TearDown() override {
    if (!server_) return;
    server_->close();
    serving_.join();
  }

  std::string base() const { return "http://127.0.0.1:" + std::to_string(server_->port()); }
  // The pause callback records the seconds instead of sleeping, so retry delays can be checked
  // without waiting for them. The context points into the fixture and must not outlive it.
  ClientContext context(const std::string& address) {
    return ClientContext{
        address,
        {{"Authorization", "Bearer " + key_}},
        http_agent(60),
        &out_,
        [this](std::chrono::seconds pause) { pauses_.push_back(static_cast<int>(pause.count())); }};
  }
  // With a job id the upload resumes that job; without one a new job is made.
  Status submit(const ClientContext& client, std::optional<std::string> job = std::nullopt) {
    return client_submit(client, scene_file_, "1-2", "64x64", 4, job);
  }
  // Gives an empty string unless exactly one job exists, so a stray second job fails the caller's
  // checks instead of being picked at random.
  std::string only_job_id() {
    auto jobs = all_jobs();
    return jobs.size() == 1 ? json_str(jobs[0], "id") : "";
  }
  // Plays the renderer: two frames, then the job is done.
  void finish_render(const std::string& id) {
    fs::create_directories(job_dir(id) / "frames");
    std::ofstream(job_dir(id) / "frames" / "f_000001.png") << std::string(3000, '1');
    std::ofstream(job_dir(id) / "frames" / "f_000002.png") << std::string(3000, '2');
    // The lock spans both the load and the state change, because the server thread works on the
    // same job store.
    std::lock_guard guard(app().job_lock);
    auto job = load_job(id);
    ASSERT_TRUE(job);
    set_job_state(*job, "done", Json{{"finished", now_secs()}});
  }

  // Declared first because the initializers of scene_file_ and config_file_ call dir_.path(), and
  // members are initialized in declaration order.
  TempDir dir_;
  std::string key_;
  std::unique_ptr<HttpServer> server_;
  std::thread serving_;
  std::string scene_;
  fs::path scene_file_ = dir_.path() / "scene.blend";
  fs::path config_file_ = dir_.path() / "config.json";
  std::ostringstream out_;
  std::vector<int> pauses_;
};

TEST_F(ClientWorkerTest, SubmitWaitAndDownload) {
  ClientContext client = context(base());
  ASSERT_TRUE(submit(client).ok()) << out_.str();
  std::string id = only_job_id();
  ASSERT_TRUE(is_job_id(id));
  // Progress is rounded down after each piece: 1048576 of 2098152 bytes is 49.98%, shown as 49,
  // and 2097152 is 99.95%, shown as 99. The carriage returns redraw one line.
  EXPECT_EQ(out_.str(),
            "job " + id + "\n\r49%\r99%\r100%\n{\"job_id\":\"" + id + "\",\"state\":\"validating\"}\n");
  EXPECT_EQ(read_file(job_dir(id) / "scene.blend").value_or(""), scene_);
  EXPECT_EQ(load_job(id).value()["requester"], "key:laptop");

  finish_render(id);
  out_.str("");
  fs::path archive = dir_.path() / "out.zip";
  ASSERT_TRUE(client_wait(client, id, archive).ok());
  auto bytes = read_file(archive).value_or("");
  EXPECT_EQ(out_.str(),
            "done 2/2\nsaved " + archive.string() + " " + std::to_string(bytes.size()) + " bytes\n");
  // The fallbacks differ, "" above and "-" here, so two unreadable files do not compare as equal.
  EXPECT_EQ(bytes, read_file(job_dir(id) / "frames.zip").value_or("-"));
  EXPECT_EQ(bytes.substr(0, 4), "PK\x03\x04");
  // The job was already done at the first look, so waiting needed no pause.
  EXPECT_TRUE(pauses_.empty());
}

TEST_F(ClientWorkerTest, UploadResumesAfterLostConnections) {
  // Connection 0 is the submission; the answer to every piece is lost.
  CuttingProxy proxy(server_->port(), [](size_t connection) { return connection >= 1; });
  Status stopped = submit(context(proxy.url()));
  std::string id = only_job_id();
  ASSERT_FALSE(stopped.ok());
  // The client counts only acknowledged bytes. No answer came back, so it reports 0 although the
  // worker has stored a piece.
  EXPECT_EQ(stopped.error().rfind("upload stopped at 0: {\"error\":\"cannot reach the worker: ", 0), 0u)
      << stopped.error();
  EXPECT_TRUE(stopped.error().ends_with("  (resume with --job " + id + ")"));
  // The delay doubles from 3 seconds and is capped at 60, so 48 is followed by 60 and not 96.
  EXPECT_EQ(pauses_, (std::vector<int>{3, 6, 12, 24, 48, 60, 60}));
  // The first piece did reach the worker; its repeats met the moved offset.
  EXPECT_EQ(load_job(id).value()["received"], piece);

  // More than one piece is left: the resumed upload uses the worker's piece size.
  out_.str("");
  ASSERT_TRUE(submit(context(base()), id).ok()) << out_.str();
  // There is no 49% this time: the upload continues at the worker's offset of one piece, so the
  // first piece sent already brings it to 99%.
  EXPECT_EQ(out_.str(),
            "job " + id + "\n\r99%\r100%\n{\"job_id\":\"" + id + "\",\"state\":\"validating\"}\n");
  EXPECT_EQ(read_file(job_dir(id) / "scene.blend").value_or(""), scene_);
}

TEST_F(ClientWorkerTest, DownloadResumesFromAPartialFile) {
  ASSERT_TRUE(submit(context(base())).ok());
  std::string id = only_job_id();
  finish_render(id);
  ClientContext client = context(base());
  fs::path archive = dir_.path() / "out.zip";
  ASSERT_TRUE(client_download(client, id, archive).ok());
  const std::string whole = read_file(archive).value_or("");
  // The two 3000-byte frames would shrink to almost nothing if compressed, so this also shows that
  // they are stored as they are. It leaves over 4500 bytes to fetch after the 1500 kept below,
  // which takes several pieces of 1000.
  ASSERT_GT(whole.size(), 6000u);

  std::ofstream(archive, std::ios::trunc | std::ios::binary) << whole.substr(0, 1500);
  client.download_piece = 1000;
  ASSERT_TRUE(client_download(client, id, archive).ok());
  EXPECT_EQ(read_file(archive).value_or(""), whole);
  ASSERT_TRUE(client_download(client, id, archive).ok());  // already complete
  EXPECT_EQ(read_file(archive).value_or(""), whole);
  EXPECT_TRUE(
      out_.str().ends_with("saved " + archive.string() + " " + std::to_string(whole.size()) + " bytes\n"));
}

TEST_F(ClientWorkerTest, RealBlenderRendersTheSubmittedSceneAfterApproval) {
  if (test_blender().empty()) GTEST_SKIP() << "no Blender on this machine";
  // Replaces the filler file from SetUp with a real scene at the same path, which submit() then
  // uploads.
  make_test_scenes({{scene_file_.string(), "frames=1-2"}});
  ClientContext client = context(base());
  ASSERT_TRUE(submit(client).ok()) << out_.str();
  std::string id = only_job_id();
  std::optional<double> sweep_instant;
  // Ticks until the scheduler reports nothing more to do, at most ten times so that a stuck job
  // cannot loop forever. Both calls share sweep_instant, as successive ticks of one scheduler
  // would.
  auto run_passes = [&] {
    for (int pass = 0; pass < 10 && runner_tick(sweep_instant); ++pass) {
    }
  };
  run_passes();
  ASSERT_EQ(load_job(id).value()["state"], "awaiting_approval") << load_job(id).value();

  std::ostringstream ctl_out;
  // ctl finds the job through the config file alone, whose root is the one the app state was built
  // from.
  ASSERT_TRUE(ctl_run(config_file_, {"approve", id}, ctl_out).ok());
  EXPECT_TRUE(ctl_out.str().ends_with("approved\n"));
  run_passes();
  ASSERT_EQ(load_job(id).value()["state"], "done")
      << load_job(id).value() << read_file(job_dir(id) / "render.log").value_or("");

  out_.str("");
  fs::path archive = dir_.path() / "frames.zip";
  ASSERT_TRUE(client_wait(client, id, archive).ok());
  EXPECT_TRUE(out_.str().starts_with("done 2/2\nsaved " + archive.string()));
  std::string listing;
  // testzip() gives None when every member's checksum is right, so the expected line covers intact
  // data, the exact frame names and the PNG signature at once.
  auto unzip = ChildProcess::spawn({"/usr/bin/python3",
                                    {"-c",
                                     "import sys, zipfile; z = zipfile.ZipFile(sys.argv[1]); "
                                     "print(z.testzip(), sorted(z.namelist()), "
                                     "all(z.read(n).startswith(b'\\x89PNG') for n in z.namelist()))",
                                     archive.string()},
                                    std::nullopt,
                                    {},
                                    dir_.path() / "unzip.out"});
  ASSERT_TRUE(unzip.ok());
  ASSERT_TRUE(unzip->wait(std::chrono::seconds(60)));
  EXPECT_EQ(read_file(dir_.path() / "unzip.out").value_or(""),
            "None ['f_000001.png', 'f_000002.png'] True\n");
}

}  // namespace
