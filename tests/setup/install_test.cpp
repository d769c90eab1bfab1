/*
 * Runs the built setup program as a child process against a temporary install root, with a local
 * HTTP server in the relay's place and a fake systemctl, and then checks exit codes, printed text,
 * files, modes and owners. SilentSetupTest provides that root, and run_setup starts the program
 * with a controlled environment and collects its output. Some tests run setup several times on the
 * same root, so their steps depend on what the earlier runs left there. The later tests call the
 * device, Blender, key, registration and uninstall functions directly in the test process. The
 * ownership checks expect uid 0, so those tests have to run as root.
 */
#include "setup/install.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>

#include "desktop/desktop.h"
#include "os/accounts.h"
#include "os/desktop_entry.h"
#include "os/file.h"
#include "os/process.h"
#include "os/running_programs.h"
#include "os/system_paths.h"
#include "os/value_store.h"
#include "setup/uninstall.h"
#include "support/blender.h"
#include "support/files.h"
#include "support/temp_dir.h"
#include "support/test_http_server.h"
#include "support/test_keys.h"

namespace {

// Uses lstat, so a symbolic link reports its own mode and not its target's. A path that cannot be
// read gives 0, which makes a comparison with an expected mode fail without ending the test.
unsigned mode_of(const fs::path& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) return 0;
  // The mask drops the file type and keeps the permission, set-id and sticky bits: 0100644 for a
  // regular file becomes 0644.
  return info.st_mode & 07777;
}

// An unreadable file becomes a visible placeholder, so a failed comparison prints what is wrong
// and callers need no check of their own.
std::string text_of(const fs::path& path) { return read_file(path).value_or("<missing>"); }

// "<uid>:<gid>" of the file itself.
std::string owner_of(const fs::path& path) {
  // The ids stay numeric because the accounts under test live in the install root's etc/passwd,
  // where the machine's own user lookup would not find them.
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) return "<missing>";
  return std::to_string(info.st_uid) + ":" + std::to_string(info.st_gid);
}

// Replaces an existing file. The stream is a temporary that closes at the end of its statement, so
// a process started afterwards reads the whole text. Scripts written this way still need their
// execute permission set.
void write_text(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << text;
}

// Runs `velmor setup <args>` with the fake systemctl first on PATH and the
// temporary folder inside the test's own folder.
struct SetupRun {
  // Exit codes of a finished process lie between 0 and 255, so -1 marks a run that did not start
  // or gave no status, and it fails a check for 0 as well as one for 1.
  int exit_code = -1;
  std::string output;
};

// `launcher`: a program and its arguments that run the setup (setpriv, to run it as another user).
SetupRun run_setup(const fs::path& work, const std::vector<std::string>& args,
                   const std::map<std::string, std::string>& extra = {},
                   const std::vector<std::string>& launcher = {}) {
  // The defaults for each run. The fixture folder comes first on PATH so that a plain "systemctl"
  // finds the fake, and SUDO_USER is the user the install later records as the local owner.
  std::map<std::string, std::string> environment = {
      {"PATH", std::string(VELMOR_FIXTURE_DIR) + ":/usr/sbin:/usr/bin:/sbin:/bin"},
      {"TMPDIR", (work / "tmp").string()},
      {"HOME", (work / "home").string()},
      {"SUDO_USER", "alice"},
      {"FAKE_SYSTEMCTL_LOG", (work / "systemctl.log").string()},
  };
  // Applied after the defaults, so an entry with the same name replaces one of them, as
  // SUDO_USER=bob does in the autostart test.
  for (const auto& [name, value] : extra) environment[name] = value;
  // TMPDIR points here, so the folder has to exist before the child starts.
  fs::create_directories(work / "tmp");
  SpawnOptions options;
  options.program = VELMOR_BINARY;
  options.args = {"setup"};
  if (!launcher.empty()) {
    options.program = launcher.front();
    // Both insertions go to the front, so their order matters: the program is put before "setup"
    // first, then the launcher's own arguments before that. With setpriv the list becomes
    // --reuid=65534 --regid=65534 --clear-groups, the program, setup, and then the caller's
    // arguments.
    options.args.insert(options.args.begin(), VELMOR_BINARY);
    options.args.insert(options.args.begin(), launcher.begin() + 1, launcher.end());
  }
  options.args.insert(options.args.end(), args.begin(), args.end());
  options.environment = environment;
  options.output_file = work / "setup.out";
  std::error_code ignored;
  // Tests call this repeatedly with the same work folder, so the old output goes first and cannot
  // be taken for the new run's. On the first run there is nothing to remove, hence the ignored
  // error.
  fs::remove(options.output_file, ignored);
  auto child = ChildProcess::spawn(options);
  if (!child) return {};
  // The limit keeps a setup that hangs from holding up the test program; without a status the exit
  // code stays -1.
  auto status = child->wait(std::chrono::minutes(4));
  SetupRun run;
  run.exit_code = status ? status->code : -1;
  // Read only after the wait, when the child has written all it had to say.
  run.output = text_of(options.output_file);
  return run;
}

// The relay's answer for a name that is free: status 200 with an empty JSON object.
TestReply accept_registration(const TestRequest&) { return {200, {}, "{}"}; }

// Gives each test its own work folder, and an install root inside it that already has account
// files.
class SilentSetupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // GTEST_SKIP returns from SetUp and the test body is then not run, so no test sees the empty
    // root_.
    if (test_blender().empty()) GTEST_SKIP() << "no Blender on this machine";
    root_ = work_.path() / "root";
    write_account_files(root_);  // setup makes the service's account there
  }
  // The name has blanks and a capital on purpose: setup has to turn " Studio-1 " into "studio-1".
  // Port 0 leaves the worker's port to setup. The dashboard port is the caller's, because a
  // successful install needs something answering there. A test can append an argument to override
  // one of these, since the last value given counts.
  std::vector<std::string> install_args(uint16_t dashport, const std::string& relay) const {
    return {"/silent", "/noopen", "/nosleep", "/name= Studio-1 ", "/invite=inv", "/root=" + root_.string(),
            "/blender=" + test_blender().string(), "/relay=" + relay, "/port=0",
            "/dashport=" + std::to_string(dashport)};
  }
  // Holds all that a run touches: the install root, tmp, home, systemctl.log and setup.out.
  TempDir work_;
  fs::path root_;
};

// One root goes through four stages: install, uninstall that keeps the data, reinstall, and
// uninstall with /purge. Each stage checks what the one before it left, so they cannot be
// reordered or split without rebuilding that state.
TEST_F(SilentSetupTest, InstallWritesEveryFileAndUnitThenUninstallRemovesThem) {
  TestHttpServer relay(accept_registration);
  // The worker's local dashboard, as the service would open it.
  TestHttpServer dashboard([](const TestRequest&) { return TestReply{200, {}, "ok"}; });
  // The relay address is passed with a trailing slash; the printed address and config.json are
  // checked below against the form without it.
  SetupRun run = run_setup(work_.path(), install_args(dashboard.port(), relay.url("/")));
  ASSERT_EQ(run.exit_code, 0) << run.output;
  // Holds where Blender offers the CPU as its only device, which the "devices" check on
  // config.json relies on too.
  EXPECT_NE(run.output.find("Render device: CPU"), std::string::npos) << run.output;
  EXPECT_NE(run.output.find("Done. Your address: " + relay.url("") + "/studio-1"), std::string::npos);

  fs::path dir = root_ / "opt/velmor", data = root_ / "var/lib/velmor";
  // The registration: the key's hash, the trimmed lower-case name.
  auto requests = relay.requests();
  // Exactly one request: a retry or a second registration would show here. It is an ASSERT because
  // the following lines index the first element.
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].target, "/_register");
  EXPECT_EQ(requests[0].headers["user-agent"], "velmor-setup/1.0");
  std::string relay_id = text_of(data / "relay.id");
  // relay.id holds the name, a newline and the key. "studio-1" and the newline take 9 characters,
  // so the key starts at offset 9.
  ASSERT_EQ(relay_id.find("studio-1\n"), 0u);
  std::string key = relay_id.substr(9);
  EXPECT_EQ(key.size(), 43u);
  // The body is compared as one string, which fixes the order of the fields and the absence of
  // blanks. The relay gets the key's hash, while the key itself stays in relay.id and config.json.
  EXPECT_EQ(requests[0].body, "{\"invite\":\"inv\",\"key_hash\":\"" + sha256_hex(key) + "\",\"name\":\"studio-1\"}");

  // The service's own account, made under the install root.
  auto account = account_under(root_, "velmor");
  // Looked up in the install root's account files; the ids found here are the ones the ownership
  // checks below expect.
  ASSERT_TRUE(account);
  EXPECT_EQ(account->full_name, "Velmor render worker (ZuvaGPUWorker)");
  EXPECT_NE(text_of(root_ / "etc/group").find("velmor:x:" + std::to_string(account->gid) + ":"), std::string::npos);
  std::string service_owner = std::to_string(account->uid) + ":" + std::to_string(account->gid);

  // Files, their modes and owners: the data folder is the account's, config.json
  // root's and readable by the account's group, relay.id root's alone.
  EXPECT_EQ(mode_of(data), 0700u);
  EXPECT_EQ(owner_of(data), service_owner);
  EXPECT_EQ(mode_of(data / "relay.id"), 0600u);
  EXPECT_EQ(owner_of(data / "relay.id"), "0:0");
  // A key waits under this name until the relay has answered, so after an accepted registration
  // the file must be gone.
  EXPECT_FALSE(fs::exists(data / "relay.id.new"));
  EXPECT_EQ(mode_of(dir / "app/config.json"), 0640u);
  EXPECT_EQ(owner_of(dir / "app/config.json"), "0:" + std::to_string(account->gid));
  EXPECT_EQ(mode_of(dir / "velmor"), 0755u);
  EXPECT_EQ(text_of(dir / "velmor"), text_of(VELMOR_BINARY));
  struct stat program {}, app {};
  ASSERT_EQ(::stat((dir / "velmor").c_str(), &program), 0);
  // lstat does not follow links, so a symbolic link would fail S_ISREG below. The equal inode
  // number then shows that both names are one file and not two copies.
  ASSERT_EQ(::lstat((dir / "VelmorApp").c_str(), &app), 0);
  EXPECT_TRUE(S_ISREG(app.st_mode));
  EXPECT_EQ(app.st_ino, program.st_ino);  // a hard link
  // The window module beside the program, for the desktop app and the setup window.
  EXPECT_EQ(mode_of(dir / "velmor-window.so"), 0755u);
  EXPECT_EQ(text_of(dir / "velmor-window.so"), text_of(fs::path(VELMOR_BINARY).parent_path() / "velmor-window.so"));
  EXPECT_EQ(mode_of(dir / "app/blender_render.py"), 0644u);
  EXPECT_EQ(mode_of(dir / "app/blender_validate.py"), 0644u);

  auto config = read_json_file(dir / "app/config.json");
  ASSERT_TRUE(config);
  // The whole object is compared, so a missing or an additional field fails too. The key must be
  // the same one that relay.id holds.
  EXPECT_EQ((*config)["relay"], (Json{{"agent_key", key}, {"name", "studio-1"}, {"url", relay.url("")}}));
  // Comes from SUDO_USER, which run_setup sets to alice.
  EXPECT_EQ((*config)["local_owners"], Json::array({"alice"}));
  EXPECT_EQ((*config)["devices"], Json::array({"CPU"}));
  EXPECT_EQ((*config)["dashboard_port"], dashboard.port());
  EXPECT_EQ((*config)["root"], data.string());
  EXPECT_EQ((*config)["blender_exe"], test_blender().string());
  // 2147483648 is 2 to the power of 31, one more than a 32-bit int can hold, hence the LL suffix.
  EXPECT_EQ((*config)["limits"]["max_upload_bytes"], 2147483648LL);
  EXPECT_EQ((*config)["service"], "ZuvaGPUWorker");
  // With /port=0 the choice is setup's, so only the lower bound can be checked.
  EXPECT_GE((*config)["bind_port"].get<int>(), 8931);

  fs::path unit = root_ / "etc/systemd/system/ZuvaGPUWorker.service";
  EXPECT_EQ(mode_of(unit), 0644u);
  std::string unit_text = text_of(unit);
  // The program and config paths are quoted in the unit, so that systemd reads each as one
  // argument even with blanks in it.
  EXPECT_NE(unit_text.find("ExecStart=\"" + (dir / "velmor").string() + "\" service --config \"" +
                           (dir / "app/config.json").string() + "\"\n"),
            std::string::npos)
      << unit_text;
  EXPECT_NE(unit_text.find("Type=notify"), std::string::npos);
  EXPECT_NE(unit_text.find("User=velmor\nGroup=velmor\nSupplementaryGroups=video\n"), std::string::npos) << unit_text;
  EXPECT_NE(unit_text.find("ReadWritePaths=\"" + data.string() + "\"\n"), std::string::npos) << unit_text;
  // The newline belongs to each text. For CapabilityBoundingSet it proves that the value is empty,
  // which in systemd leaves the service no capabilities at all.
  for (const char* line : {"NoNewPrivileges=yes\n", "ProtectSystem=strict\n", "PrivateTmp=yes\n", "ProtectHome=yes\n",
                           "CapabilityBoundingSet=\n", "RestrictSUIDSGID=yes\n"}) {
    EXPECT_NE(unit_text.find(line), std::string::npos) << line;
  }
  std::string shortcut = text_of(root_ / "usr/share/applications/velmor.desktop");
  // The menu entry starts the hard link VelmorApp and not velmor, and passes the dashboard port
  // chosen at install.
  EXPECT_NE(shortcut.find("Exec=\"" + (dir / "VelmorApp").string() + "\" --port=" +
                          std::to_string(dashboard.port()) + "\n"),
            std::string::npos)
      << shortcut;
  // Written because install_args includes /nosleep. The service name is part of the file name.
  EXPECT_NE(text_of(root_ / "etc/systemd/sleep.conf.d/velmor-ZuvaGPUWorker.conf").find("AllowSuspend=no"),
            std::string::npos);
  auto entry = store_key(root_ / "etc/velmor/setup.json", "Uninstall/ZuvaGPUWorker");
  ASSERT_TRUE(entry);
  EXPECT_EQ((*entry)["DisplayName"], "Velmor");
  EXPECT_EQ((*entry)["DisplayVersion"], "3.0.0");
  EXPECT_EQ((*entry)["InstallLocation"], dir.string());
  EXPECT_NE(text_of(work_.path() / "tmp/VelmorSetup.log").find("Reserving your address..."), std::string::npos);
  // The exact text fixes both the calls and their order: systemd has to reload before it knows the
  // new unit, and only then can the unit be enabled and started.
  EXPECT_EQ(text_of(work_.path() / "systemctl.log"),
            "daemon-reload\nenable ZuvaGPUWorker.service\nstart ZuvaGPUWorker.service\n");

  // A file of the owner's in the program folder, and one the worker wrote in the data folder.
  write_text(dir / "notes.txt", "mine");
  // The test writes this as root, so it belongs to 0:0. The reinstall below has to hand it over to
  // the service's account.
  write_text(data / "data/jobs/j/job.json", "{}");
  // The fake adds a line per call, so the log is cleared to leave only the uninstall's calls for
  // the next comparison.
  fs::remove(work_.path() / "systemctl.log");
  // No /dir or /data is needed, because the defaults under the same /root are the folders the
  // install used.
  SetupRun removed = run_setup(work_.path(), {"/uninstall", "/silent", "/root=" + root_.string()});
  ASSERT_EQ(removed.exit_code, 0) << removed.output;
  EXPECT_NE(removed.output.find("Removed.\nVelmor was removed. Your rendered files are kept in " + data.string()),
            std::string::npos)
      << removed.output;
  // The service is stopped before its unit is disabled, and the reload comes last so that systemd
  // forgets the removed unit.
  EXPECT_EQ(text_of(work_.path() / "systemctl.log"),
            "stop ZuvaGPUWorker.service\ndisable ZuvaGPUWorker.service\ndaemon-reload\n");
  // The program folder itself is not in this list because notes.txt keeps it in place, while
  // sleep.conf.d goes, as nothing else was in it.
  for (const fs::path& gone : {dir / "velmor", dir / "VelmorApp", dir / "velmor-window.so", dir / "app", unit,
                               root_ / "usr/share/applications/velmor.desktop",
                               root_ / "etc/systemd/sleep.conf.d/velmor-ZuvaGPUWorker.conf", root_ / "etc/systemd/sleep.conf.d"}) {
    EXPECT_FALSE(fs::exists(gone)) << gone;
  }
  EXPECT_FALSE(fs::exists(root_ / "etc/velmor"));  // the last uninstall entry took the store along
  EXPECT_EQ(text_of(dir / "notes.txt"), "mine");
  EXPECT_EQ(text_of(data / "data/jobs/j/job.json"), "{}");
  EXPECT_TRUE(account_under(root_, "velmor"));  // it still owns the data kept

  // A reinstall takes over what root left in the data folder.
  EXPECT_EQ(owner_of(data / "data/jobs/j/job.json"), "0:0");

  // Again, and away with the data this time.
  SetupRun again = run_setup(work_.path(), install_args(dashboard.port(), relay.url("/")));
  ASSERT_EQ(again.exit_code, 0) << again.output;
  EXPECT_EQ(text_of(data / "relay.id"), relay_id);  // the same name keeps its key
  EXPECT_EQ(owner_of(data / "data/jobs/j/job.json"), service_owner);
  // The folder was made by the test too, so this shows that the change of owner covers folders as
  // well as files.
  EXPECT_EQ(owner_of(data / "data/jobs/j"), service_owner);
  SetupRun purged = run_setup(work_.path(), {"/uninstall", "/silent", "/purge", "/root=" + root_.string()});
  ASSERT_EQ(purged.exit_code, 0) << purged.output;
  EXPECT_FALSE(fs::exists(data));
  // The two closing texts differ: only an uninstall that leaves the data may say that it is kept.
  EXPECT_EQ(purged.output.find("kept"), std::string::npos) << purged.output;
  EXPECT_NE(purged.output.find("Velmor was removed, and its data in " + data.string() + " with it."),
            std::string::npos);
  // With the data gone the account has nothing left to own, so it and its group are removed as
  // well.
  EXPECT_FALSE(account_under(root_, "velmor"));
  EXPECT_EQ(text_of(root_ / "etc/group").find("velmor"), std::string::npos);
}

TEST_F(SilentSetupTest, InstalledServiceRunsTheWorkerFromItsConfiguration) {
  TestHttpServer relay(accept_registration);
  // The fake service manager really starts the unit's ExecStart, so the install
  // only finishes when the installed copy reads its config.json and answers.
  std::map<std::string, std::string> manager = {{"FAKE_SYSTEMCTL_UNITS", (root_ / "etc/systemd/system").string()}};
  // Gives neither /port nor /dashport, so setup picks both, and the second is checked below to be
  // the first plus one.
  std::vector<std::string> args = {"/silent", "/noopen", "/name=studio", "/root=" + root_.string(),
                                   "/blender=" + test_blender().string(), "/relay=" + relay.url("")};
  SetupRun run = run_setup(work_.path(), args, manager);
  fs::path pid_file = work_.path() / "systemctl.log.pid";
  // Ends the started service when the test leaves, including through a failed ASSERT, so it has to
  // be declared before the first one. The pid file is read only in the destructor: after a normal
  // uninstall it no longer exists and nothing is killed.
  struct EndService {
    fs::path pid_file;
    ~EndService() {
      if (auto pid = read_file(pid_file)) kill_tree(std::atoi(pid->c_str()));
    }
  } end_service{pid_file};
  ASSERT_EQ(run.exit_code, 0) << run.output;
  auto config = read_json_file(root_ / "opt/velmor/app/config.json");
  ASSERT_TRUE(config);
  int dashport = (*config)["dashboard_port"].get<int>();
  EXPECT_EQ(dashport, (*config)["bind_port"].get<int>() + 1);
  // Written below the data folder by the running worker, which shows that it took its root from
  // config.json.
  EXPECT_TRUE(fs::exists(root_ / "var/lib/velmor/data/logs/server.log"));
  // The worker uses the scripts beside config.json, not copies of its own.
  EXPECT_FALSE(fs::exists(root_ / "var/lib/velmor/data/scripts"));
  // Gets the same manager settings as the install, so that the fake's stop acts on the process it
  // started.
  SetupRun removed = run_setup(work_.path(), {"/uninstall", "/silent", "/purge", "/root=" + root_.string()}, manager);
  ASSERT_EQ(removed.exit_code, 0) << removed.output;
  EXPECT_FALSE(fs::exists(pid_file));  // stopped
  EXPECT_FALSE(fs::exists(root_ / "opt/velmor"));
  EXPECT_FALSE(fs::exists(root_ / "var/lib/velmor"));
}

TEST_F(SilentSetupTest, EntriesReadBackAndUninstallRemovesOnlyTheAutostartEntriesOfThisProgram) {
  // Gives bob a home in the root's account file, so that his autostart folder is one the uninstall
  // could look into.
  write_text(root_ / "etc/passwd", text_of(root_ / "etc/passwd") + "bob:x:1001:1001::/home/bob:/bin/sh\n");
  TestHttpServer relay(accept_registration);
  TestHttpServer dashboard([](const TestRequest&) { return TestReply{200, {}, "ok"}; });
  // A program folder whose name a launcher misreads unless it is quoted by the rules.
  fs::path dir = root_ / "opt/vel%mor\\x";
  std::vector<std::string> args = install_args(dashboard.port(), relay.url(""));
  args.push_back("/dir=" + dir.string());
  SetupRun run = run_setup(work_.path(), args);
  ASSERT_EQ(run.exit_code, 0) << run.output;
  fs::path menu = root_ / "usr/share/applications/velmor.desktop";
  // The leading newline ties the match to the start of a line, and the text after the argument
  // shows that the quoting ended where it should.
  EXPECT_NE(text_of(menu).find("\nExec=" + desktop_exec_argument((dir / "VelmorApp").string()) + " --port="),
            std::string::npos)
      << text_of(menu);
  // Reads the quoted path back, so the writing and the reading of entries are checked against each
  // other.
  EXPECT_EQ(desktop_entry_program(menu), dir / "VelmorApp");

  // The entry the app writes for alice (the recorded owner), others that are not this program's.
  AppPort port{dashboard.port(), true};
  fs::path alice = root_ / "home/alice/.config/autostart", bob = root_ / "home/bob/.config/autostart";
  // Four entries, of which only this one may go. other.desktop starts the same program under
  // another file name, bob's has the right file name but a different program, and the system-wide
  // one also points elsewhere.
  write_text(alice / "velmor.desktop", "[Desktop Entry]\nExec=" + app_start_command(dir / "VelmorApp", port) + "\n");
  write_text(alice / "other.desktop", "[Desktop Entry]\nExec=" + app_start_command(dir / "VelmorApp", port) + "\n");
  write_text(bob / "velmor.desktop", "[Desktop Entry]\nExec=/elsewhere/VelmorApp --hidden\n");
  write_text(root_ / "etc/xdg/autostart/velmor.desktop", "[Desktop Entry]\nExec=/usr/bin/velmor app\n");
  // Runs with SUDO_USER=bob, so alice's entry cannot be found through the user who starts the
  // uninstall. The folder has to be named again because it is not the default.
  SetupRun removed =
      run_setup(work_.path(), {"/uninstall", "/silent", "/root=" + root_.string(), "/dir=" + dir.string()},
                {{"SUDO_USER", "bob"}});
  ASSERT_EQ(removed.exit_code, 0) << removed.output;
  EXPECT_FALSE(fs::exists(alice / "velmor.desktop"));
  EXPECT_TRUE(fs::exists(alice / "other.desktop"));
  EXPECT_TRUE(fs::exists(bob / "velmor.desktop"));
  EXPECT_TRUE(fs::exists(root_ / "etc/xdg/autostart/velmor.desktop"));
  EXPECT_FALSE(fs::exists(menu));
}

TEST_F(SilentSetupTest, RefusedNameKeepsTheAcceptedKey) {
  // Answers 409, name taken, to whatever is sent, so both runs below fail at the registration.
  TestHttpServer relay([](const TestRequest&) { return TestReply{409, {}, ""}; });
  fs::path data = root_ / "var/lib/velmor";
  std::string accepted(43, 'k');
  write_text(data / "relay.id", "studio-1\n" + accepted);
  // The install stops before it needs a dashboard, so nothing has to listen on port 9.
  std::vector<std::string> args = install_args(9, relay.url(""));
  // Comes after the /name from install_args and replaces it.
  args.push_back("/name=other");
  SetupRun run = run_setup(work_.path(), args);
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_NE(run.output.find("FAILED: The name \"other\" is taken. Choose another."), std::string::npos)
      << run.output;
  EXPECT_EQ(text_of(data / "relay.id"), "studio-1\n" + accepted);
  // The key sent for the refused name waits beside it, private, in case the relay knew it after all.
  std::string pending = text_of(data / "relay.id.new");
  // "other" and the newline are 6 characters, so substr(6) below is the key that was made for the
  // refused name.
  ASSERT_EQ(pending.find("other\n"), 0u);
  EXPECT_EQ(mode_of(data / "relay.id.new"), 0600u);
  auto requests = relay.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_NE(requests[0].body.find(sha256_hex(pending.substr(6))), std::string::npos);
  // Back under the owner's own name, the relay sees the accepted key's hash again.
  SetupRun again = run_setup(work_.path(), install_args(9, relay.url("")));
  EXPECT_EQ(again.exit_code, 1);
  // The list is a copy taken at the time of the call, so it is fetched again and now holds the
  // requests of both runs.
  requests = relay.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_NE(requests[1].body.find(sha256_hex(accepted)), std::string::npos) << requests[1].body;
  EXPECT_EQ(text_of(data / "relay.id"), "studio-1\n" + accepted);
  // A refused registration leaves no program behind, so setup has to register before it copies
  // files.
  EXPECT_FALSE(fs::exists(root_ / "opt/velmor/velmor"));
}

// The fake fails only the "start" call, with exit code 5. Setup must then fail as well and repeat
// that code in its message. As the start fails, no dashboard is needed on port 9.
TEST_F(SilentSetupTest, FailingServiceManagerFailsTheInstall) {
  TestHttpServer relay(accept_registration);
  SetupRun run = run_setup(work_.path(), install_args(9, relay.url("")),
                           {{"FAKE_SYSTEMCTL_EXIT", "5"}, {"FAKE_SYSTEMCTL_FAIL", "start"}});
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_NE(run.output.find("FAILED: systemctl failed (5): refused"), std::string::npos) << run.output;
}

TEST_F(SilentSetupTest, RefusalsReachTheCommandLine) {
  TestHttpServer relay(accept_registration);
  std::string root = "/root=" + root_.string(), blender = "/blender=" + test_blender().string();
  std::string name = "/name=studio", address = "/relay=" + relay.url("");
  // The cases follow the order of setup's own checks: later ones add the valid arguments that get
  // them past the earlier refusals. For port 65535 the dashboard would need 65536, which is no
  // longer a port number.
  struct Case {
    std::vector<std::string> args;
    std::string error;
  } cases[] = {
      {{"/silent", "/port=65535"},
       "Port 65535 leaves no room for the dashboard port; choose a lower /port= or give /dashport=."},
      {{"/silent", "/service=a-b"}, "bad service name"},
      {{"/silent", root, "/name=ab"}, "Name must be 3-24 small letters, digits or -."},
      {{"/silent", root, "/name=-abc"}, "Name must be 3-24 small letters, digits or -."},
      {{"/silent", root, "/name=" + std::string(25, 'a')}, "Name must be 3-24 small letters, digits or -."},
      {{"/silent", root, name, "/relay=///"}, "This build has no relay address; pass /relay=https://..."},
      {{"/silent", root, name, address, "/blender=/nonexistent/blender"},
       "Blender was not found. Install it from www.blender.org, then run this again."},
      {{"/silent", root, name, address, "/blender=" + root_.string()},
       "Blender was not found. Install it from www.blender.org, then run this again."},
      {{"/silent", root, name, address, blender, "/device=hip"}, "This PC does not have HIP."},
      {{"/uninstall", "/silent", root}, "Nothing to remove in " + (root_ / "opt/velmor").string()},
      // Without /silent the window opens, which needs a display.
      {{root}, "X11: The DISPLAY environment variable is missing"},
  };
  for (const Case& c : cases) {
    SetupRun run = run_setup(work_.path(), c.args);
    EXPECT_EQ(run.exit_code, 1) << c.args.back();
    // The newline makes the error end its line, so a longer message with the same start would
    // fail.
    EXPECT_NE(run.output.find(c.error + "\n"), std::string::npos) << c.args.back() << ": " << run.output;
    // Only a run without /silent shows the failure as a message.
    bool silent = std::find(c.args.begin(), c.args.end(), "/silent") != c.args.end();
    // Both sides are yes or no: the prefixed message has to appear without /silent and has to be
    // missing with it.
    EXPECT_EQ(run.output.find("Velmor: " + c.error) != std::string::npos, !silent) << run.output;
  }
  // All the refusals come before the registration and before the first file, so the relay saw no
  // request and no opt folder was made.
  EXPECT_TRUE(relay.requests().empty());
  EXPECT_FALSE(fs::exists(root_ / "opt"));
}

TEST_F(SilentSetupTest, UninstallWithoutAYesRemovesNothing) {
  // One program file is enough for the folder to count as an install; without it the run would end
  // with "Nothing to remove".
  write_text(root_ / "opt/velmor/velmor", "program");
  SetupRun run = run_setup(work_.path(), {"/uninstall", "/root=" + root_.string()});  // stdin: the null device
  // End of input counts as a no, and declining is not a failure, so the exit code is 0.
  EXPECT_EQ(run.exit_code, 0) << run.output;
  EXPECT_NE(run.output.find("Velmor: Remove Velmor from this PC?"), std::string::npos) << run.output;
  EXPECT_EQ(run.output.find("Removed."), std::string::npos);
  EXPECT_TRUE(fs::exists(root_ / "opt/velmor/velmor"));
}

TEST(ElevationTest, ElevatedRunsExitCodeIsPassedOn) {
  TempDir bin;
  // The fake sudo accepts the rights check "-v", drops a leading "--" and then replaces itself
  // with the command, so the command's exit code becomes its own.
  write_text(bin.path() / "sudo", "#!/bin/sh\n[ \"$1\" = -v ] && exit 0\n[ \"$1\" = -- ] && shift\nexec \"$@\"\n");
  fs::permissions(bin.path() / "sudo", fs::perms::owner_all);
  // Copied into a string, because the pointer from getenv may no longer be valid after setenv.
  std::string saved = std::getenv("PATH") ? std::getenv("PATH") : "";
  setenv("PATH", (bin.path().string() + ":" + saved).c_str(), 1);
  auto code = run_elevated("/bin/sh", {"-c", "exit 7"});
  // Put back before the first ASSERT, which would leave the test early and let later tests run
  // with the fake sudo.
  setenv("PATH", saved.c_str(), 1);
  ASSERT_TRUE(code) << code.error();
  EXPECT_EQ(*code, 7);
}

// Setup run by a user without the rights, where sudo refuses them (here: no
// terminal to ask the password on): sudo's reason and setup's failure reach
// the terminal, and without /silent the failure is also a message.
TEST(ElevationTest, RefusedRightsAreReportedNotSwallowed) {
  TempDir work;
  // Mode 0705. The setup runs as uid 65534, which falls under "others": it needs execute on each
  // folder to reach the script, and read so that the shell can load it.
  const fs::perms others_run = fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec;
  fs::path bin = work.path() / "bin";
  write_text(bin / "sudo", "#!/bin/sh\necho 'sudo: a terminal is required to read the password' >&2\nexit 1\n");
  for (const fs::path& path : {work.path(), bin, bin / "sudo"}) fs::permissions(path, others_run);
  const std::vector<std::string> as_nobody = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534",
                                              "--clear-groups"};
  // Replaces run_setup's PATH, so the refusing sudo is found before a real one.
  const std::map<std::string, std::string> path = {{"PATH", bin.string() + ":/usr/bin:/bin"}};
  for (bool silent : {true, false}) {
    std::vector<std::string> args = {"/name=studio"};
    if (silent) args.push_back("/silent");
    SetupRun run = run_setup(work.path(), args, path, as_nobody);
    EXPECT_EQ(run.exit_code, 1) << run.output;
    EXPECT_NE(run.output.find("sudo: a terminal is required to read the password\n"), std::string::npos)
        << run.output;
    EXPECT_NE(run.output.find("FAILED: Administrator rights are needed to install.\n"), std::string::npos)
        << run.output;
    // run_setup sets no DISPLAY, yet the run without /silent reports the missing rights, so these
    // are checked before a window is opened.
    EXPECT_EQ(run.output.find("Velmor: Administrator rights are needed to install.\n") != std::string::npos,
              !silent)
        << run.output;
  }
}

TEST(DeviceDetectionTest, RealBlenderListsTheCpuFromAPrivateFolder) {
  if (test_blender().empty()) GTEST_SKIP() << "no Blender on this machine";
  TempDir tmp;
  // A null pointer means the variable was not set, which is not the same as set to nothing. The
  // restore below therefore unsets it in that case, and does so before an ASSERT can leave the
  // test.
  const char* old = std::getenv("TMPDIR");
  std::string saved = old ? old : "";
  setenv("TMPDIR", tmp.path().c_str(), 1);
  auto devices = detect_devices(test_blender());
  if (old) setenv("TMPDIR", saved.c_str(), 1); else unsetenv("TMPDIR");
  ASSERT_TRUE(devices) << devices.error();
  EXPECT_EQ(*devices, std::vector<std::string>{"CPU"});
  EXPECT_TRUE(fs::is_empty(tmp.path()));  // the working folder is gone
}

TEST(DeviceDetectionTest, ScriptIsTheFixedText) {
  // A fake Blender that only copies the script it was given, to check the folder it ran from.
  TempDir tmp;
  fs::path fake = tmp.path() / "blender";
  // The fake takes its fourth argument as the script and its sixth as the result file. It records
  // the mode of the script's folder, copies the script out before that folder is removed, and
  // answers with an empty JSON list.
  write_text(fake, "#!/bin/sh\nstat -c %a \"$(dirname \"$4\")\" > " + (tmp.path() / "mode").string() +
                       "\ncp \"$4\" " + (tmp.path() / "copy.py").string() + "\necho '[]' > \"$6\"\n");
  fs::permissions(fake, fs::perms::owner_all);
  auto devices = detect_devices(fake);
  // A Blender that runs well but lists no device still counts as a failure, so this is the
  // expected result.
  ASSERT_FALSE(devices);
  EXPECT_EQ(devices.error(), "Blender could not list the render devices.");  // an empty list
  // Only the owner may enter the folder the script ran from.
  EXPECT_EQ(text_of(tmp.path() / "mode"), "700\n");
  std::string script = text_of(tmp.path() / "copy.py");
  EXPECT_EQ(script.size(), 508u);
  // The first line break plus 2 is the start of the second line, so the import has to open that
  // line. The script uses CR LF line ends.
  EXPECT_EQ(script.find("import bpy, json, sys\r\n"), script.find("\r\n") + 2);
}

TEST(DeviceChoiceTest, ChosenDeviceMovesToTheFront) {
  using List = std::vector<std::string>;
  // An empty error means that the choice succeeds. The device is matched in either case and moves
  // to the front while the others keep their order: "cuda" turns OPTIX, CUDA, CPU into CUDA,
  // OPTIX, CPU. An empty device changes nothing.
  struct Case {
    List detected;
    const char* device;
    List chosen;
    const char* error;
  } cases[] = {
      {{"OPTIX", "CUDA", "CPU"}, "cuda", {"CUDA", "OPTIX", "CPU"}, ""},
      {{"OPTIX", "CUDA", "CPU"}, "", {"OPTIX", "CUDA", "CPU"}, ""},
      {{"OPTIX", "CPU"}, "optix", {"OPTIX", "CPU"}, ""},
      {{"CPU"}, "hip", {}, "This PC does not have HIP."},
  };
  for (const Case& c : cases) {
    auto chosen = choose_device(c.detected, c.device);
    if (*c.error) {
      ASSERT_FALSE(chosen);
      EXPECT_EQ(chosen.error(), c.error);
    } else {
      ASSERT_TRUE(chosen) << chosen.error();
      EXPECT_EQ(*chosen, c.chosen);
    }
  }
}

TEST(BlenderDiscoveryTest, NewestVersionUnderOptWins) {
  TempDir root;
  // Nothing found is an empty string and not an error.
  EXPECT_EQ(find_blender(root.path()), "");
  write_text(root.path() / "usr/bin/blender", "");
  EXPECT_EQ(find_blender(root.path()), (root.path() / "usr/bin/blender").string());
  // Version parts are compared as numbers: 4.10 is newer than 4.9, although it sorts lower as
  // text. The winning folder also has a capital and a blank in its name.
  for (const char* folder : {"blender-3.6", "blender-4.9", "Blender 4.10", "blender-0.0"}) {
    write_text(root.path() / "opt" / folder / "blender", "");
  }
  fs::create_directories(root.path() / "opt/blender-9.9");  // no program inside
  write_text(root.path() / "opt/other-5.0/blender", "");     // not a Blender folder
  // The program in usr/bin is still there, so this also shows that a version under opt goes before
  // it.
  EXPECT_EQ(find_blender(root.path()), (root.path() / "opt/Blender 4.10/blender").string());
}

TEST(AgentKeyTest, SameNameKeepsItsKey) {
  TempDir data;
  std::string key(43, 'k');
  // A key is kept only when the name matches exactly, capitals included, and the key has its full
  // length; 29 characters are too few. CR LF line ends are accepted. In the other cases a new key
  // of 43 characters is made.
  struct Case {
    std::string file;
    bool kept;
  } cases[] = {{"studio\n" + key, true},         {"studio\r\n" + key + "\r\n", true},
               {"Studio\n" + key, false},        {"studio\n" + std::string(29, 'k'), false},
               {"other\n" + key, false},         {"studio", false}};
  for (const Case& c : cases) {
    write_text(data.path() / "relay.id", c.file);
    std::string made = read_or_make_agent_key(data.path(), "studio");
    EXPECT_EQ(made == key, c.kept) << c.file;
    EXPECT_EQ(made.size(), 43u);
  }
  // A key still waiting for the relay's answer is reused under its own name.
  std::string waiting(43, 'w');
  write_text(data.path() / "relay.id", "studio\n" + key);
  write_text(data.path() / "relay.id.new", "other\n" + waiting);
  EXPECT_EQ(read_or_make_agent_key(data.path(), "other"), waiting);
  // The pending key for "other" does not displace the accepted one: each name finds its own file.
  EXPECT_EQ(read_or_make_agent_key(data.path(), "studio"), key);
  fs::remove(data.path() / "relay.id");
  fs::remove(data.path() / "relay.id.new");
  // With both files gone, two calls give different keys. The function therefore makes a random key
  // and does not store it, which is left to its caller.
  EXPECT_NE(read_or_make_agent_key(data.path(), "studio"), read_or_make_agent_key(data.path(), "studio"));
}

TEST(RelayRegistrationTest, AnswersBecomeTheOwnersTexts) {
  TempDir dir;
  TestCertificates certificates = make_test_certificates(dir.path());
  // The handler captures this by reference, so one server can give a different answer for each
  // case.
  unsigned status = 200;
  TestHttpServer relay([&](const TestRequest&) { return TestReply{status, {}, ""}; }, &certificates);
  struct Case {
    unsigned status;
    std::string error;
  } cases[] = {{200, ""},
               {201, ""},
               {400, "Name must be 3-24 small letters, digits or -."},
               {403, "Wrong invite code."},
               {409, "The name \"studio\" is taken. Choose another."},
               {500, "Cannot reach " + relay.url("") + ": " + relay.url("/_register") + ": status code 500"}};
  for (const Case& c : cases) {
    status = c.status;
    // The invite code has blanks around it, and the body checked below shows it trimmed to "code".
    Status result = register_name(relay.url(""), "studio", " code ", "key", certificates.ca_file.string());
    EXPECT_EQ(result ? "" : result.error(), c.error) << c.status;
  }
  auto requests = relay.requests();
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests[0].headers["content-type"], "application/json");
  EXPECT_EQ(requests[0].body, "{\"invite\":\"code\",\"key_hash\":\"" + sha256_hex("key") + "\",\"name\":\"studio\"}");
  // Without the test CA the relay's certificate is not trusted.
  Status untrusted = register_name(relay.url(""), "studio", "", "key", "");
  ASSERT_FALSE(untrusted);
  EXPECT_EQ(untrusted.error().find("Cannot reach " + relay.url("") + ": "), 0u);
}

TEST(UninstallTest, RefusesTheRootHomeAndSystemFolders) {
  TempDir work;
  fs::path root = work.path() / "root";
  // Without purge the program folder is the one refused; with purge the program folder is a proper
  // one and the data folder is refused.
  struct Case {
    fs::path dir;
    fs::path data;
    bool purge;
  } cases[] = {{root, root / "var/lib/velmor", false},
               {root / "home/alice", root / "var/lib/velmor", false},
               {root / "usr", root / "var/lib/velmor", false},
               {root / "opt/velmor", root / "etc", true},
               {root / "opt/velmor", root, true}};
  for (const Case& c : cases) {
    // Both folders get a file that a real removal would delete, so the checks after the call can
    // tell whether anything was touched.
    write_text(c.dir / "velmor", "program");
    fs::create_directories(c.data);
    write_text(c.data / "relay.id", "x\ny");
    SetupOptions options;
    options.root = root;
    options.dir = c.dir;
    options.data = c.data;
    options.silent = true;
    options.purge = c.purge;
    ProgressLog log;
    Status result = run_uninstall(options, log);
    ASSERT_FALSE(result) << c.dir;
    fs::path refused = c.purge ? c.data : c.dir;
    EXPECT_EQ(result.error(),
              "Refusing to remove " + refused.string() + ": it is the root, a home folder or a system folder.");
    // Holds in the purge cases too, where only the data folder is refused: both folders are
    // checked before the first file is removed.
    EXPECT_TRUE(fs::exists(c.dir / "velmor"));
    EXPECT_TRUE(fs::exists(c.data / "relay.id"));
  }
  // The folder was not created, which gives the "nothing to remove" error and not a refusal.
  SetupOptions nothing;
  nothing.root = root;
  nothing.dir = root / "empty";
  nothing.silent = true;
  ProgressLog log;
  Status result = run_uninstall(nothing, log);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "Nothing to remove in " + (root / "empty").string());
}

TEST(UninstallTest, EndsOnlyProgramsRunningFromTheProgramFolder) {
  TempDir work;
  fs::path dir = work.path() / "opt/velmor";
  fs::create_directories(dir);
  // A real program that just waits, under the app's name. The second copy differs only in its
  // folder, so a search by name alone would end both.
  fs::copy_file("/bin/sleep", dir / "VelmorApp");
  fs::copy_file("/bin/sleep", work.path() / "VelmorApp");  // same name, elsewhere
  // Makes the folder count as an install, so the uninstall goes ahead.
  write_text(dir / "velmor", "program");
  SpawnOptions inside, outside;
  inside.program = dir / "VelmorApp";
  inside.args = {"60"};
  outside.program = work.path() / "VelmorApp";
  outside.args = {"60"};
  auto a = ChildProcess::spawn(inside);
  auto b = ChildProcess::spawn(outside);
  ASSERT_TRUE(a && b);
  SetupOptions options;
  options.root = work.path();
  options.dir = dir;
  options.data = work.path() / "data";
  options.silent = true;
  ProgressLog log;
  // Set for the uninstall, which runs inside the test process here, and unset again before an
  // ASSERT can return.
  setenv("TMPDIR", work.path().c_str(), 1);
  Status result = run_uninstall(options, log);
  unsetenv("TMPDIR");
  ASSERT_TRUE(result) << result.error();
  // The program would sleep for 60 seconds, so an end within 10 comes from the uninstall.
  EXPECT_TRUE(a->wait(std::chrono::seconds(10)));
  // No status yet means that the outside copy is still running. It is then killed and waited for,
  // so that it does not outlive the test.
  EXPECT_FALSE(b->poll());
  kill_tree(b->pid());
  b->wait();
  EXPECT_FALSE(fs::exists(dir));
}

}  // namespace
