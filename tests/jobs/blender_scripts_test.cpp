// The two Blender scripts, run by real Blender on scenes that Blender makes.
#include <gtest/gtest.h>
#include <re2/re2.h>

#include <algorithm>
#include <fstream>

#include "base/util.h"
#include "support/blender.h"
#include "support/temp_dir.h"

namespace {

// A macro and not a function, because GTEST_SKIP returns from the function it stands in and has to
// leave the test body itself.
#define REQUIRE_BLENDER() \
  if (test_blender().empty()) GTEST_SKIP() << "no Blender on this machine"

std::string file_text(const fs::path& path) { return read_file(path).value_or("<missing>"); }

// The frame numbers of the "FRAME_DONE <frame> <seconds, two decimals>s" lines.
std::vector<std::string> frame_done_lines(const std::string& output) {
  std::vector<std::string> frames;
  // (?m) lets ^ and $ match at each line, so Blender's own output around the markers is ignored.
  // "FRAME_DONE 2 0.31s" gives "2". FindAndConsume moves the input past each match, which ends the
  // loop.
  RE2 pattern(R"((?m)^FRAME_DONE (\d+) \d+\.\d\ds$)");
  re2::StringPiece input(output);
  std::string frame;
  while (RE2::FindAndConsume(&input, pattern, &frame)) frames.push_back(frame);
  return frames;
}

TEST(ValidateScriptTest, VerdictsOfTinyScenes) {
  REQUIRE_BLENDER();
  TempDir dir;
  auto scene = [&](const char* name) { return (dir.path() / name).string(); };
  make_test_scenes({{scene("good.blend")},
                    {scene("no_camera.blend"), "camera=0"},
                    {scene("one_image.blend"), "images=1"},
                    {scene("many_images.blend"), "images=60"},
                    {scene("risky.blend"), "risky=1"}});
  struct Case {
    const char* scene;
    // Just the start of the list is compared; problem_count checks its full length.
    std::vector<std::string> first_problems;
    size_t problem_count;
  };
  const Case cases[] = {
      {"good.blend", {}, 0},
      {"no_camera.blend", {"active scene has no camera"}, 1},
      {"one_image.blend", {"image 'texture.png' is not packed"}, 1},
      {"many_images.blend",
       {"image 'texture.png' is not packed", "image 'texture.png.001' is not packed"},
       50},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.scene);
    fs::path verdict_path = dir.path() / "validate.json";
    // The path is shared by the cases, so a verdict left by the previous scene could otherwise
    // pass for this one.
    fs::remove(verdict_path);
    BlenderRun run = run_embedded_script(dir.path(), scene(c.scene), "blender_validate.py", verdict_path);
    bool ok = c.problem_count == 0;
    // The newlines on both sides demand a line of its own, not a marker inside other output.
    EXPECT_NE(run.output.find(ok ? "\nVALIDATE_DONE ok\n" : "\nVALIDATE_DONE rejected\n"), std::string::npos)
        << run.output;
    auto verdict = read_json_file(verdict_path);
    ASSERT_TRUE(verdict) << run.output;
    EXPECT_EQ((*verdict)["ok"], Json(ok));
    const auto& problems = (*verdict)["problems"];
    ASSERT_EQ(problems.size(), c.problem_count) << problems.dump();
    for (size_t i = 0; i < c.first_problems.size(); ++i) EXPECT_EQ(problems[i], c.first_problems[i]);
    const Json& info = (*verdict)["info"];
    EXPECT_EQ(info["has_camera"], Json(std::string(c.scene) != "no_camera.blend"));
    EXPECT_EQ(info["engine"], "CYCLES");
    EXPECT_EQ(info["scene_frame_start"], 1);
    EXPECT_EQ(info["scene_frame_end"], 2);
  }
}

// A tiny picture with two samples keeps real renders short. The device is Json so that a case can
// hand over its value unchanged.
Json render_args(const fs::path& job_dir, const Json& device, int first, int last) {
  return Json{{"device", device},  {"job_dir", job_dir.string()}, {"frame_start", first},
              {"frame_end", last}, {"resolution_x", 32},          {"resolution_y", 32},
              {"samples", 2}};
}

TEST(RenderScriptTest, RendersOnlyMissingFramesAndCountsOnlyCompleteOnes) {
  REQUIRE_BLENDER();
  TempDir dir;
  fs::path scene = dir.path() / "scene.blend";
  make_test_scenes({{scene.string(), "frames=1-4"}});
  fs::create_directories(dir.path() / "frames");
  // Frame 1 is finished, frame 2 was left empty by an interrupted run.
  std::ofstream(dir.path() / "frames" / "f_000001.png") << "kept";
  // Opening the stream creates the file and writes nothing, which leaves a frame of zero bytes.
  std::ofstream(dir.path() / "frames" / "f_000002.png");
  fs::path args = dir.path() / "render_args.json";
  ASSERT_TRUE(write_json_atomic(args, render_args(dir.path(), "CPU", 1, 4)));

  BlenderRun run = run_embedded_script(dir.path(), scene, "blender_render.py", args);
  EXPECT_EQ(run.exit_code, 0) << run.output;
  // Frame 1 is missing from the list because it was kept; the empty frame 2 was rendered again.
  EXPECT_EQ(frame_done_lines(run.output), (std::vector<std::string>{"2", "3", "4"})) << run.output;
  EXPECT_NE(run.output.find("\nRENDER_DONE\n"), std::string::npos);
  // The count covers the whole job: one kept frame and three rendered ones make 4 of 4.
  EXPECT_EQ(file_text(dir.path() / "progress.json"),
            R"({"state": "finished", "done": 4, "total": 4, "device": "CPU"})");
  EXPECT_EQ(file_text(dir.path() / "frames" / "f_000001.png"), "kept");
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir.path() / "frames")) {
    names.push_back(entry.path().filename().string());
    // Would catch frame 2 if the script had taken the empty file for a finished one.
    EXPECT_GT(entry.file_size(), 0u) << names.back();
  }
  // Directory order is unspecified, so the names are sorted first. The full comparison also shows
  // that no temporary file stayed behind.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names,
            (std::vector<std::string>{"f_000001.png", "f_000002.png", "f_000003.png", "f_000004.png"}));
}

TEST(RenderScriptTest, NeverRendersWithoutTheChosenDevice) {
  REQUIRE_BLENDER();
  TempDir dir;
  struct Case {
    Json device;
    int exit_code;
    const char* progress;  // nullptr: no progress record
  };
  const Case cases[] = {
      // No such card on this machine.
      {"CUDA", 3, R"({"state": "error", "error": "no CUDA GPU detected"})"},
      // This Blender build has no such device type at all.
      {"OPTIX", 3, R"({"state": "error", "error": "no OPTIX GPU detected"})"},
      {"METAL", 3, nullptr},
      // A script failure is never reported as success.
      {"CPU", 1, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.device.dump());
    // Otherwise the record of an earlier case would still be there when a later one expects none.
    fs::remove(dir.path() / "progress.json");
    fs::path args = dir.path() / "render_args.json";
    Json record = render_args(dir.path(), c.device, 1, 1);
    // A null sample count is what makes the script fail in the "CPU" case; the device itself is
    // available.
    if (c.exit_code == 1) record["samples"] = nullptr;
    ASSERT_TRUE(write_json_atomic(args, record));
    BlenderRun run = run_embedded_script(dir.path(), {}, "blender_render.py", args);
    EXPECT_EQ(run.exit_code, c.exit_code) << run.output;
    EXPECT_EQ(run.output.find("FRAME_DONE"), std::string::npos);
    // Exit code 3 alone does not decide what to expect: "METAL" also ends with 3 but leaves
    // neither the NO_DEVICE line nor a progress record.
    if (c.progress) {
      EXPECT_NE(run.output.find("\nNO_DEVICE\n"), std::string::npos) << run.output;
      EXPECT_EQ(file_text(dir.path() / "progress.json"), c.progress);
    } else {
      EXPECT_EQ(run.output.find("NO_DEVICE"), std::string::npos);
      EXPECT_FALSE(fs::exists(dir.path() / "progress.json"));
    }
  }
}

}  // namespace
