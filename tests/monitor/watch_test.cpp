/*
 * Tests the render watch at two levels. Some tests call its functions directly, including
 * watch_pass on made-up folders; others let it stop and continue a real process named blender.
 * Everything goes through files in the watch folder: descriptors and .pause requests go in, while
 * status.json, suspended.json and preview images come out. The process tests poll these files and
 * the process state, because the watch works in its own time.
 */
#include "monitor/watch.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>

#include "runtime/app.h"
#include "support/temp_dir.h"
#include "support/test_process.h"

namespace {

void write(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

void write_frame(const fs::path& path, double unix_time, const std::string& bytes = "png") {
  write(path, bytes);
  auto since_epoch = std::chrono::duration_cast<std::chrono::system_clock::duration>(
      std::chrono::duration<double>(unix_time));
  // Set after the bytes are written, as writing would move the time again. Frame order, timing and
  // the choice of preview all rest on these times.
  fs::last_write_time(path,
                      std::chrono::file_clock::from_sys(std::chrono::system_clock::time_point(since_epoch)));
}

Json status_jobs(const fs::path& watch_folder) {
  auto status = read_json_file(watch_folder / "status.json");
  return status ? (*status)["jobs"] : Json();
}

// Gives a null value while the job or status.json is not there yet. Comparing a field of it is
// then simply false, so a polling condition keeps waiting.
Json job_with_id(const fs::path& watch_folder, const std::string& id) {
  for (const Json& job : status_jobs(watch_folder)) {
    if (job.is_object() && job["id"] == id) return job;
  }
  return Json();
}

}  // namespace

TEST(WatchTest, FrameTimingIsTheMedianOfTheNewestGaps) {
  struct Case {
    std::vector<double> times;
    uint64_t total;
    Json avg_frame;
    Json eta;
  };
  std::vector<double> thirty;
  // Nine frames lie 1000 s apart. From index 9 the times are 9000, 9002, 9006 and so on up to
  // 9420, so the gaps grow by 2 each time.
  for (int i = 0; i < 30; ++i) thirty.push_back(i < 9 ? i * 1000.0 : 9000.0 + (i - 9) * (i - 8));
  // With an even number of gaps the upper middle one is taken, not a mean: gaps 10 and 30 give 30.
  // The remaining time is missing frames times that gap, so 4 of 6 frames at 10 s give 20. It is
  // null with no total, with nothing left, or with an average of zero.
  const Case cases[] = {
      {{0, 10, 20, 35}, 6, 10.0, 20.0},
      {{0, 10, 40}, 0, 30.0, nullptr},
      {{0, 10, 40}, 3, 30.0, nullptr},  // finished
      {{5}, 6, nullptr, nullptr},
      {{5, 5}, 6, 0.0, nullptr},
      // Only the newest 21 frames count (gaps 2, 4, ... 40; the 11th smallest),
      // not the older ones 1000 s apart.
      {thirty, 0, 22.0, nullptr},
  };
  for (const Case& c : cases) {
    FrameTiming timing = frame_timing(c.times, c.total);
    EXPECT_EQ(timing.avg_frame, c.avg_frame) << c.times.size();
    EXPECT_EQ(timing.eta, c.eta) << c.times.size();
  }
}

TEST(WatchTest, PlainNamesOnly) {
  // Dots are allowed within a name, and "..." is an ordinary name; only "." and ".." have a
  // meaning as folders.
  for (const char* id : {"a", "blender-42", "shot_01.v2", "..."}) EXPECT_TRUE(is_plain_name(id)) << id;
  for (const char* id : {"", ".", "..", "../x", "a/b", "a b", "x\n", "\xc3\xa9"}) {
    EXPECT_FALSE(is_plain_name(id)) << id;
  }
  EXPECT_EQ(pause_request_path("/w", "a"), fs::path("/w/a.pause"));
  // A name that is not plain gives no path at all, so an id can never point outside the watch
  // folder.
  EXPECT_FALSE(pause_request_path("/w", "../../etc/x"));
}

TEST(WatchTest, WithPauseAskedMarksEachObject) {
  TempDir root;
  Json config = {{"root", root.path().string()}, {"limits", Json::object()}};
  // with_pause_asked gets no folder; it finds data/local through the installed app state, so this
  // has to come first.
  install_app_state_for_tests(make_app_state(config, root.path()));
  write(root.path() / "data" / "local" / "a.pause", "");
  write(root.path() / "data" / "a.pause", "");  // outside the watch folder
  // The number is dropped from the result, and the object without an id is kept with false.
  // Although data/a.pause exists, "../a" must not find it.
  Json jobs = Json::parse(R"([{"id":"a"},5,{"title":"t"},{"id":"../a"}])");
  EXPECT_EQ(Json(with_pause_asked(jobs)),
            Json::parse(R"([{"id":"a","pause_asked":true},{"title":"t","pause_asked":false},
                            {"id":"../a","pause_asked":false}])"));
}

TEST(WatchTest, DescriptorRendersCountFramesAndCopyThePreview) {
  TempDir folder;
  fs::path watch = folder.path() / "local";
  fs::path frames = folder.path() / "frames";
  write(watch / "a.job.json", R"({"match":"city-no-such-process","frames_dir":")" + frames.string() +
                                  R"(","total":10,"title":"City"})");
  // None of these three makes a job: the first has a space in its id, the second names no frames
  // folder, and the third is not an object.
  write(watch / "bad name.job.json", R"({"frames_dir":")" + frames.string() + R"("})");
  write(watch / "empty.job.json", R"({"title":"nothing yet"})");
  write(watch / "list.job.json", "[1,2]");
  write_frame(frames / "0001.png", 1000, "first");
  write_frame(frames / "0002.PNG", 1010, "second");
  write_frame(frames / "0003.png", 1020, "");  // empty: not a frame
  write_frame(frames / "notes.txt", 1030);

  // Kept across the passes below, as it lets the watch tell that a preview was already copied.
  WatchMemory memory;
  watch_pass(watch, memory, folder.path() / "no-proc");
  Json jobs = status_jobs(watch);
  ASSERT_EQ(jobs.size(), 1u) << jobs;
  // The .PNG file counts too, which makes two frames 10 s apart and leaves 8 * 10 = 80 s. No
  // process matches the descriptor, so an incomplete job is "stopped" and cannot be paused.
  EXPECT_EQ(jobs[0], Json::parse(R"({"avg_frame":10.0,"eta":80.0,"frames_done":2,"frames_total":10,
      "has_preview":true,"id":"a","state":"stopped","stoppable":false,"title":"City"})"));
  EXPECT_EQ(read_file(watch / "a.png"), "second");
  EXPECT_EQ(read_json_file(watch / "suspended.json"), Json::array());

  // No newer frame: no new copy.
  write(watch / "a.png", "kept");
  watch_pass(watch, memory, folder.path() / "no-proc");
  EXPECT_EQ(read_file(watch / "a.png"), "kept");

  // Eight more frames reach the total of 10. They are also newer than the copied one, so the
  // preview is replaced this time.
  for (int i = 3; i <= 10; ++i) write_frame(frames / ("f" + std::to_string(i) + ".png"), 1000 + 10 * i, "f");
  watch_pass(watch, memory, folder.path() / "no-proc");
  Json finished = status_jobs(watch)[0];
  EXPECT_EQ(finished["state"], "finished");
  EXPECT_EQ(finished["frames_done"], 10);
  EXPECT_TRUE(finished["eta"].is_null());
  EXPECT_EQ(read_file(watch / "a.png"), "f");
}

// A root with the config.json the watch reads, and a program named blender
// (one that sleeps) in place of the renders the owner starts by hand.
struct WatchRoot {
  // The body runs after all members are initialised, so the paths declared below are ready. They
  // are built from folder, which therefore has to stay first among them.
  WatchRoot() {
    fs::create_directories(folder.path() / "run");
    setenv("XDG_RUNTIME_DIR", (folder.path() / "run").c_str(), 1);
    write(config, Json{{"root", folder.path().string()}}.dump());
    fs::create_directories(blender_program.parent_path());
    fs::copy_file(VELMOR_FIXTURE_DIR "/fake_blender_sleeper", blender_program);
  }
  TempDir folder;
  fs::path config = folder.path() / "config.json";
  fs::path watch = folder.path() / "data" / "local";
  fs::path blender_program = folder.path() / "bin" / "blender";
};

// The watch against a real process named blender, in its own processes so
// that signals reach it as they would from a terminal.
TEST(WatchProcessTest, ListsPausesResumesAndResumesEverythingOnCtrlC) {
  WatchRoot root;
  const fs::path& config = root.config;
  const fs::path& watch = root.watch;
  TestProcess blender(root.blender_program,
                      {"-b", (root.folder.path() / "scenes" / "city night.blend").string(), "-a"});
  std::string id = "blender-" + std::to_string(blender.pid());

  TestProcess runner(VELMOR_FIXTURE_DIR "/watch_runner", {config.string()});
  // Wait for the first listing before checking details, as the runner needs time to start and
  // complete a pass.
  ASSERT_TRUE(eventually([&] { return job_with_id(watch, id).is_object(); }));
  // A render started by hand has no descriptor, so its total, timing and preview are unknown. The
  // id carries the process number and the title is the scene's file name.
  EXPECT_EQ(job_with_id(watch, id), (Json{{"avg_frame", nullptr},
                                          {"eta", nullptr},
                                          {"frames_done", 0},
                                          {"frames_total", nullptr},
                                          {"has_preview", false},
                                          {"id", id},
                                          {"state", "rendering"},
                                          {"stoppable", true},
                                          {"title", "city night.blend"}}));

  // A second watch on the same root must give way and end normally while the first is still
  // running.
  TestProcess second(VELMOR_BINARY, {"watch", "--config", config.string()});
  EXPECT_EQ(second.wait_exit(std::chrono::seconds(10)), 0);

  // The mere presence of the file is the request, so it is empty, and removing it asks to
  // continue. 'T' is the kernel's state letter for a stopped process.
  write(watch / (id + ".pause"), "");
  ASSERT_TRUE(eventually([&] { return process_state(blender.pid()) == 'T'; }));
  ASSERT_TRUE(eventually([&] { return job_with_id(watch, id)["state"] == "paused"; }));
  EXPECT_TRUE(eventually([&] { return read_json_file(watch / "suspended.json") == Json{blender.pid()}; }));

  fs::remove(watch / (id + ".pause"));
  ASSERT_TRUE(eventually([&] { return process_state(blender.pid()) != 'T'; }));
  ASSERT_TRUE(eventually([&] { return job_with_id(watch, id)["state"] == "rendering"; }));

  // Paused once more, so that the interrupt arrives while the watch holds a stopped render and has
  // to continue it before ending.
  write(watch / (id + ".pause"), "");
  ASSERT_TRUE(eventually([&] { return process_state(blender.pid()) == 'T'; }));
  runner.send(SIGINT);
  EXPECT_EQ(runner.wait_exit(std::chrono::seconds(10)), 0);
  EXPECT_TRUE(eventually([&] { return process_state(blender.pid()) != 'T'; }));
  // Ended for good: a watch started later adopts nothing.
  EXPECT_EQ(read_json_file(watch / "suspended.json"), Json::array());
}

// `velmor watch` itself, stopped by its parent while it holds a render paused.
TEST(WatchProcessTest, TheCommandResumesItsRendersAndEndsWithZeroOnAStopSignal) {
  for (int signal_number : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(strsignal(signal_number));
    WatchRoot root;
    TestProcess blender(root.blender_program, {"-b", (root.folder.path() / "shot.blend").string(), "-a"});
    // The request is there before the watch starts, so its handling does not depend on seeing the
    // file appear.
    write(root.watch / ("blender-" + std::to_string(blender.pid()) + ".pause"), "");

    TestProcess command(VELMOR_BINARY, {"watch", "--config", root.config.string()});
    ASSERT_TRUE(eventually([&] { return process_state(blender.pid()) == 'T'; }, std::chrono::seconds(30)));
    command.send(signal_number);
    EXPECT_EQ(command.wait_exit(std::chrono::seconds(10)), 0);
    EXPECT_TRUE(eventually([&] { return process_state(blender.pid()) != 'T'; }));
  }
}

TEST(WatchProcessTest, AfterResumeSuspendedNothingIsSuspendedAgain) {
  TempDir folder;
  fs::path watch = folder.path() / "local";
  fs::create_directories(watch);
  fs::path blender_program = folder.path() / "blender";
  fs::copy_file(VELMOR_FIXTURE_DIR "/fake_blender_sleeper", blender_program);
  TestProcess blender(blender_program, {"--background", "shot.blend"});
  std::string id = "blender-" + std::to_string(blender.pid());
  write(watch / (id + ".pause"), "");

  WatchMemory memory;
  watch_pass(watch, memory, "/proc");
  ASSERT_TRUE(eventually([&] { return process_state(blender.pid()) == 'T'; }));
  // The .pause file is left in place, so the next pass still finds a request and must not act on
  // it.
  resume_suspended();
  ASSERT_TRUE(eventually([&] { return process_state(blender.pid()) != 'T'; }));
  watch_pass(watch, memory, "/proc");
  // That nothing happens cannot be polled for, so a late stop signal gets a moment to take effect
  // before the state is checked.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_NE(process_state(blender.pid()), 'T');
  EXPECT_EQ(read_json_file(watch / "suspended.json"), Json::array());
  // The leftmost .blend match runs from the program's file name on.
  EXPECT_EQ(job_with_id(watch, id)["title"], "blender --background shot.blend");
}
