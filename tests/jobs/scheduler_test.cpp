// Scheduler passes: sweep rules, local control files, restart recovery,
// validation verdicts and the render window, with injected clocks.
#include "jobs/scheduler.h"

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "jobs/jobs.h"
#include "jobs/prefs.h"
#include "jobs/runner.h"
#include "os/process.h"
#include "support/file_size_limit.h"
#include "support/job_world.h"

namespace {

const fs::path fake_blender = VELMOR_FIXTURE_DIR "/fake_blender";
// Both are in seconds, the unit of the clocks and of the times in a job record.
constexpr double hour = 3600;
constexpr double day = 86400;

// Clocks that stand still until a test assigns a new value. The lambdas hold this, so the object
// must live as long as something reads the time; the destructor puts the defaults back. The two
// polling periods still pass in real time and are short to keep the tests quick.
struct FixedClocks {
  FixedClocks() {
    job_timing().unix_now = [this] { return unix_now.load(); };
    job_timing().monotonic_now = [this] { return monotonic_now.load(); };
    job_timing().validation_poll = std::chrono::milliseconds(10);
    job_timing().supervision_period = std::chrono::milliseconds(10);
  }
  ~FixedClocks() { job_timing() = JobTiming(); }
  std::atomic<double> unix_now{2e9};
  // Tests that pass 5000 as the instant of the last sweep rely on this start value: no time has
  // gone by, so no sweep is due.
  std::atomic<double> monotonic_now{5000};
};

// The braces make a temporary stream that creates the file and closes it. With parentheses the
// statement would declare a variable named path. An existing file is emptied, and a missing parent
// folder means that no file appears.
void touch(const fs::path& path) { std::ofstream{path}; }

// A log that does not exist yet reads as empty, so a search in it finds nothing.
std::string server_log(JobWorld& world) { return read_file(world.state().logs / "server.log").value_or(""); }

TEST(SchedulerTest, SweepRules) {
  struct Case {
    const char* state;
    // Seconds since the job was last updated.
    double age;
    const char* after;  // nullptr: folder removed
    const char* error;
    bool upload_kept, scene_kept;
  };
  // The ages lie close to each limit: an upload expires after 24 hours, so one second more expires
  // it and 23:59 does not. Approval has 48 hours and final jobs are kept for 7 days. A done or
  // cancelled job loses its scene at the first sweep, while a failed one keeps it. Queued and
  // rendering jobs are left alone even after 30 days.
  const Case cases[] = {
      {"uploading", 24 * hour + 1, "expired", "upload not completed in time", false, true},
      {"uploading", 23 * hour + 59 * 60, "uploading", nullptr, true, true},
      {"awaiting_approval", 48 * hour + 1, "expired", "not approved in time", true, false},
      {"awaiting_approval", 47 * hour, "awaiting_approval", nullptr, true, true},
      {"done", hour, "done", nullptr, true, false},
      {"cancelled", hour, "cancelled", nullptr, true, false},
      {"failed", hour, "failed", nullptr, true, true},
      {"done", 7 * day + 1, nullptr, nullptr, false, false},
      {"failed", 7 * day + 1, nullptr, nullptr, false, false},
      {"queued", 30 * day, "queued", nullptr, true, true},
      {"rendering", 30 * day, "rendering", nullptr, true, true},
  };
  JobWorld world(fake_blender);
  FixedClocks clocks;
  std::vector<std::string> ids;
  // The jobs share one world, so a single sweep meets them side by side and must apply to each the
  // rule of its own state.
  for (const Case& c : cases) {
    std::string id = world.add_job(c.state);
    Json job = world.job(id);
    job["updated"] = clocks.unix_now - c.age;
    world.put_job(job);
    // Both files are made whatever the state, so that a missing one afterwards means the sweep
    // removed it.
    touch(job_dir(id) / "upload.part");
    touch(job_dir(id) / "scene.blend");
    fs::create_directories(job_dir(id) / "frames");
    touch(job_dir(id) / "frames" / "f_000001.png");
    ids.push_back(id);
  }
  sweep_jobs();
  for (size_t i = 0; i < ids.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(std::string(c.state) + " " + std::to_string(c.age));
    fs::path folder = job_dir(ids[i]);
    // The record went with the folder, so there is nothing more to read; the log is the remaining
    // trace of the job.
    if (!c.after) {
      EXPECT_FALSE(fs::exists(folder));
      EXPECT_NE(server_log(world).find("job " + ids[i] + " deleted after retention"), std::string::npos);
      continue;
    }
    Json job = world.job(ids[i]);
    EXPECT_EQ(job["state"], c.after);
    if (c.error) {
      EXPECT_EQ(job["error"], c.error);
    }
    EXPECT_EQ(fs::exists(folder / "upload.part"), c.upload_kept);
    EXPECT_EQ(fs::exists(folder / "scene.blend"), c.scene_kept);
    // Rendered frames stay for as long as the folder does, even where the scene or the upload is
    // removed.
    EXPECT_TRUE(fs::exists(folder / "frames" / "f_000001.png"));
  }
}

// chattr +i or -i on a path; false when this file system or user cannot.
bool set_immutable(const fs::path& path, bool immutable) {
  SpawnOptions options;
  options.program = "chattr";
  options.args = {immutable ? "+i" : "-i", path.string()};
  auto child = ChildProcess::spawn(options);
  // A failed spawn ends the expression before wait is called. A nonzero exit code, as from a file
  // system without this flag, gives false too.
  return child && child->wait()->code == 0;
}

TEST(SchedulerTest, RetentionRemovalThatFailsKeepsTheJobForTheNextSweep) {
  JobWorld world(fake_blender);
  FixedClocks clocks;
  std::string id = world.add_job("done");
  Json job = world.job(id);
  // Eight days is past the seven that a final job is kept.
  job["updated"] = clocks.unix_now - 8 * day;
  world.put_job(job);
  fs::path stuck = job_dir(id) / "frames";
  fs::create_directories(stuck);
  touch(stuck / "f_000001.png");
  // In an immutable folder not even root can delete an entry, so the removal fails for any user.
  // Setting the flag needs privileges, hence the skip.
  if (!set_immutable(stuck, true)) GTEST_SKIP() << "cannot make a folder immutable here";

  sweep_jobs();
  // The record has to outlive the failed removal, or the next sweep would have no job to try
  // again.
  EXPECT_EQ(world.job(id)["state"], "done");
  EXPECT_EQ(server_log(world).find("deleted after retention"), std::string::npos);

  // The flag must be off before going on: with it set, the folder could not be removed by the
  // sweep below or by a later clean-up.
  ASSERT_TRUE(set_immutable(stuck, false));
  sweep_jobs();
  EXPECT_FALSE(fs::exists(job_dir(id)));
  EXPECT_NE(server_log(world).find("job " + id + " deleted after retention"), std::string::npos);
}

TEST(SchedulerTest, SweepsOnFirstPassThenOncePerInterval) {
  JobWorld world(fake_blender);
  FixedClocks clocks;
  // Adds an upload 25 hours old, one hour past its limit, so its state tells whether a sweep has
  // run since.
  auto stale_upload = [&] {
    std::string id = world.add_job("uploading");
    Json job = world.job(id);
    job["updated"] = clocks.unix_now - 25 * hour;
    world.put_job(job);
    return id;
  };
  // Empty means that no sweep has run yet, which makes the first pass sweep at once.
  std::optional<double> sweep_instant;
  std::string first = stale_upload();
  // False: the pass found no job to validate or render. Sweeping does not count as work.
  EXPECT_FALSE(runner_tick(sweep_instant));
  EXPECT_EQ(world.job(first)["state"], "expired");
  EXPECT_EQ(sweep_instant, 5000);

  std::string second = stale_upload();
  // Exactly 600 s after the sweep at 5000 is still too early; the interval has to be exceeded, as
  // it is at 5600.5.
  clocks.monotonic_now = 5600;
  EXPECT_FALSE(runner_tick(sweep_instant));
  EXPECT_EQ(world.job(second)["state"], "uploading");
  clocks.monotonic_now = 5600.5;
  EXPECT_FALSE(runner_tick(sweep_instant));
  EXPECT_EQ(world.job(second)["state"], "expired");
  // The next interval counts from the reading at which this sweep ran, not from 5600.
  EXPECT_EQ(sweep_instant, 5600.5);
}

TEST(SchedulerTest, LocalControlFiles) {
  struct Case {
    const char* state;
    std::vector<std::string> files;  // under the control folder, "{}" = job id
    const char* after;
    const char* error;
    bool files_stay;  // the pass did not act on them
  };
  // An approval wins when both decisions are present. A decision file acts just on a job that
  // awaits approval, and a cancel on a job that is neither final nor rendering. A file that does
  // not apply stays where it is for the moment.
  const Case cases[] = {
      {"awaiting_approval", {"approvals/{}.approve", "approvals/{}.reject"}, "queued", nullptr, false},
      {"awaiting_approval", {"approvals/{}.reject"}, "rejected", "rejected locally", false},
      {"awaiting_approval", {"cancel/{}"}, "cancelled", nullptr, false},
      {"uploading", {"cancel/{}"}, "cancelled", nullptr, false},
      {"validating", {"cancel/{}"}, "cancelled", nullptr, false},
      {"queued", {"cancel/{}"}, "cancelled", nullptr, false},
      {"queued", {"approvals/{}.reject"}, "queued", nullptr, true},
      {"done", {"cancel/{}"}, "done", nullptr, true},
      {"rendering", {"cancel/{}"}, "rendering", nullptr, true},
  };
  JobWorld world(fake_blender);
  FixedClocks clocks;
  auto control_files_of = [&](const Case& c, const std::string& id) {
    std::vector<fs::path> files;
    // The loop variable is a copy, because replace changes the string and the table must keep its
    // placeholder.
    for (std::string file : c.files) files.push_back(world.state().control / file.replace(file.find("{}"), 2, id));
    return files;
  };
  // Local decisions go on while the worker is switched off.
  touch(world.state().control / "OFF");
  std::vector<std::string> ids;
  for (const Case& c : cases) {
    std::string id = world.add_job(c.state);
    touch(job_dir(id) / "scene.blend");
    for (const fs::path& file : control_files_of(c, id)) touch(file);
    ids.push_back(id);
  }
  // Equal to the clock, so this pass does not sweep and the changes below come from the control
  // files alone.
  std::optional<double> sweep_instant = 5000;
  EXPECT_FALSE(runner_tick(sweep_instant));
  for (size_t i = 0; i < ids.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(std::string(c.state) + " " + c.files[0]);
    Json job = world.job(ids[i]);
    EXPECT_EQ(job["state"], c.after);
    if (c.error) {
      EXPECT_EQ(job["error"], c.error);
    }
    // Approval is the one way into the queue that stamps the time. The job that was queued from
    // the start is left out.
    if (std::string(c.after) == "queued" && std::string(c.state) == "awaiting_approval") {
      EXPECT_EQ(job["approved_at"], 2e9);
    }
    if (std::string(c.after) == "cancelled") {
      EXPECT_EQ(job["finished"], 2e9);
    }
    // A rejection removes the scene in the same pass; a cancelled job still has it until a sweep
    // comes.
    EXPECT_EQ(fs::exists(job_dir(ids[i]) / "scene.blend"), std::string(c.after) != "rejected");
    for (const fs::path& file : control_files_of(c, ids[i])) EXPECT_EQ(fs::exists(file), c.files_stay) << file;
  }
  // The sweep removes what can no longer act on a final job.
  sweep_jobs();
  EXPECT_FALSE(fs::exists(world.state().control / "cancel" / ids[7]));
  EXPECT_TRUE(fs::exists(world.state().control / "cancel" / ids[8]));
  // Switched off: the approved job stays queued.
  EXPECT_EQ(world.job(ids[0])["state"], "queued");
  // The missing argument file shows that the approved job was not even prepared for a run.
  EXPECT_FALSE(fs::exists(job_dir(ids[0]) / "render_args.json"));
}

// On a full disk a state change that cannot be saved removes no file; the
// next pass makes it.
TEST(SchedulerTest, UnsavableStateChangeKeepsTheFiles) {
  struct Case {
    const char* state;
    double age;
    bool reject_file;
    const char* file;  // removed by the change
    const char* after;
  };
  // The first two cases are one hour past their limits of 24 and 48 hours. The third has age 0, so
  // nothing but the local rejection can change it.
  const Case cases[] = {
      {"uploading", 25 * hour, false, "upload.part", "expired"},
      {"awaiting_approval", 49 * hour, false, "scene.blend", "expired"},
      {"awaiting_approval", 0, true, "scene.blend", "rejected"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.state) + (c.reject_file ? " rejected locally" : " expiring"));
    JobWorld world(fake_blender);
    FixedClocks clocks;
    std::string id = world.add_job(c.state);
    Json job = world.job(id);
    job["updated"] = clocks.unix_now - c.age;
    world.put_job(job);
    touch(job_dir(id) / c.file);
    if (c.reject_file) {
      ASSERT_TRUE(write_control_file(decision_file(id, Decision::reject)).ok());
    }
    {
      // Plays the full disk: while this object lives the job record cannot be saved. Both
      // functions run in the block, and the limit ends with it.
      FileSizeLimit limit(16);
      sweep_jobs();
      apply_local_decisions();
    }
    // Old state and file must stay together: with the file gone and the state unsaved, the job
    // would go on without its input.
    EXPECT_EQ(world.job(id)["state"], c.state);
    EXPECT_TRUE(fs::exists(job_dir(id) / c.file));
    // The same two calls, now able to save, finish the change: nothing from the failed attempt
    // stands in their way.
    sweep_jobs();
    apply_local_decisions();
    EXPECT_EQ(world.job(id)["state"], c.after);
    EXPECT_FALSE(fs::exists(job_dir(id) / c.file));
  }
}

// A rejection that cannot be saved keeps the scene: the job stays
// `validating` and is validated again.
TEST(SchedulerTest, UnsavableRejectionKeepsTheScene) {
  JobWorld world(fake_blender);
  FixedClocks clocks;
  std::string id = world.add_job("validating");
  world.write_scene_text(id, "exit 1");  // no verdict: a rejection
  {
    FileSizeLimit limit(16);
    // The fake exits without a verdict, so the job is to be rejected, but that state cannot be
    // written.
    validate_job(id);
  }
  EXPECT_EQ(world.job(id)["state"], "validating");
  EXPECT_TRUE(fs::exists(job_dir(id) / "scene.blend"));
  // Nothing was kept of the first verdict; the validation runs again from the scene, which is why
  // the scene had to stay.
  validate_job(id);
  EXPECT_EQ(world.job(id)["state"], "rejected");
  EXPECT_FALSE(fs::exists(job_dir(id) / "scene.blend"));
}

TEST(SchedulerTest, RestartRecovery) {
  JobWorld world(fake_blender);
  std::string rendering = world.add_job("rendering");
  std::string without_scene = world.add_job("validating");
  std::string with_scene = world.add_job("validating");
  // The scene file is the one difference between the two validating jobs, so it alone decides
  // their fate.
  touch(job_dir(with_scene) / "scene.blend");
  recover_after_restart();
  EXPECT_EQ(world.job(rendering)["state"], "queued");
  EXPECT_EQ(world.job(rendering)["note"], "resumed after restart");
  // Without its scene a validation cannot be repeated, so the job fails. The one with a scene
  // keeps its state, and a later pass validates it.
  EXPECT_EQ(world.job(without_scene)["state"], "failed");
  EXPECT_EQ(world.job(without_scene)["error"], "input missing");
  EXPECT_EQ(world.job(with_scene)["state"], "validating");
}

// Starts the fake Blender the way the worker does, working in the job's folder.
ChildProcess start_fake_blender(const std::string& job_id) {
  fs::path job = job_dir(job_id);
  // Both the working folder and the paths in the arguments lie in the job's folder, as they do for
  // a child of the runner.
  auto child = ChildProcess::spawn({.program = fake_blender,
                                    .args = {"-b", "--factory-startup", "--disable-autoexec",
                                             (job / "scene.blend").string(), "-P", "script.py", "--",
                                             (job / "argument.json").string()},
                                    .working_folder = job});
  // A plain helper cannot use ASSERT with a return value, so a failed start is thrown and fails
  // the test that called it.
  if (!child) throw std::runtime_error(child.error());
  return std::move(*child);
}

// The first "pid" line the fake wrote in the job's folder; 0 after the time-out.
pid_t wait_for_fake_pid(const std::string& job_id) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline) {
    std::string record = read_file(job_dir(job_id) / "fake_blender.txt").value_or("");
    // The line break is required because the file may be read while it is being written: "pid 12"
    // could be the start of "pid 1234". The number begins after the four characters of "pid ".
    if (record.starts_with("pid ") && record.find('\n') != std::string::npos) return std::stoi(record.substr(4));
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return 0;
}

TEST(SchedulerTest, RestartEndsBlenderLeftInTheFoldersOfJobsInFlight) {
  JobWorld world(fake_blender);
  std::string rendering = world.add_job("rendering");
  std::string validating = world.add_job("validating");
  std::string done = world.add_job("done");
  // A hanging scene keeps the processes alive, so an end seen below was brought about by the
  // recovery.
  for (const std::string& id : {rendering, validating, done}) world.write_scene_text(id, "hang 1");
  ChildProcess in_rendering = start_fake_blender(rendering);
  ChildProcess in_validating = start_fake_blender(validating);
  ChildProcess in_done = start_fake_blender(done);  // no job of it in flight: not the worker's

  recover_after_restart();

  // With a time-out, wait gives an empty result if the process is still running after 10 seconds,
  // which fails the check.
  EXPECT_TRUE(in_rendering.wait(std::chrono::seconds(10)));
  EXPECT_TRUE(in_validating.wait(std::chrono::seconds(10)));
  // An empty result means that it still runs: the recovery must not touch a Blender in the folder
  // of a finished job.
  EXPECT_FALSE(in_done.poll());
  EXPECT_EQ(world.job(rendering)["state"], "queued");
  EXPECT_EQ(world.job(validating)["state"], "validating");
  EXPECT_NE(server_log(world).find("job " + rendering + ": ending Blender process " +
                                   std::to_string(in_rendering.pid()) + " left by an earlier run"),
            std::string::npos)
      << server_log(world);
  // The process of the done job still hangs and would outlive the test. Each one is also waited
  // for, so that no ended child is left uncollected.
  for (ChildProcess* child : {&in_rendering, &in_validating, &in_done}) {
    kill_tree(child->pid());
    child->wait();
  }
}

TEST(SchedulerTest, CancelledValidationEndsWithoutBeingTheCurrentChild) {
  JobWorld world(fake_blender);
  FixedClocks clocks;
  std::string id = world.add_job("validating");
  world.write_scene_text(id, "hang 1");
  // validate_job blocks until the validation is over, so the cancel has to come from another
  // thread, this one.
  std::thread validation([&] { validate_job(id); });
  // Waiting for the pid makes sure that the cancel arrives while the child is running, not before
  // its start.
  pid_t pid = wait_for_fake_pid(id);
  ASSERT_NE(pid, 0);
  // A cancel that found no current child to kill (it came just before the
  // child was recorded) only changes the state.
  {
    // Held over both the reading and the writing of the record, so that the validation cannot
    // change it in between.
    std::lock_guard guard(world.state().job_lock);
    Json job = world.job(id);
    set_job_state(job, "cancelled", Json{{"finished", 1}});
  }
  validation.join();  // the validation's own time-out never comes: the clocks stand still
  // Nobody killed the child from here, so the validation itself noticed the new state and ended
  // it.
  EXPECT_FALSE(process_alive(pid));
  // The validation must not write a verdict of its own over the cancel.
  EXPECT_EQ(world.job(id)["state"], "cancelled");
}

TEST(SchedulerTest, ValidationVerdicts) {
  // One message serves for a broken verdict, a missing one and a time-out alike.
  const std::string not_run = "validation failed to run (file unreadable or timed out)";
  struct Case {
    const char* name;
    const char* scene;
    bool approval;
    double monotonic_step;  // added at every poll of the validation
    const char* after;
    // Null marks a scene that is accepted; otherwise the exact list the job must carry.
    Json problems;
  };
  // Just the JSON value true accepts a scene: the number 1 is a rejection, and the problems listed
  // with it are passed on. For "hangs" every reading adds 31 s, so the time-out passes after a few
  // polls.
  const Case cases[] = {
      {"ok, approval on", R"(verdict {"ok": true, "problems": [], "info": {"scene": "S"}})", true, 0,
       "awaiting_approval", nullptr},
      {"ok, approval off", R"(verdict {"ok": true, "problems": [], "info": {"scene": "S"}})", false, 0,
       "queued", nullptr},
      {"ok is 1", R"(verdict {"ok": 1, "problems": ["p"]})", false, 0, "rejected", Json::array({"p"})},
      {"not JSON", "verdict {ok", false, 0, "rejected", Json::array({not_run})},
      {"no verdict", "exit 1", false, 0, "rejected", Json::array({not_run})},
      {"hangs", "hang 1", false, 31, "rejected", Json::array({not_run})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    JobWorld world(fake_blender);
    FixedClocks clocks;
    world.state().require_local_approval = c.approval;
    // The render window stays closed: validation does not wait for it.
    world.state().settings["window_enabled"] = true;
    world.state().settings["window_start_hour"] = 5;
    world.state().settings["window_end_hour"] = 6;
    clocks.unix_now = 1e9;  // 01:46 UTC
    // The window is given in local hours, so the zone is fixed to make the test independent of the
    // machine; tzset makes the C library take up the new value.
    setenv("TZ", "UTC", 1);
    tzset();
    std::string id = world.add_job("validating");
    world.write_scene_text(id, c.scene);
    touch(job_dir(id) / "validate.json");  // a stale verdict never counts
    if (c.monotonic_step > 0) {
      // Replaces the fixed clock with one that moves at every reading and stores the new time
      // back. It refers to clocks, whose destructor removes it again.
      job_timing().monotonic_now = [&clocks, step = c.monotonic_step] {
        return clocks.monotonic_now = clocks.monotonic_now + step;
      };
    }
    std::optional<double> sweep_instant = 5000;
    // True: a validation counts as work. The pass ends with it, so an accepted job is queued and
    // not yet rendered.
    EXPECT_TRUE(runner_tick(sweep_instant));
    Json job = world.job(id);
    EXPECT_EQ(job["state"], c.after);
    if (c.problems.is_null()) {
      EXPECT_EQ(job["scene_info"], Json({{"scene", "S"}}));
      EXPECT_TRUE(fs::exists(job_dir(id) / "scene.blend"));
    } else {
      EXPECT_EQ(job["error"], "scene failed validation");
      EXPECT_EQ(job["problems"], c.problems);
      // A rejected scene is of no further use and is deleted, while an accepted one is still
      // needed for the render.
      EXPECT_FALSE(fs::exists(job_dir(id) / "scene.blend"));
    }
    EXPECT_FALSE(world.state().current.job_id);
  }
}

TEST(SchedulerTest, RenderWindow) {
  setenv("TZ", "UTC", 1);
  tzset();
  JobWorld world(fake_blender);
  const double midnight = 1766102400;  // 2025-12-19 00:00 UTC
  struct Case {
    bool enabled;
    int start, end;
    double at;  // seconds after midnight
    bool open;
  };
  // The start hour is inside the window and the end hour outside: 9-22 is open at 9:00 and closed
  // at 22:00. A start later than the end runs over midnight, so 22-6 is open at 23:30 and at 5:59.
  // Equal hours mean the whole day, and a window switched off is open at any time.
  const Case cases[] = {
      {true, 22, 6, 23.5 * hour, true},      {true, 22, 6, 5 * hour + 59 * 60, true},
      {true, 22, 6, 6 * hour, false},        {true, 22, 6, 21 * hour + 59 * 60, false},
      {true, 9, 22, 9 * hour, true},         {true, 9, 22, 22 * hour, false},
      {true, 9, 22, 8 * hour + 3599, false}, {true, 8, 8, 3 * hour, true},
      {false, 9, 22, 3 * hour, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.start) + "-" + std::to_string(c.end) + " at " + std::to_string(c.at));
    world.state().settings["window_enabled"] = c.enabled;
    world.state().settings["window_start_hour"] = c.start;
    world.state().settings["window_end_hour"] = c.end;
    // The time is passed in, so this test needs no injected clocks.
    EXPECT_EQ(in_render_window_at(midnight + c.at), c.open);
  }
}

TEST(SchedulerTest, QueuedJobWaitsForTheRenderWindow) {
  setenv("TZ", "UTC", 1);
  tzset();
  JobWorld world(fake_blender);
  FixedClocks clocks;
  world.state().settings["window_enabled"] = true;
  world.state().settings["window_start_hour"] = 9;
  world.state().settings["window_end_hour"] = 22;
  std::string id = world.add_job("queued");
  world.write_scene_text(id, "frames 2");
  // The same value as the clock, so that neither pass sweeps.
  std::optional<double> sweep_instant = 5000;
  // 8:00, one hour before the window opens: the pass must leave the job queued and report no work.
  clocks.unix_now = 1766102400 + 8 * hour;
  EXPECT_FALSE(runner_tick(sweep_instant));
  EXPECT_EQ(world.job(id)["state"], "queued");
  clocks.unix_now = 1766102400 + 9 * hour;
  // At 9:00 sharp the window is open. The pass renders the job to its end before it returns, so
  // the state is already final on the next line.
  EXPECT_TRUE(runner_tick(sweep_instant));
  EXPECT_EQ(world.job(id)["state"], "done");
}

}  // namespace
