// Jobs through the scheduler and the runner with Debian's real Blender, on
// tiny scenes that Blender makes at test time.
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "jobs/jobs.h"
#include "jobs/runner.h"
#include "jobs/scheduler.h"
#include "support/blender.h"
#include "support/job_world.h"

namespace {

// Runs passes until one finds nothing to do.
void run_passes_until_idle() {
  // The loop stops at the first pass that returns false, or after ten, so a runner that keeps
  // finding work shows up as a failed state check and not as an endless loop.
  std::optional<double> sweep_instant;
  for (int pass = 0; pass < 10 && runner_tick(sweep_instant); ++pass) {
  }
}

// A missing file reads as "", so this can be streamed into a failure message before the log
// exists. The name may hold a subdirectory, as in "frames/f_000001.png".
std::string log_of(const std::string& job_id, const char* name) {
  return read_file(job_dir(job_id) / name).value_or("");
}

// Opening the directory with an error code makes a job without a frames directory count as having
// no temporary frames, with no exception thrown.
bool has_tmp_frames(const std::string& job_id) {
  std::error_code error;
  for (fs::directory_iterator it(job_dir(job_id) / "frames", error), end; !error && it != end; ++it) {
    if (it->path().filename().string().starts_with("_tmp_")) return true;
  }
  return false;
}

class BlenderJobTest : public ::testing::Test {
 protected:
  // GTEST_SKIP returns from SetUp, so world_ stays null on a machine without Blender; that is
  // harmless because gtest does not run the body of a skipped test.
  void SetUp() override {
    if (test_blender().empty()) GTEST_SKIP() << "no Blender on this machine";
    world_ = std::make_unique<JobWorld>(test_blender());
  }
  // Scenes are made in the root of the world, outside the job directories; copy_scene then gives a
  // job its own copy.
  fs::path scene(const char* name) { return world_->root() / name; }
  std::unique_ptr<JobWorld> world_;
};

TEST_F(BlenderJobTest, UploadedSceneIsValidatedAndRenderedToDone) {
  make_test_scenes({{scene("scene.blend").string()}});
  std::string id = world_->add_job("validating");
  world_->copy_scene(id, scene("scene.blend"));

  // Nothing else moves the job on: the passes alone must take it from "validating" through the
  // render to "done".
  run_passes_until_idle();

  Json job = world_->job(id);
  ASSERT_EQ(job["state"], "done") << job.dump() << log_of(id, "validate.log") << log_of(id, "render.log");
  EXPECT_EQ(job["scene_info"]["has_camera"], true);
  EXPECT_EQ(frame_files(id), (std::vector<std::string>{"f_000001.png", "f_000002.png"}));
  for (const auto& name : frame_files(id)) {
    // Checks the start of the PNG signature, so an empty or text file under the right name would
    // fail. The \x89 escape ends at the P because P is no hex digit.
    EXPECT_TRUE(read_file(job_dir(id) / "frames" / name).value_or("").starts_with("\x89PNG\r\n")) << name;
  }
  EXPECT_NE(log_of(id, "validate.log").find("VALIDATE_DONE ok"), std::string::npos);
  EXPECT_NE(log_of(id, "render.log").find("RENDER_DONE"), std::string::npos);
  // Compared as text, so key order and spacing count too.
  EXPECT_EQ(log_of(id, "progress.json"), R"({"state": "finished", "done": 2, "total": 2, "device": "CPU"})");
  // With no job left, the runner must have given up its claim on the current one.
  EXPECT_FALSE(world_->state().current.job_id);
}

TEST_F(BlenderJobTest, ScenesThatNeedOutsideDataAreRejected) {
  make_test_scenes(
      {{scene("no_camera.blend").string(), "camera=0"}, {scene("image.blend").string(), "images=1"}});
  std::string no_camera = world_->add_job("validating");
  world_->copy_scene(no_camera, scene("no_camera.blend"));
  std::string image = world_->add_job("validating");
  world_->copy_scene(image, scene("image.blend"));

  run_passes_until_idle();

  // Both jobs were handled in the same run of passes. Comparing the whole array also proves that
  // no second problem was reported.
  for (const auto& [id, problem] : {std::pair{no_camera, "active scene has no camera"},
                                    std::pair{image, "image 'texture.png' is not packed"}}) {
    SCOPED_TRACE(problem);
    Json job = world_->job(id);
    EXPECT_EQ(job["state"], "rejected");
    EXPECT_EQ(job["error"], "scene failed validation");
    EXPECT_EQ(job["problems"], Json::array({problem}));
    // Rejection must also delete the uploaded scene from the job directory.
    EXPECT_FALSE(fs::exists(job_dir(id) / "scene.blend"));
  }
}

TEST_F(BlenderJobTest, MissingRenderDeviceFailsTheJob) {
  make_test_scenes({{scene("scene.blend").string()}});
  world_->state().settings["render_device"] = "CUDA";
  std::string id = world_->add_job("queued");
  world_->copy_scene(id, scene("scene.blend"));

  // Called directly on a "queued" job, so neither validation nor the scheduler has a part in the
  // result.
  render_job(id);

  Json job = world_->job(id);
  EXPECT_EQ(job["state"], "failed");
  EXPECT_EQ(job["error"], "render device CUDA not available (no silent fallback)");
  // An empty list shows that the render did not quietly move to the CPU.
  EXPECT_TRUE(frame_files(id).empty());
}

// Debian's Blender is built without OpenImageDenoise and without OptiX: a
// scene that denoises would fail only after the owner approved it.
TEST_F(BlenderJobTest, DenoisingThisBlenderCannotDoIsAValidationProblem) {
  const std::string problem = "denoising is on but this Blender has no denoiser: turn it off in the scene";
  struct Case {
    const char* name;
    std::vector<std::string> options;
    const char* state;
  };
  const Case cases[] = {
      {"on, OpenImageDenoise", {"denoise=1"}, "rejected"},
      {"on, OptiX", {"denoise=1", "denoiser=2"}, "rejected"},
      {"off in the view layer", {"denoise=1", "layer_denoise=0"}, "queued"},
      {"off", {}, "queued"},
  };
  std::vector<std::vector<std::string>> scenes;
  // The file name takes its number from scenes.size() before the push, so scene i belongs to case
  // i. Case 1 becomes the path of denoise_1.blend, then "denoise=1" and "denoiser=2".
  for (const Case& c : cases) {
    scenes.push_back({scene(("denoise_" + std::to_string(scenes.size()) + ".blend").c_str()).string()});
    scenes.back().insert(scenes.back().end(), c.options.begin(), c.options.end());
  }
  make_test_scenes(scenes);
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].name);
    std::string id = world_->add_job("validating");
    world_->copy_scene(id, scenes[i][0]);
    // Calling validate_job without the runner leaves an accepted scene at "queued", where the test
    // can see it; runner passes could go on to render it.
    validate_job(id);
    Json job = world_->job(id);
    EXPECT_EQ(job["state"], cases[i].state) << job.dump() << log_of(id, "validate.log");
    if (std::string(cases[i].state) == "rejected") {
      EXPECT_EQ(job["problems"], Json::array({problem}));
    }
  }
}

TEST_F(BlenderJobTest, FailedRenderCarriesBlendersLastErrorLine) {
  make_test_scenes({{scene("denoised.blend").string(), "denoise=1"}});
  // Starting at "queued" skips validation, which would have rejected this scene before Blender
  // could fail on it.
  std::string id = world_->add_job("queued");
  world_->copy_scene(id, scene("denoised.blend"));

  render_job(id);

  Json job = world_->job(id);
  EXPECT_EQ(job["state"], "failed");
  // Blender reports it as "Error: ..." and the script's traceback as
  // "RuntimeError: Error: ..."; which comes last depends on their buffers.
  std::string error = json_str(job, "error");
  EXPECT_TRUE(error.starts_with("blender exited with code 1: ")) << error;
  EXPECT_TRUE(error.ends_with("Error: Build without OpenImageDenoiser")) << error << log_of(id, "render.log");
}

TEST_F(BlenderJobTest, CancelWhileRenderingEndsBlender) {
  // With 400 frames the render should still be busy when the cancel comes, even on a fast machine.
  make_test_scenes({{scene("scene.blend").string(), "frames=1-400"}});
  std::string id = world_->add_job("queued", 400);
  world_->copy_scene(id, scene("scene.blend"));

  std::thread render([&] { render_job(id); });
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // Waits for a first finished frame, so the cancel hits a render in progress; the deadline keeps
  // a render that yields no frame from blocking the test here.
  while (frame_files(id).empty() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // Copied while the job is still current, because the process is checked after the render thread
  // has ended.
  pid_t pid;
  {
    std::lock_guard guard(world_->state().current_lock);
    ASSERT_EQ(world_->state().current.job_id, id);
    pid = static_cast<pid_t>(world_->state().current.pid);
  }
  // What a cancel request does while the job renders.
  {
    // The lock is held from loading the job to the kill, so the change is one step for others that
    // take it. The flag is saved before Blender is killed, so the request is already on record
    // when the render ends.
    std::lock_guard guard(world_->state().job_lock);
    Json job = world_->job(id);
    job["cancel_requested"] = true;
    save_job(job);
    kill_running_render(id);
  }
  render.join();

  Json job = world_->job(id);
  EXPECT_EQ(job["state"], "cancelled");
  EXPECT_FALSE(job.contains("error"));
  EXPECT_FALSE(process_alive(pid));
  // Finished frames survive a cancel, half-written ones do not; a count below 400 proves that the
  // render was cut short.
  EXPECT_FALSE(has_tmp_frames(id));
  EXPECT_FALSE(frame_files(id).empty());
  EXPECT_LT(frame_files(id).size(), 400u);
}

TEST_F(BlenderJobTest, RestartRequeuesARenderThatSkipsFinishedFrames) {
  make_test_scenes({{scene("scene.blend").string(), "frames=1-3"}});
  // A job left at "rendering" with one frame on disk is what a stopped worker leaves behind.
  std::string id = world_->add_job("rendering", 3);
  world_->copy_scene(id, scene("scene.blend"));
  fs::create_directories(job_dir(id) / "frames");
  // Plain text in place of an image, so that rendering frame 1 again would be noticed.
  std::ofstream(job_dir(id) / "frames" / "f_000001.png") << "from the first run";

  recover_after_restart();
  EXPECT_EQ(world_->job(id)["state"], "queued");
  run_passes_until_idle();

  Json job = world_->job(id);
  EXPECT_EQ(job["state"], "done") << log_of(id, "render.log");
  EXPECT_EQ(job["note"], "resumed after restart");
  EXPECT_EQ(log_of(id, "frames/f_000001.png"), "from the first run");
  std::string log = log_of(id, "render.log");
  // The space after the number ends it, so a search for frame 1 could not match frame 10.
  EXPECT_EQ(log.find("FRAME_DONE 1 "), std::string::npos);
  EXPECT_NE(log.find("FRAME_DONE 2 "), std::string::npos);
  EXPECT_NE(log.find("FRAME_DONE 3 "), std::string::npos);
  EXPECT_EQ(frame_files(id).size(), 3u);
}

}  // namespace
