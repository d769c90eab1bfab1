/*
 * Runs the ctl commands against job folders written by hand under a temporary root and compares
 * the printed text or error, along with the control files left behind. Most tests call ctl_run in
 * this process and pass in whether a service manager is running, while shell scripts placed on
 * PATH stand in for systemctl and sudo and log how they were called. The last three start the
 * built program instead, since exit codes, file ownership and the rerun through sudo show only in
 * a real process. The expected job lines are shared constants that match the records SetUp writes.
 */
#include "jobs/ctl.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <sstream>

#include "os/file.h"
#include "os/process.h"
#include "os/service_manager.h"
#include "os/system_paths.h"
#include "support/temp_dir.h"
#include "web/text.h"

namespace {

// Job ids are 16 lowercase hex digits. The order of these three differs from the order of their
// creation times, so a list sorted by id would not pass for one sorted by age.
constexpr const char* awaiting_id = "00000000000000a1";
constexpr const char* queued_id = "00000000000000b2";
constexpr const char* done_id = "00000000000000c3";
constexpr double created = 1'800'000'000;  // 2027-01-15 08:00 UTC

Json job(const std::string& id, const std::string& state, double at, Json settings) {
  return {{"id", id}, {"state", state}, {"created", at}, {"settings", std::move(settings)}};
}

class CtlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Job times are printed in local time, so the zone is fixed to keep the expected lines the
    // same on every machine; tzset() makes the C library take up the change.
    setenv("TZ", "UTC", 1);
    tzset();
    write_config({{"root", root().string()}});
    put_job(awaiting_id, job(awaiting_id, "awaiting_approval", created + 60,
                             {{"filename", "a_very_long_scene_name_that_goes_on.blend"},
                              {"size", 123'456'789},
                              {"frame_start", 1},
                              {"frame_end", 24},
                              {"resolution_x", 1920},
                              {"resolution_y", 1080},
                              {"samples", 128}}));
    // Deliberately malformed settings: a fractional and a text frame number, negative samples, and
    // no size or resolution. See queued_line for how they print.
    put_job(queued_id,
            job(queued_id, "queued", created,
                {{"filename", "s.blend"}, {"frame_start", 2.7}, {"frame_end", "x"}, {"samples", -3.9}}));
    put_job(done_id, job(done_id, "done", created + 120, {{"filename", "d.blend"}, {"size", 50'000}}));
    fs::create_directories(jobs() / "00000000000000d4");
    // A record that does not parse. Listings leave it out, and naming it gives "no such job".
    std::ofstream(jobs() / "00000000000000d4" / "job.json") << "{not json";
  }

  fs::path root() const { return dir_.path() / "root"; }
  fs::path jobs() const { return root() / "data" / "jobs"; }
  fs::path config() const { return dir_.path() / "config.json"; }
  fs::path control() const { return root() / "control"; }

  void write_config(const Json& value) { std::ofstream(config()) << value.dump(); }
  // The folder name is passed apart from the record, so a test can make it disagree with the id
  // stored inside.
  void put_job(const std::string& folder, const Json& record) {
    fs::create_directories(jobs() / folder);
    std::ofstream(jobs() / folder / "job.json") << record.dump(2);
  }

  // Runs one command; the printed text, or "error: <text>".
  std::string ctl(std::vector<std::string> args, ServiceManager manager = ServiceManager::running) {
    // The manager defaults to running, so results do not depend on whether the test machine uses
    // systemd.
    std::ostringstream out;
    Status result = ctl_run(config(), args, out, manager);
    return result ? out.str() : "error: " + result.error();
  }

  // A systemctl on PATH that logs its arguments and ends with `exit_code`.
  fs::path fake_systemctl(int exit_code, const std::string& extra = "") {
    // The script appends one line per call, so the log shows the order of calls as well as their
    // arguments. Lines in `extra` run before the exit. The usual folders stay on PATH behind the
    // fake one, because the script may need tools such as sleep.
    fs::path bin = dir_.path() / "bin";
    fs::create_directories(bin);
    fs::path log = dir_.path() / "systemctl.log";
    std::ofstream(bin / "systemctl") << "#!/bin/sh\necho \"$@\" >> '" << log.string() << "'\n"
                                     << extra << "exit " << exit_code << "\n";
    fs::permissions(bin / "systemctl", fs::perms::owner_all);
    setenv("PATH", (bin.string() + ":/usr/bin:/bin").c_str(), 1);
    return log;
  }

  TempDir dir_;
};

// The file name is cut to 28 characters, and the size is in units of 1024 * 1024 bytes: 123456789
// / 1048576 gives 117.7.
const std::string awaiting_line =
    "00000000000000a1  awaiting_approval 01-15 08:01  a_very_long_scene_name_that_    117.7 MB  frames 1-24  "
    "1920x1080  128 spp";
// Fractions are cut toward zero, so 2.7 prints as 2 and -3.9 as -3. The text "x" and the absent
// fields count as 0.
const std::string queued_line =
    "00000000000000b2  queued            01-15 08:00  s.blend                           0.0 MB  frames 2-0  "
    "0x0  "
    "-3 spp";
// 50000 bytes is about 0.05 MB, which prints as 0.0.
const std::string done_line =
    "00000000000000c3  done              01-15 08:02  d.blend                           0.0 MB  frames 0-0  "
    "0x0  "
    "0 spp";

TEST_F(CtlTest, ListPrintsReadableJobsOldestFirst) {
  // This record has neither state nor settings, so those columns stay blank or zero. Created ten
  // seconds before the queued job, it shows 07:59 and comes first.
  put_job("notes", {{"id", "notes"}, {"created", created - 10}});  // any folder name counts here
  EXPECT_EQ(ctl({"list"}),
            "notes                    01-15 07:59                                    0.0 MB  frames 0-0  0x0 "
            " 0 spp\n" +
                queued_line + "\n" + awaiting_line + "\n" + done_line + "\n");
}

TEST_F(CtlTest, SizesReadAsOnTheDashboard) {
  for (double size : {1024.0 * 1024, 20.0 * 1024 * 1024, 20'000'000.0, 99.94 * 1024 * 1024}) {
    std::string line = ctl_print_job(job(done_id, "done", created, {{"filename", "d.blend"}, {"size", size}}));
    std::string page = dash::bytes(size);
    // The number is right-aligned in 8 columns. Taking the 3 characters of " MB" off the
    // dashboard's text gives its width: "1.0 MB" has a 3-character number and so needs 5 spaces
    // before it.
    EXPECT_NE(line.find(std::string(8 - (page.size() - 3), ' ') + page + "  frames"), std::string::npos)
        << line << " / " << page;
  }
}

TEST_F(CtlTest, ShowPrintsLineDetailsAndStoredProgress) {
  Json record = job(done_id, "done", created + 120, {{"filename", "d.blend"}, {"size", 50'000}});
  record["requester"] = "key:laptop";
  record["started"] = 5;
  put_job(done_id, record);
  std::ofstream(jobs() / done_id / "progress.json") << "{\"frame\": 3}";
  // Fields the record lacks are printed as null instead of being left out, and the progress file
  // is passed on as its raw text.
  EXPECT_EQ(ctl({"show", done_id}),
            done_line +
                "\n{\n  \"error\": null,\n  \"finished\": null,\n  \"problems\": null,\n"
                "  \"requester\": \"key:laptop\",\n  \"scene_info\": null,\n"
                "  \"started\": 5\n}\nprogress: {\"frame\": 3}\n");
  EXPECT_EQ(ctl({"show", queued_id}).find("progress"), std::string::npos);
}

// The job folders belong to the service's account while ctl may run as root:
// a link there is never followed and a FIFO never waited on.
TEST_F(CtlTest, JobFilesAreReadOnlyAsRegularFiles) {
  const fs::path outside = dir_.path() / "outside.json";
  // The link's target is a valid record, so following it would put secret.blend in the list.
  std::ofstream(outside) << job(done_id, "done", created, {{"filename", "secret.blend"}}).dump();
  fs::remove(jobs() / queued_id / "job.json");
  fs::create_symlink(outside, jobs() / queued_id / "job.json");
  // Nothing ever writes to this FIFO, so an ordinary blocking open for reading would hang the
  // test.
  ASSERT_EQ(::mkfifo((jobs() / done_id / "progress.json").c_str(), 0600), 0);
  EXPECT_EQ(ctl({"list"}).find("secret.blend"), std::string::npos);
  EXPECT_EQ(ctl({"show", queued_id}), "error: no such job");
  EXPECT_EQ(ctl({"show", done_id}).find("progress"), std::string::npos);
}

TEST_F(CtlTest, JobCommandsCheckTheIdAndTheState) {
  struct Case {
    std::vector<std::string> args;
    std::string printed;
  };
  // The checks run in order: the form of the id, then whether a readable record exists, then its
  // state. The capital A fails at the first, the unknown id and the broken record at the second.
  const Case cases[] = {
      {{"approve"}, "error: bad job id"},
      {{"approve", "00000000000000A1"}, "error: bad job id"},
      {{"approve", "0000000000000099"}, "error: no such job"},
      {{"show", "00000000000000d4"}, "error: no such job"},
      {{"approve", queued_id}, "error: job is queued, not awaiting approval"},
      {{"reject", done_id}, "error: job is done, not awaiting approval"},
      {{"cancel", done_id}, "error: job is done"},
  };
  for (const Case& c : cases) EXPECT_EQ(ctl(c.args), c.printed) << c.args[0];
  // A refused command leaves nothing behind, not even the control folder.
  EXPECT_FALSE(fs::exists(control()));
}

TEST_F(CtlTest, ApproveRejectAndCancelWriteControlFiles) {
  // Approving only drops a file and leaves job.json as it was. The job is therefore still awaiting
  // approval on the next line, and the reject is accepted too.
  EXPECT_EQ(ctl({"approve", awaiting_id}), awaiting_line + "\napproved\n");
  EXPECT_EQ(ctl({"reject", awaiting_id}), awaiting_line + "\nrejected\n");
  EXPECT_EQ(ctl({"cancel", queued_id}), "cancel requested\n");
  for (const fs::path& file :
       {control() / "approvals" / (std::string(awaiting_id) + ".approve"),
        control() / "approvals" / (std::string(awaiting_id) + ".reject"), control() / "cancel" / queued_id}) {
    auto text = read_file(file);
    ASSERT_TRUE(text) << file;
    EXPECT_EQ(*text, format_local_time(now_secs(), "%c") + "\n");
  }
}

TEST_F(CtlTest, ControlFilesAreNamedByTheCheckedIdNotTheRecord) {
  // Used as a file name under control/approvals or control/cancel, this id would climb three
  // levels and land directly in the temporary folder, where the last two checks look.
  put_job(awaiting_id, {{"id", "../../../escaped"}, {"state", "awaiting_approval"}});
  // The printed line does show the record's own id, which proves that the hostile value was read.
  ASSERT_EQ(ctl({"approve", awaiting_id}).substr(0, 3), "../");
  ASSERT_EQ(ctl({"cancel", awaiting_id}), "cancel requested\n");
  EXPECT_TRUE(fs::exists(control() / "approvals" / (std::string(awaiting_id) + ".approve")));
  EXPECT_TRUE(fs::exists(control() / "cancel" / awaiting_id));
  EXPECT_FALSE(fs::exists(dir_.path() / "escaped.approve"));
  EXPECT_FALSE(fs::exists(dir_.path() / "escaped"));
}

TEST_F(CtlTest, OffAndOnSwitchTheControlFileOnly) {
  fs::create_directories(root() / "data");
  // A second switch file in the data folder, which ctl must neither remove nor report. Only
  // control/OFF is its own.
  std::ofstream(root() / "data" / "OFF") << "paused";
  // Switching on when no control file exists succeeds as well.
  EXPECT_EQ(ctl({"on"}), "worker ON\n");
  EXPECT_EQ(ctl({"off"}), "worker OFF: no new submissions, no new jobs start\n");
  EXPECT_TRUE(fs::exists(control() / "OFF"));
  EXPECT_EQ(ctl({"on"}), "worker ON\n");
  EXPECT_FALSE(fs::exists(control() / "OFF"));
  EXPECT_TRUE(fs::exists(root() / "data" / "OFF"));
}

TEST_F(CtlTest, UnknownCommandPrintsHelpAndBadConfigFails) {
  EXPECT_EQ(ctl({"help"}), std::string(ctl_help_text) + "\n");
  std::ofstream(config()) << "[";
  EXPECT_EQ(ctl({"list"}), "error: cannot read " + config().string());
}

TEST_F(CtlTest, StatusReportsTheCtlSwitchAndOpenJobs) {
  // systemctl status exits with 3 for a service that is not running. The status command must still
  // succeed and list the jobs.
  fs::path log = fake_systemctl(3);
  std::ofstream(root() / "data" / "OFF") << "paused";
  // No command at all means status. The done job is missing because only open jobs are listed, and
  // the switch reads ON in spite of the data folder's OFF file.
  EXPECT_EQ(ctl({}), "switch: ON\n" + queued_line + "\n" + awaiting_line + "\n");
  ASSERT_EQ(ctl({"off"}).substr(0, 10), "worker OFF");
  EXPECT_EQ(ctl({"status"}).substr(0, 12), "switch: OFF\n");
  // Two entries for three commands: off did not call systemctl.
  EXPECT_EQ(read_file(log).value_or(""),
            "status --no-pager ZuvaRenderWorker\nstatus --no-pager ZuvaRenderWorker\n");
}

TEST_F(CtlTest, WithoutSystemdNoServiceIsReportedAndTheOpenJobsAreListed) {
  // This fake would succeed if called, so the absent log at the end proves that systemctl was
  // never started.
  fs::path log = fake_systemctl(0);
  const std::string no_service = "no worker service is installed: this machine does not run systemd";
  const std::pair<const char*, std::string> cases[] = {
      {"status",
       "switch: ON\nservice: not installed (this machine does not run systemd)\n" + queued_line + "\n" +
           awaiting_line + "\n"},
      {"stop", "error: " + no_service},
      {"start", "error: " + no_service},
  };
  for (const auto& [command, printed] : cases) EXPECT_EQ(ctl({command}, ServiceManager::absent), printed) << command;
  EXPECT_FALSE(fs::exists(log));
}

TEST_F(CtlTest, StopAndStartDriveTheServiceManager) {
  // The configured service name replaces the default, ZuvaRenderWorker, which the other tests see.
  write_config({{"root", root().string()}, {"service", "velmor-worker"}});
  fs::path log = fake_systemctl(0);
  EXPECT_EQ(ctl({"stop"}), "worker service stopped and disabled (running render killed)\n");
  EXPECT_EQ(ctl({"start"}), "worker service enabled and started\n");
  // The order matters: stop comes before disable, and enable before start.
  EXPECT_EQ(read_file(log).value_or(""),
            "stop velmor-worker\ndisable velmor-worker\nenable velmor-worker\nstart velmor-worker\n");
}

TEST_F(CtlTest, ServiceManagerFailuresAreReported) {
  fake_systemctl(5);
  // The error names the step that failed, which is the first of the two in each command.
  EXPECT_EQ(ctl({"stop"}), "error: systemctl stop ZuvaRenderWorker: exit code 5");
  EXPECT_EQ(ctl({"start"}), "error: systemctl enable ZuvaRenderWorker: exit code 5");
  // With no systemctl to be found, the message gives the system's reason and not an exit code.
  setenv("PATH", (dir_.path() / "nowhere").c_str(), 1);
  EXPECT_EQ(ctl({"stop"}),
            "error: cannot run systemctl stop ZuvaRenderWorker: systemctl: No such file or directory");
  fake_systemctl(0, "sleep 30\n");
  // Called directly because ctl_run offers no time limit to set; 200 ms against a 30-second sleep
  // keeps the test short.
  EXPECT_EQ(control_service(ServiceAction::stop, "x", std::chrono::milliseconds(200)).error(),
            "systemctl stop x: did not finish in time");
}

TEST_F(CtlTest, ProgramEndsWithCodeOneWhenACommandFails) {
  fake_systemctl(5);
  auto run = [&](std::vector<std::string> args) {
    // The output name is taken before "ctl" is put in front, so each command writes its own file,
    // such as stop.out.
    fs::path output = dir_.path() / (args[0] + ".out");
    args.insert(args.begin(), "ctl");
    args.insert(args.end(), {"--config", config().string()});
    auto child = ChildProcess::spawn({VELMOR_BINARY, args, std::nullopt, {}, output});
    EXPECT_TRUE(child.ok());
    auto status = child->wait(std::chrono::seconds(30));
    // -2 stands for a child that did not finish in time and cannot be confused with the expected 0
    // or 1.
    return std::pair(status ? status->code : -2, read_file(output).value_or(""));
  };
  // The child finds out for itself whether systemd runs here, so the expected text depends on the
  // machine. There is no "error: " in front, since that comes from the fixture's ctl().
  const std::string stop_failure = systemd_running()
                                       ? "systemctl stop ZuvaRenderWorker: exit code 5\n"
                                       : "no worker service is installed: this machine does not run systemd\n";
  const std::pair<std::vector<std::string>, std::string> failures[] = {
      {{"stop"}, stop_failure},
      {{"cancel", done_id}, "job is done\n"},
  };
  for (const auto& [args, printed] : failures) {
    auto [code, output] = run(args);
    EXPECT_EQ(code, 1) << args[0];
    EXPECT_EQ(output, printed) << args[0];
  }
  EXPECT_FALSE(fs::exists(control() / "cancel" / done_id));
  EXPECT_EQ(run({"list"}).first, 0);
}

// Installed as a service, the data folder is the service account's and
// config.json root's: root's ctl writes control files as the folder's owner,
// everyone else's ctl goes through sudo.
TEST_F(CtlTest, RootWritesControlFilesAsTheDataFoldersOwner) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  // Others get only the right to pass through the folder, which another account needs to reach the
  // paths below it.
  fs::permissions(dir_.path(), fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
  for (auto& entry : fs::recursive_directory_iterator(root())) ASSERT_EQ(::lchown(entry.path().c_str(), 65534, 65534), 0);
  // The recursive walk covers what is inside the root but not the root itself.
  ASSERT_EQ(::lchown(root().c_str(), 65534, 65534), 0);
  fs::path output = dir_.path() / "ctl.out";
  for (const char* command : {"approve", "off"}) {
    auto child = ChildProcess::spawn(
        {VELMOR_BINARY, {"ctl", "--config", config().string(), command, awaiting_id}, std::nullopt, {}, output});
    ASSERT_TRUE(child.ok());
    auto status = child->wait(std::chrono::seconds(30));
    ASSERT_TRUE(status && status->code == 0) << read_file(output).value_or("");
  }
  // ctl had to create the folders too, so they are checked along with the files.
  for (const fs::path& made : {control(), control() / "approvals", control() / "approvals" / (std::string(awaiting_id) + ".approve"),
                               control() / "OFF"}) {
    struct stat info {};
    ASSERT_EQ(::lstat(made.c_str(), &info), 0) << made;
    EXPECT_EQ(info.st_uid, 65534u) << made;
    EXPECT_EQ(info.st_gid, 65534u) << made;
  }
}

TEST_F(CtlTest, WhoCannotReadTheConfigurationRunsItAgainThroughSudo) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to play another user";
  fs::permissions(dir_.path(), fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
  // The file belongs to root, as the test does, so the child's account cannot read it.
  fs::permissions(config(), fs::perms::owner_read | fs::perms::owner_write);
  fs::path bin = dir_.path() / "bin", record = dir_.path() / "record";
  fs::create_directories(bin);
  fs::create_directories(record);
  fs::permissions(record, fs::perms::all);
  // The fake accepts the -v call, which in sudo checks credentials, and logs any other call. Its
  // exit code 7 must come back as ctl's own.
  std::ofstream(bin / "sudo") << "#!/bin/sh\n[ \"$1\" = -v ] && exit 0\necho \"$@\" > " << (record / "args").string()
                              << "\nexit 7\n";
  // A script has to be readable as well as executable, since the shell opens it as the other
  // account.
  fs::permissions(bin / "sudo", fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec);
  SpawnOptions options{VELMOR_BINARY, {"ctl", "--config", config().string(), "list"},
                       std::map<std::string, std::string>{{"PATH", bin.string() + ":/usr/bin:/bin"}}, {},
                       record / "ctl.out"};
  options.account = ChildAccount{65534, 65534, {}};
  auto child = ChildProcess::spawn(options);
  ASSERT_TRUE(child.ok()) << child.error();
  auto status = child->wait(std::chrono::seconds(30));
  ASSERT_TRUE(status);
  EXPECT_EQ(status->code, 7) << read_file(record / "ctl.out").value_or("");
  // The rerun names the program by its full path and repeats the arguments unchanged. The leading
  // -- ends sudo's own options, so nothing after it is taken as one.
  EXPECT_EQ(read_file(record / "args"),
            "-- " + fs::canonical(VELMOR_BINARY).string() + " ctl --config " + config().string() + " list\n");
}

}  // namespace
