// The install for real, under a real systemd booted in a box of its own
// (tests/support/systemd_box.sh): the unit runs the worker and Blender under
// the service's account, a job goes through the relay with an API key and is
// approved by the local owner with ctl (through sudo), the service brings a
// killed worker back, and the uninstall with /purge leaves the system folders
// as they were. Needs root (it runs as root in CI); elsewhere it skips.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <sstream>
#include <thread>

#include "access/auth.h"
#include "access/http_client.h"
#include "jobs/client.h"
#include "jobs/jobs.h"
#include "os/accounts.h"
#include "os/file.h"
#include "os/socket.h"
#include "runtime/app.h"
#include "support/blender.h"
#include "support/child_files.h"
#include "support/systemd_box.h"
#include "support/temp_dir.h"
#include "support/test_relay.h"

namespace {

using namespace std::chrono_literals;

constexpr const char* owner = "velmor-owner";
constexpr const char* unit = "ZuvaGPUWorker.service";

// Every file and folder under the system folders setup writes, with its
// mode, owner and size; the account files by their text.
std::map<std::string, std::string> system_state(const SystemdBox& box) {
  std::map<std::string, std::string> state;
  for (const char* folder : {"/etc", "/opt", "/var/lib", "/usr/share/applications", "/home"}) {
    std::error_code error;
    fs::path top = box.outside(folder);
    for (auto it = fs::recursive_directory_iterator(top, error); !error && it != fs::recursive_directory_iterator();
         it.increment(error)) {
      std::string name = it->path().filename().string();
      // The account tools' backups and lock.
      if (it->path().parent_path() == top && (name.ends_with('-') || name == ".pwd.lock")) continue;
      struct stat info {};
      if (::lstat(it->path().c_str(), &info) != 0) continue;
      state[it->path().string()] = std::to_string(info.st_mode) + " " + std::to_string(info.st_uid) + ":" +
                                   std::to_string(info.st_gid) + " " +
                                   (S_ISREG(info.st_mode) ? std::to_string(info.st_size) : "");
    }
  }
  for (const char* file : {"passwd", "group", "shadow", "gshadow"}) {
    state[file] = read_file(box.outside(fs::path("/etc") / file)).value_or("");
  }
  return state;
}

// What differs between two states, one line per path.
std::string differences(const std::map<std::string, std::string>& before,
                        const std::map<std::string, std::string>& after) {
  std::string lines;
  for (const auto& [path, value] : before) {
    auto found = after.find(path);
    if (found == after.end()) lines += "gone: " + path + "\n";
    else if (found->second != value) lines += "changed: " + path + ": " + value + " -> " + found->second + "\n";
  }
  for (const auto& [path, value] : after) {
    if (!before.contains(path)) lines += "new: " + path + "\n";
  }
  return lines;
}

// The processes inside the box: "<user> <command line>" a line.
std::string processes(const SystemdBox& box) { return box.run({"ps", "-eo", "user:32=,args="}).output; }

bool runs_as(const std::string& listing, const std::string& user, const std::string& command) {
  std::istringstream lines(listing);
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with(user + " ") && line.find(command) != std::string::npos) return true;
  }
  return false;
}

std::string trimmed(const std::string& text) { return std::string(trim_white(text)); }

// The service's main process and its worker child (ids inside the box).
std::pair<std::string, std::string> service_processes(const SystemdBox& box) {
  std::string main = trimmed(box.run({"systemctl", "show", "-p", "MainPID", "--value", unit}).output);
  std::string child = trimmed(box.run({"ps", "-o", "pid=", "--ppid", main}).output);
  return {main, child};
}

TEST(RealInstallTest, ServiceRunsUnderItsOwnAccountAndPurgeLeavesTheSystemAsItWas) {
  if (::geteuid() != 0) GTEST_SKIP() << "a real install needs root";
  if (test_blender().empty()) GTEST_SKIP() << "no Blender on this machine";
  TempDir work;
  fs::create_directories(work.path() / "box");
  auto booted = SystemdBox::boot(work.path() / "box");
  ASSERT_TRUE(booted) << booted.error();
  SystemdBox& box = **booted;

  // The local owner: an ordinary account that may use sudo.
  ASSERT_EQ(box.run({"useradd", "--create-home", "--user-group", "--shell", "/bin/sh", owner}).code, 0);
  fs::path sudoers = box.outside("/etc/sudoers.d/velmor-owner");
  ASSERT_TRUE(write_file_synced(sudoers, std::string(owner) + " ALL=(ALL:ALL) NOPASSWD: ALL\n", 0440));
  auto owner_account = account_under(box.replaced_root(), owner);
  ASSERT_TRUE(owner_account);
  std::map<std::string, std::string> before = system_state(box);

  TestRelay relay;
  std::string name = "real-" + std::to_string(::getpid());
  // Ports of its own, away from the ones other setup tests search from.
  uint16_t port = 28931;
  while (!tcp_port_free(port) || !tcp_port_free(port + 1)) port += 10;
  SystemdBox::Ran installed = box.run({"env", "TMPDIR=/tmp", "SUDO_USER=" + std::string(owner),
                                       "SUDO_UID=" + std::to_string(owner_account->uid),
                                       "SUDO_GID=" + std::to_string(owner_account->gid), VELMOR_BINARY, "setup",
                                       "/silent", "/noopen", "/nosleep", "/name=" + name,
                                       "/invite=" + std::string(TestRelay::invite), "/relay=" + relay.url(),
                                       "/blender=" + test_blender().string(), "/port=" + std::to_string(port)});
  ASSERT_EQ(installed.code, 0) << installed.output;
  EXPECT_EQ(box.run({"systemctl", "is-active", unit}).output, "active\n");
  ASSERT_TRUE(relay.wait_until([&] { return relay.link_open(); }, 60s));
  auto account = account_under(box.replaced_root(), "velmor");
  ASSERT_TRUE(account);
  std::string listing = processes(box);
  EXPECT_TRUE(runs_as(listing, "velmor", "/opt/velmor/velmor service --config")) << listing;
  EXPECT_TRUE(runs_as(listing, "velmor", "/opt/velmor/velmor worker --config")) << listing;

  // An API key in the installed worker's own store (kept the account's), and a job through the relay.
  fs::path data = box.outside("/var/lib/velmor");
  auto config = read_json_file(box.outside("/opt/velmor/app/config.json"));
  ASSERT_TRUE(config);
  EXPECT_EQ((*config)["local_owners"], Json::array({owner}));
  (*config)["root"] = data.string();
  install_app_state_for_tests(make_app_state(*config, box.outside("/opt/velmor/app")));
  auto key = create_api_key("real install");
  ASSERT_TRUE(key) << key.error();
  for (auto& entry : fs::recursive_directory_iterator(data / "data/auth")) {
    ASSERT_EQ(::lchown(entry.path().c_str(), account->uid, account->gid), 0);
  }
  fs::path scene = work.path() / "scene.blend";
  make_test_scenes({{scene.string(), "frames=1-1"}});
  std::ostringstream out;
  ClientContext client{relay.public_url(name),
                       {{"Authorization", "Bearer " + *key}},
                       http_agent(60),
                       &out,
                       [](std::chrono::seconds pause) { std::this_thread::sleep_for(pause); }};
  Status submitted = client_submit(client, scene, "1-1", "64x64", 4, std::nullopt);
  ASSERT_TRUE(submitted) << submitted.error() << "\n" << out.str();
  auto jobs = all_jobs();
  ASSERT_EQ(jobs.size(), 1u);
  std::string job = json_str(jobs[0], "id");
  // Blender runs under the account too: watched while it validates and renders.
  bool blender_as_service = false;
  auto reaches = [&](const std::string& state) {
    return wait_until(
        [&] {
          blender_as_service = blender_as_service || runs_as(processes(box), "velmor", "blender");
          return json_str(load_job(job).value_or(Json::object()), "state") == state;
        },
        180s);
  };
  ASSERT_TRUE(reaches("awaiting_approval")) << load_job(job).value_or(Json::object());

  // The owner approves with ctl, which reads root's config.json through sudo.
  SystemdBox::Ran approved = box.run({"setpriv", "--reuid=" + std::string(owner), "--regid=" + std::string(owner),
                                      "--init-groups", "--", "/opt/velmor/velmor", "ctl", "approve", job});
  ASSERT_EQ(approved.code, 0) << approved.output;
  EXPECT_NE(approved.output.find("approved"), std::string::npos) << approved.output;
  ASSERT_TRUE(reaches("done")) << load_job(job).value_or(Json::object());
  EXPECT_TRUE(blender_as_service);
  Status downloaded = client_wait(client, job, work.path() / "frames.zip");
  ASSERT_TRUE(downloaded) << downloaded.error() << "\n" << out.str();
  EXPECT_EQ(read_file(work.path() / "frames.zip"), read_file(job_dir(job) / "frames.zip"));

  // A worker killed outright comes back under the same service.
  auto [main, worker] = service_processes(box);
  ASSERT_FALSE(worker.empty()) << main;
  size_t links = relay.links_accepted();
  ASSERT_EQ(box.run({"kill", "-9", worker}).code, 0);
  EXPECT_TRUE(relay.wait_until([&] { return relay.links_accepted() > links && relay.link_open(); }, 60s));
  auto [main_after, worker_after] = service_processes(box);
  EXPECT_EQ(main_after, main);
  EXPECT_FALSE(worker_after.empty());
  EXPECT_NE(worker_after, worker);
  EXPECT_EQ(box.run({"systemctl", "is-active", unit}).output, "active\n");

  // Away with everything, the data and the account included.
  SystemdBox::Ran removed =
      box.run({"env", "TMPDIR=/tmp", "/opt/velmor/velmor", "setup", "/uninstall", "/silent", "/purge"});
  ASSERT_EQ(removed.code, 0) << removed.output;
  EXPECT_NE(box.run({"systemctl", "is-active", unit}).output, "active\n");
  EXPECT_EQ(box.run({"systemctl", "list-unit-files", unit}).output.find(unit), std::string::npos);
  EXPECT_FALSE(account_under(box.replaced_root(), "velmor"));
  EXPECT_FALSE(runs_as(processes(box), "velmor", ""));
  EXPECT_EQ(differences(before, system_state(box)), "");
}

}  // namespace
