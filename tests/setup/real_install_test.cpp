// The install on this machine itself: the real systemd runs the unit, a job
// goes through the installed worker, and the uninstall leaves nothing behind.
// It changes the machine, so it runs only where systemd is PID 1 and the test
// runs as root; elsewhere it skips and says why.
#include <gtest/gtest.h>
#include <unistd.h>

#include <set>
#include <sstream>
#include <thread>

#include "access/auth.h"
#include "access/http_client.h"
#include "jobs/client.h"
#include "jobs/ctl.h"
#include "jobs/jobs.h"
#include "os/file.h"
#include "os/process.h"
#include "runtime/app.h"
#include "support/blender.h"
#include "support/child_files.h"
#include "support/temp_dir.h"
#include "support/test_relay.h"

namespace {

using namespace std::chrono_literals;

// The system folders an install writes into, and what they hold.
std::set<std::string> system_files() {
  std::set<std::string> files;
  for (const char* folder : {"/etc/systemd/system", "/usr/share/applications", "/etc/xdg/autostart",
                             "/etc/systemd/sleep.conf.d", "/etc/velmor"}) {
    std::error_code error;
    for (auto it = fs::recursive_directory_iterator(folder, error);
         !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
      files.insert(
          it->path().string() + " " +
          std::to_string(fs::is_regular_file(it->path(), error) ? fs::file_size(it->path(), error) : 0));
    }
  }
  return files;
}

struct Ran {
  int code = -1;
  std::string output;
};

Ran run(const fs::path& program, const std::vector<std::string>& args, const fs::path& output) {
  SpawnOptions options;
  options.program = program;
  options.args = args;
  options.output_file = output;
  std::error_code ignored;
  fs::remove(output, ignored);
  auto child = ChildProcess::spawn(options);
  if (!child) return {-1, child.error()};
  auto status = child->wait(5min);
  return {status ? status->code : -1, read_file(output).value_or("")};
}

TEST(RealInstallTest, ServiceUnderSystemdRendersAJobAndUninstallLeavesNothing) {
  if (read_file("/proc/1/comm").value_or("") != "systemd\n") {
    GTEST_SKIP() << "systemd is not PID 1 on this machine, so the installed service cannot run under it";
  }
  if (::geteuid() != 0) GTEST_SKIP() << "installing on this machine needs root";
  if (test_blender().empty()) GTEST_SKIP() << "no Blender on this machine";
  TempDir work;
  TestRelay relay;
  std::string id = std::to_string(::getpid());
  std::string service = "VelmorTest" + id, unit = service + ".service", name = "real-" + id;
  fs::path dir = work.path() / "opt", data = work.path() / "data";
  std::vector<std::string> where = {"/service=" + service, "/dir=" + dir.string(), "/data=" + data.string()};
  std::set<std::string> before = system_files();

  std::vector<std::string> args = {"setup",
                                   "/silent",
                                   "/noopen",
                                   "/nosleep",
                                   "/name=" + name,
                                   "/invite=" + std::string(TestRelay::invite),
                                   "/relay=" + relay.url(),
                                   "/blender=" + test_blender().string()};
  args.insert(args.end(), where.begin(), where.end());
  Ran installed = run(VELMOR_BINARY, args, work.path() / "install.out");
  struct Uninstall {
    std::vector<std::string> args;
    fs::path output;
    bool done = false;
    ~Uninstall() {
      if (!done) run(VELMOR_BINARY, args, output);
    }
  } uninstall{{"setup", "/uninstall", "/silent", "/purge"}, work.path() / "uninstall.out"};
  uninstall.args.insert(uninstall.args.end(), where.begin(), where.end());
  ASSERT_EQ(installed.code, 0) << installed.output;
  EXPECT_EQ(run("systemctl", {"is-active", unit}, work.path() / "state").output, "active\n");
  ASSERT_TRUE(relay.wait_until([&] { return relay.link_open(); }, 60s));

  // A key for the test, in the installed worker's own store, and a job through the relay.
  fs::path config_path = dir / "app/config.json";
  auto config = read_json_file(config_path);
  ASSERT_TRUE(config);
  install_app_state_for_tests(make_app_state(*config, dir / "app"));
  auto key = create_api_key("real install");
  ASSERT_TRUE(key) << key.error();
  fs::path scene = work.path() / "scene.blend";
  make_test_scenes({{scene.string(), "frames=1-1"}});
  std::ostringstream out;
  ClientContext client{relay.public_url(name),
                       {{"Authorization", "Bearer " + *key}},
                       http_agent(60),
                       &out,
                       [](std::chrono::seconds pause) { std::this_thread::sleep_for(pause); }};
  ASSERT_TRUE(client_submit(client, scene, "1", "64x64", 4, std::nullopt)) << out.str();
  auto jobs = all_jobs();
  ASSERT_EQ(jobs.size(), 1u);
  std::string job = json_str(jobs[0], "id");
  ASSERT_TRUE(wait_until(
      [&] { return json_str(load_job(job).value_or(Json::object()), "state") == "awaiting_approval"; }, 120s))
      << load_job(job).value_or(Json::object());
  std::ostringstream ctl_out;
  ASSERT_TRUE(ctl_run(config_path, {"approve", job}, ctl_out)) << ctl_out.str();
  ASSERT_TRUE(client_wait(client, job, work.path() / "frames.zip")) << out.str();
  EXPECT_EQ(read_file(work.path() / "frames.zip"), read_file(job_dir(job) / "frames.zip"));

  uninstall.done = true;
  Ran removed = run(VELMOR_BINARY, uninstall.args, uninstall.output);
  ASSERT_EQ(removed.code, 0) << removed.output;
  EXPECT_NE(run("systemctl", {"is-active", unit}, work.path() / "state").output, "active\n");
  EXPECT_EQ(run("systemctl", {"list-unit-files", unit}, work.path() / "state").output.find(unit),
            std::string::npos);
  EXPECT_FALSE(fs::exists(dir));
  EXPECT_FALSE(fs::exists(data));
  EXPECT_EQ(system_files(), before);
}

}  // namespace
