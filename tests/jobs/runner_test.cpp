// The runner's supervision and end states, with a fake Blender and clocks
// that the tests move on.
#include "jobs/runner.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <thread>

#include "jobs/jobs.h"
#include "support/descriptor_exhaustion.h"
#include "support/job_world.h"

namespace {

// VELMOR_FIXTURE_DIR has to expand to a string literal, because it is joined to the file name by
// literal concatenation at compile time.
const fs::path fake_blender = VELMOR_FIXTURE_DIR "/fake_blender";

// Clocks that move on by a fixed step at every reading.
struct SteppingClocks {
  // Both lambdas hold this, so the object must outlive any reading made through job_timing(). The
  // steps add up: with a unix_step of 31 the first reading is 31 s ahead of the real time and the
  // second 62 s, which lets a time limit pass within a few supervision rounds instead of real
  // minutes.
  explicit SteppingClocks(double unix_step, double monotonic_step) {
    JobTiming& timing = job_timing();
    timing.supervision_period = std::chrono::milliseconds(20);
    timing.unix_now = [this, unix_step] { return now_secs() + (unix_offset += unix_step); };
    timing.monotonic_now = [this, monotonic_step] { return 100000 + (monotonic_offset += monotonic_step); };
  }
  // A fresh JobTiming drops the lambdas that point into this object and also undoes whatever a
  // test changed after the constructor ran.
  ~SteppingClocks() { job_timing() = JobTiming(); }
  // Atomic, so that readings from different threads add their steps without losing one.
  std::atomic<double> unix_offset{0};
  std::atomic<double> monotonic_offset{0};
};

// "key value" lines that the fake wrote about its run(s).
std::vector<std::string> fake_record(const std::string& job_id, const std::string& key) {
  // The values come back in the order written, over several runs if the job ran more than once.
  // Without a record the result is empty, and a loop over it then checks nothing.
  std::vector<std::string> values;
  std::ifstream in(job_dir(job_id) / "fake_blender.txt");
  for (std::string line; std::getline(in, line);) {
    // The space belongs to the match: it keeps a key from matching a longer key that starts with
    // the same letters.
    if (line.starts_with(key + " ")) values.push_back(line.substr(key.size() + 1));
  }
  return values;
}

bool has_tmp_frames(const std::string& job_id) {
  std::error_code error;
  // The error_code form does not throw on a missing frames folder, as when a job ended before its
  // first frame; that counts as having no temporary frames.
  for (fs::directory_iterator it(job_dir(job_id) / "frames", error), end; !error && it != end; ++it) {
    if (it->path().filename().string().starts_with("_tmp_")) return true;
  }
  return false;
}

TEST(RunnerTest, EndStatesOfARender) {
  struct Case {
    const char* name;
    const char* scene;
    // Seconds added at every reading of the two clocks. Zero leaves the wall clock at real time
    // and the monotonic clock standing still.
    double unix_step = 0, monotonic_step = 0;
    // One entry of the limits to override before the run.
    std::pair<const char*, int64_t> limit{"", 0};
    bool cancel_file = false;
    const char* state;
    const char* error;  // nullptr: no error
  };
  // The clocks tell the two time limits apart: "frame time" moves just the wall clock and "job
  // time" just the monotonic one. With a limit of one hour, two steps of 1801 s make 3602 s, past
  // the 3600 s allowed. INT64_MAX free bytes is more than a disk can offer, so "disk" fails on any
  // machine. In "crash with error lines" the later error is reported, not the first one and not
  // the closing "Blender quit".
  const Case cases[] = {
      {"all frames", "frames 2", 0, 0, {}, false, "done", nullptr},
      {"missing frame", "frames 1", 0, 0, {}, false, "failed", "only 1/2 frames written"},
      {"no device",
       "exit 3",
       0,
       0,
       {},
       false,
       "failed",
       "render device CPU not available (no silent fallback)"},
      {"crash", "frames 2\nexit 7", 0, 0, {}, false, "failed", "blender exited with code 7"},
      {"crash with error lines",
       "output Error: first|RuntimeError: Error: Build without OpenImageDenoiser|Blender quit\nexit 1",
       0,
       0,
       {},
       false,
       "failed",
       "blender exited with code 1: RuntimeError: Error: Build without OpenImageDenoiser"},
      {"frame time", "hang 1\ngrandchild 1", 31, 0, {}, false, "failed", "frame time limit exceeded"},
      {"job time", "hang 1", 0, 1801, {"job_wall_hours", 1}, false, "failed", "job time limit exceeded"},
      {"output size",
       "big 2000\nhang 1",
       0,
       0,
       {"max_output_bytes", 1000},
       false,
       "failed",
       "output size limit exceeded"},
      {"disk", "hang 1", 0, 0, {"min_free_disk_bytes", INT64_MAX}, false, "failed", "disk nearly full"},
      {"cancel file", "frames 1\nhang 1", 0, 0, {}, true, "cancelled", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    JobWorld world(fake_blender);
    SteppingClocks clocks(c.unix_step, c.monotonic_step);
    // A {} in the table makes the name a null pointer, so the pointer has to be tested before its
    // first character is read.
    if (c.limit.first && *c.limit.first) world.state().limits[c.limit.first] = c.limit.second;
    std::string id = world.add_job("queued");
    world.write_scene_text(id, c.scene);
    // The temporary stream creates an empty file and closes it at once. The job id as the file
    // name is the whole request, and it is in place before the run starts.
    if (c.cancel_file) std::ofstream(world.state().control / "cancel" / id);

    // Runs on this thread and returns when the job has ended, so the checks below need no waiting.
    render_job(id);

    Json job = world.job(id);
    EXPECT_EQ(job["state"], c.state);
    if (c.error) {
      EXPECT_EQ(job["error"], c.error);
    } else {
      // The key has to be absent, not just empty: a job that ended well or was cancelled carries
      // no error.
      EXPECT_FALSE(job.contains("error")) << job.dump();
    }
    EXPECT_TRUE(job["finished"].is_number());
    // These checks hold for every end state alike: the request is used up, no job is current and
    // no half-written frame is left.
    EXPECT_FALSE(fs::exists(world.state().control / "cancel" / id));
    EXPECT_FALSE(world.state().current.job_id);
    EXPECT_FALSE(has_tmp_frames(id));
    // A job stopped by a limit or a cancel must take its whole process tree with it. The "frame
    // time" case starts a grandchild to show that killing the direct child is not enough.
    for (const auto& pid : fake_record(id, "pid")) EXPECT_FALSE(process_alive(std::stoi(pid)));
    for (const auto& pid : fake_record(id, "grandchild")) EXPECT_FALSE(process_alive(std::stoi(pid)));
  }
}

// A cancel recorded while Blender ends on its own (the kill came too late)
// still ends the job cancelled, whatever Blender's exit code.
TEST(RunnerTest, CancelRequestWinsOverBlenderEndingOnItsOwn) {
  JobWorld world(fake_blender);
  SteppingClocks clocks(0, 0);
  // Hold the supervision back until the child has ended, so that its end is
  // seen before any cancel test.
  job_timing().monotonic_now = [] {
    pid_t pid = 0;
    {
      // The lock covers just the copying of the pid, so it is not held during the wait below.
      std::lock_guard guard(app().current_lock);
      if (app().current.job_id) pid = static_cast<pid_t>(app().current.pid);
    }
    // Bounds the wait, so that a child that does not end cannot hang the test.
    auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (pid > 0 && process_alive(pid) && std::chrono::steady_clock::now() < give_up)
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    return 100000.0;
  };
  // Without the request the first scene would end the job as done and the second as failed; both
  // outcomes must give way to the cancel.
  for (const char* scene : {"frames 2", "frames 2\nexit 1"}) {
    SCOPED_TRACE(scene);
    std::string id = world.add_job("queued");
    Json job = world.job(id);
    // The request stands in the job record here, not in a control file as in the "cancel file"
    // case above.
    job["cancel_requested"] = true;
    world.put_job(job);
    world.write_scene_text(id, scene);

    render_job(id);

    Json ended = world.job(id);
    EXPECT_EQ(ended["state"], "cancelled");
    EXPECT_FALSE(ended.contains("error")) << ended.dump();
  }
}

TEST(RunnerTest, LastErrorLineOfALog) {
  JobWorld world(fake_blender);
  std::string id = world.add_job("failed");
  // "Error: " and the x's make 7 + 290 = 297 bytes. The first é fills bytes 298 and 299, the
  // second 300 and 301. A plain cut at 300 bytes would split the second é, so 299 bytes are
  // expected.
  const std::string long_line = "Error: " + std::string(290, 'x') + "\u00e9\u00e9";  // 301st byte inside an é
  // The last line that holds an error wins, trimmed of leading blanks and of the carriage return.
  // A byte that is not valid UTF-8 becomes a question mark and a tab becomes a space.
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"Fra:1 rendering\nBlender quit\n", ""},
      {"Error: first\n  ValueError: second  \r\nBlender quit\n", "ValueError: second"},
      {"Error: no line break at the end", "Error: no line break at the end"},
      {long_line + "\n", long_line.substr(0, 299)},
      {"Error: bad \xff byte\tand tab\n", "Error: bad ? byte and tab"},
  };
  for (const auto& [log, expected] : cases) {
    SCOPED_TRACE(log);
    // Binary mode keeps the line ends as given, and trunc drops the log of the case before. The
    // temporary closes at the end of the statement, so the next line reads the full text.
    std::ofstream(job_dir(id) / "render.log", std::ios::binary | std::ios::trunc) << log;
    EXPECT_EQ(last_error_line(id, "render.log"), expected);
  }
  EXPECT_EQ(last_error_line(id, "missing.log"), "");
}

// A final state that cannot be saved (job.json unreadable, as when the worker
// is out of descriptors) is logged and tried again until it is saved.
TEST(RunnerTest, FinalStateIsRetriedUntilItIsSaved) {
  JobWorld world(fake_blender);
  job_timing().final_state_retry = std::chrono::milliseconds(5);
  std::string id = world.add_job("rendering");
  // Kept before the file is spoiled, to put the same record back later.
  Json record = world.job(id);
  std::ofstream(job_dir(id) / "job.json", std::ios::trunc) << "{not json";

  // finish_job does not return while the record cannot be loaded, so it needs a thread of its own;
  // on this one the repair below would not be reached.
  std::thread finish([&] { finish_job(id, "done", std::nullopt); });
  const std::string failure = "cannot load job " + id + " to record its end (done)";
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  auto log = [&] { return read_file(world.state().logs / "server.log").value_or(""); };
  while (log().find(failure) == std::string::npos && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // EXPECT rather than ASSERT: leaving the test here would destroy a thread that is not yet
  // joined, which ends the program.
  EXPECT_NE(log().find(failure), std::string::npos) << log();
  // Has to come before the join, which would otherwise wait for a save that cannot succeed.
  world.put_job(record);  // job.json readable again
  finish.join();
  // Reset after the join, so that the retrying thread is not reading the timing while it is
  // replaced.
  job_timing() = JobTiming();

  EXPECT_EQ(world.job(id)["state"], "done");
  EXPECT_TRUE(world.job(id)["finished"].is_number());
}

// The fault as it happened: idle connections held every descriptor.
TEST(RunnerTest, FinalStateIsSavedOnceDescriptorsAreFreeAgain) {
  JobWorld world(fake_blender);
  job_timing().final_state_retry = std::chrono::milliseconds(5);
  std::string id = world.add_job("rendering");
  fs::path standard_error = world.root() / "stderr.txt";
  {
    // Started before the descriptors run out: the sanitizers need some to start a thread.
    std::atomic<bool> go{false};
    std::thread finish([&] {
      while (!go) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      finish_job(id, "done", std::nullopt);
    });
    // The undefined-behaviour checker needs descriptors to check a type it
    // has not seen yet: let it see the file reader's types first.
    ASSERT_EQ(world.job(id)["state"], "rendering");
    DescriptorExhaustion exhaustion(standard_error);
    go = true;
    // The log cannot be opened either, so the failure shows on standard error
    // (file_size needs no descriptor).
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    std::error_code error;
    // For a missing file file_size sets the error and returns a large value, not 0, so the error
    // has to be tested as well to keep waiting.
    while ((fs::file_size(standard_error, error) == 0 || error) && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // Freed before the join, because finish_job can load and save the record only with descriptors
    // at hand.
    exhaustion.free();
    finish.join();
  }
  job_timing() = JobTiming();

  EXPECT_NE(read_file(standard_error).value_or("").find("cannot load job " + id + " to record its end (done)"),
            std::string::npos)
      << read_file(standard_error).value_or("");
  EXPECT_EQ(world.job(id)["state"], "done");
}

TEST(RunnerTest, FinalStateOfAJobThatIsGoneIsLoggedAndDropped) {
  JobWorld world(fake_blender);
  std::string id = world.add_job("rendering");
  // A folder that is gone will not come back, unlike an unreadable record. finish_job must give up
  // here: it runs on this thread, and endless retries would hang the test.
  fs::remove_all(job_dir(id));
  finish_job(id, "failed", "blender exited with code 1");
  EXPECT_NE(read_file(world.state().logs / "server.log")
                .value_or("")
                .find("job " + id + " is gone: its end (failed) is not recorded"),
            std::string::npos);
}

TEST(RunnerTest, StartsBlenderTheSameWayOnEveryRun) {
  JobWorld world(fake_blender);
  SteppingClocks clocks(0, 0);
  // Seen again below as a nice value of 19, the lowest priority there is.
  world.state().settings["priority"] = "idle";
  std::string id = world.add_job("queued");
  world.write_scene_text(id, "frames 1");
  render_job(id);
  Json first = world.job(id);
  // The first run has to end short of a frame, so that the job has a start time and a reason to
  // run again.
  ASSERT_EQ(first["error"], "only 1/2 frames written");

  // Run it again as a resumed job: it keeps its first start.
  first["state"] = "queued";
  world.put_job(first);
  world.write_scene_text(id, "frames 2");
  render_job(id);
  Json second = world.job(id);
  EXPECT_EQ(second["state"], "done");
  EXPECT_EQ(second["started"], first["started"]);

  fs::path job = job_dir(id);
  fs::path data = world.state().data;
  std::vector<std::string> args = fake_record(id, "arg");
  std::vector<std::string> one_run = {"-b",
                                      "--factory-startup",
                                      "--disable-autoexec",
                                      (job / "scene.blend").string(),
                                      "-P",
                                      (world.state().scripts / "blender_render.py").string(),
                                      "--",
                                      (job / "render_args.json").string()};
  // The fake adds to its record, so two equal runs leave the argument list twice in a row.
  std::vector<std::string> two_runs = one_run;
  two_runs.insert(two_runs.end(), one_run.begin(), one_run.end());
  EXPECT_EQ(args, two_runs);
  EXPECT_EQ(fake_record(id, "cwd"), (std::vector<std::string>{job.string(), job.string()}));

  std::vector<std::string> environment = fake_record(id, "env");
  // The full environment of the child: a variable inherited from the test process beyond these
  // would make the lists differ. The entries stand in sorted order to match the sorted record.
  std::vector<std::string> expected_environment = {
      "BLENDER_USER_CONFIG=" + (data / "blender_user" / "config").string(),
      "BLENDER_USER_DATAFILES=" + (data / "blender_user" / "datafiles").string(),
      "BLENDER_USER_EXTENSIONS=" + (data / "blender_user" / "extensions").string(),
      "BLENDER_USER_SCRIPTS=" + (data / "blender_user" / "scripts").string(),
      "PATH=" + std::string(std::getenv("PATH")),
      "PYTHONNOUSERSITE=1",
      "TEMP=" + (data / "tmp").string(),
      "TMP=" + (data / "tmp").string(),
      "TMPDIR=" + (data / "tmp").string(),
  };
  // The record holds the variables of both runs. The first half is the first run's, and it is the
  // half compared.
  environment.resize(environment.size() / 2);
  std::sort(environment.begin(), environment.end());
  EXPECT_EQ(environment, expected_environment);
  EXPECT_TRUE(fs::is_directory(data / "tmp"));
  EXPECT_TRUE(fs::is_directory(data / "blender_user"));
  for (const auto& nice : fake_record(id, "nice")) EXPECT_EQ(nice, "19");

  std::string log = read_file(job / "render.log").value_or("");
  // A second run adds to the log and does not wipe what the first one wrote.
  EXPECT_EQ(log, "fake run\nfake run\n");
  EXPECT_EQ(read_json_file(job / "render_args.json"), Json({{"device", "CPU"},
                                                            {"job_dir", job.string()},
                                                            {"frame_start", 1},
                                                            {"frame_end", 2},
                                                            {"resolution_x", 32},
                                                            {"resolution_y", 32},
                                                            {"samples", 2}}));
}

TEST(RunnerTest, ReportsABlenderThatCannotStart) {
  JobWorld world("/nonexistent/blender");
  std::string id = world.add_job("queued");
  render_job(id);
  Json job = world.job(id);
  EXPECT_EQ(job["state"], "failed");
  // Just the prefix is compared, since the reason after it comes from the failed start.
  EXPECT_TRUE(json_str(job, "error").starts_with("cannot start Blender: ")) << job.dump();
}

TEST(RunnerTest, RendersOnlyQueuedJobs) {
  JobWorld world(fake_blender);
  std::string id = world.add_job("cancelled");
  world.write_scene_text(id, "frames 2");
  render_job(id);
  EXPECT_EQ(world.job(id)["state"], "cancelled");
  // No argument file shows that render_job turned back before preparing a run, not merely that the
  // state was left alone.
  EXPECT_FALSE(fs::exists(job_dir(id) / "render_args.json"));
}

}  // namespace
