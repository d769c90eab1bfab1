/*
 * Runs an upload's decisions without a browser or network: the form is checked, the file cut into
 * slices for hashing, the chunks planned, and the sent job followed by its id. The centre is
 * upload::ChunkPlan, used in a fixed round: offset() and slice_end() say what to send, record()
 * takes the status and answer, and finished() tells whether to stop. finished() is true after a
 * failure as well, so success is finished() with an empty error().
 */
#include "web/upload_plan.h"

#include <gtest/gtest.h>

namespace {

using dash::Json;
using File = std::optional<std::pair<std::string, uint64_t>>;

// The first failed check gives the message: file chosen, name, size, then the shape of the
// resolution, then the numbers. The fourth row has bad frames too, yet gets the resolution
// message.
TEST(FrontUploadTest, FormChecksInOrderWithTheirMessages) {
  const File scene = std::pair<std::string, uint64_t>("Scene.BLEND", 10);
  const std::string numbers = "Check frames (1-24), resolution (1920x1080) and samples (128).";
  const std::tuple<File, const char*, const char*, const char*, std::string> cases[] = {
      {std::nullopt, "1-1", "1920x1080", "128", "Choose a .blend file first."},
      {std::pair<std::string, uint64_t>("scene.blend1", 10), "1-1", "1920x1080", "128",
       "The file must be a .blend."},
      {std::pair<std::string, uint64_t>("empty.blend", 0), "1-1", "1920x1080", "128", "That file is empty."},
      {scene, "x-y", "1920", "128", "Resolution looks like 1920x1080."},
      {scene, "1-x", "1920x1080", "128", numbers},
      {scene, "1-1", "1920x", "128", numbers},
      {scene, "1-1", "1920x1080", "12.5", numbers},
      {scene, "-3", "1920x1080", "128", numbers},
      {scene, "1-99999999999999999999", "1920x1080", "128", numbers},
  };
  // "1920x" has its separator, so it passes the shape check and fails as a number. "-3" splits at
  // its hyphen into an empty start, and the very long frame number is refused, not cut short.
  for (const auto& [file, frames, resolution, samples, error] : cases) {
    upload::FormCheck check = upload::check_form(file, frames, resolution, samples);
    EXPECT_FALSE(check.form) << frames << " " << resolution;
    EXPECT_EQ(check.error, error) << frames << " " << resolution << " " << samples;
  }
}

TEST(FrontUploadTest, FieldsAreTrimmedAndSplitAtTheFirstSeparator) {
  const File scene = std::pair<std::string, uint64_t>("shot.blend", 4096);
  auto single = upload::check_form(scene, "5", "1920X1080", " 64 ");
  ASSERT_TRUE(single.form);
  // A single frame becomes a range that starts and ends on it.
  EXPECT_EQ(single.form->frame_start, 5);
  EXPECT_EQ(single.form->frame_end, 5);
  EXPECT_EQ(single.form->width, 1920);
  EXPECT_EQ(single.form->height, 1080);
  auto range = upload::check_form(scene, " 1 - 24 ", " 16 x 9 ", "128");
  ASSERT_TRUE(range.form);
  EXPECT_EQ(range.form->frame_start, 1);
  EXPECT_EQ(range.form->frame_end, 24);
  EXPECT_EQ(
      upload::start_body(*range.form, "ab12"),
      Json::parse(R"({"filename":"shot.blend","size":4096,"sha256":"ab12","frame_start":1,"frame_end":24,
                            "resolution_x":16,"resolution_y":9,"samples":128})"));
}

TEST(FrontUploadTest, FilesAreHashedInEightMebibyteSlices) {
  constexpr uint64_t mib = 1048576;
  // A file of exactly one slice gives one end, with no empty slice after it.
  EXPECT_EQ(upload::hash_slice_ends(8 * mib), std::vector<uint64_t>{8 * mib});
  std::vector<std::string> shown;
  for (uint64_t end : upload::hash_slice_ends(20 * mib))
    shown.push_back(upload::checking_message(end, 20 * mib));
  // The slices of 20 MiB end at 8, 16 and 20, hence 8 / 20 = 40 % and 16 / 20 = 80 %.
  EXPECT_EQ(shown,
            (std::vector<std::string>{"Checking file… 40%", "Checking file… 80%", "Checking file… 100%"}));
  EXPECT_EQ(upload::hash_slice_ends(1), std::vector<uint64_t>{1});
}

// Runs a plan over a list of answers (status 0: did not reach the worker); returns the offsets sent.
struct Outcome {
  // The offset asked for before each answer; a repeated number means the same place was sent
  // again.
  std::vector<uint64_t> sent;
  std::string error;
  bool finished = false;
};
Outcome run(uint64_t size, const Json& start, const std::vector<std::pair<int, Json>>& answers) {
  upload::ChunkPlan plan(size, start);
  Outcome result;
  for (const auto& [status, answer] : answers) {
    // Answers left over once the plan ends are not used, so the length of `sent` shows where it
    // stopped.
    if (plan.finished()) break;
    // offset() must be read before record(), which can move it.
    result.sent.push_back(plan.offset());
    plan.record(status, answer);
  }
  result.finished = plan.finished();
  result.error = plan.error();
  return result;
}

TEST(FrontUploadTest, ChunkAnswersDecideWhereToContinueAndWhenToStop) {
  const Json start{{"chunk_bytes", 100}, {"received", 0}};
  auto ok = [](int received) { return std::pair<int, Json>(200, Json{{"received", received}}); };
  const std::pair<int, Json> lost{0, Json()};
  const std::pair<int, Json> busy{503, Json{{"error", "busy"}}};

  // Two server errors and then a success upload normally.
  Outcome retried = run(250, start, {ok(100), busy, {502, Json()}, ok(200), ok(250)});
  // 503 and 502 leave the offset at 100, so that chunk goes out three times; the success after
  // them moves on to 200.
  EXPECT_EQ(retried.sent, (std::vector<uint64_t>{0, 100, 100, 100, 200}));
  EXPECT_TRUE(retried.finished);
  EXPECT_EQ(retried.error, "");

  // Three network failures in a row end it with the last text.
  EXPECT_EQ(run(250, start, {lost, lost, lost, ok(100)}).error, "Network error");
  // Network failures and server errors share one count of failures in a row, and the last one
  // supplies the text.
  EXPECT_EQ(run(250, start, {lost, busy, {500, Json()}}).error, "HTTP 500");

  // A 401 ends it at once; another refusal ends it with the worker's text.
  Outcome locked = run(250, start, {{401, Json{{"error", "locked"}}}, ok(100)});
  EXPECT_EQ(locked.sent.size(), 1u);
  EXPECT_EQ(locked.error, "Session locked: reload the page and unlock again");
  EXPECT_EQ(run(250, start, {{400, Json{{"error", "chunk exceeds declared size"}}}}).error,
            "chunk exceeds declared size");

  // The worker holds more than the page thought (an answer was lost): its
  // 409 names the offset, and the upload goes on from there.
  Outcome resumed =
      run(250, start,
          {ok(100), lost, {409, Json{{"error", "offset mismatch"}, {"expected_offset", 200}}}, ok(250)});
  // A 409 with a usable offset is not an error: it moves the plan from 100 to 200, and the last 50
  // bytes follow.
  EXPECT_EQ(resumed.sent, (std::vector<uint64_t>{0, 100, 100, 200}));
  EXPECT_TRUE(resumed.finished);
  EXPECT_EQ(resumed.error, "");
  // The worker's received count is used even when it differs from offset + length.
  EXPECT_EQ(run(250, start, {ok(50), ok(250)}).sent, (std::vector<uint64_t>{0, 50}));
  // A start answer that already holds bytes resumes there.
  EXPECT_EQ(run(250, Json{{"chunk_bytes", 100}, {"received", 150}}, {ok(250)}).sent,
            std::vector<uint64_t>{150});

  // A 409 without a usable offset, or worker answers that keep moving the
  // offset without accepting anything, end the upload instead of looping.
  const Json mismatch{{"error", "offset mismatch"}};
  EXPECT_EQ(run(250, start, {{409, mismatch}}).error, "offset mismatch");
  // 999 lies beyond the 250 bytes of the file, so it is no usable offset.
  Json beyond = mismatch;
  beyond["expected_offset"] = 999;
  EXPECT_EQ(run(250, start, {{409, beyond}}).error, "offset mismatch");
  auto to = [&](int offset) {
    Json answer = mismatch;
    answer["expected_offset"] = offset;
    return std::pair<int, Json>(409, answer);
  };
  Outcome bouncing = run(250, start, {to(100), to(0), to(100), to(0), ok(100)});
  // Each of these offsets lies within the file, so a range check can't stop the loop; the fourth
  // answer without progress does, before ok(100) is reached.
  EXPECT_EQ(bouncing.sent.size(), 4u);
  EXPECT_EQ(bouncing.error, "offset mismatch");
  Outcome stuck = run(250, start, {ok(0), ok(0), ok(0)});
  // A 200 that leaves received at 0 is no progress either, and three of them are enough to end it.
  EXPECT_EQ(stuck.error, "The worker's answer to a chunk was not understood");
}

TEST(FrontUploadTest, ChunksAreSlicedAndProgressIsShownBeforeEach) {
  upload::ChunkPlan plan(250, Json{{"chunk_bytes", 100}, {"received", 0}});
  EXPECT_EQ(plan.slice_end(), 100u);
  EXPECT_EQ(plan.progress(), "Uploading… 0%");
  plan.record(200, Json{{"received", 200}});
  // 200 + 100 would pass the end, so the slice stops at 250; progress counts what the worker
  // holds, 200 / 250 = 80 %.
  EXPECT_EQ(plan.slice_end(), 250u);
  EXPECT_EQ(plan.progress(), "Uploading… 80%");
  // A chunk size below one byte is read as one.
  upload::ChunkPlan tiny(3, Json{{"chunk_bytes", 0}});
  // With a chunk size of 0 the slices would be empty and the offset would not move. The start
  // answer also lacks received, which counts as 0.
  EXPECT_EQ(tiny.slice_end(), 1u);
}

TEST(FrontUploadTest, TheSentJobIsFollowedUntilItsSceneCheckEnds) {
  // The job is taken by value because the id and name are added to it. A rejected job with another
  // id stands first in the list, so picking by place instead of id would fail.
  auto state_with = [](Json job) {
    job["id"] = "aaaa000000000001";
    job["filename"] = "shot.blend";
    return Json{{"jobs", Json::array({Json{{"id", "bbbb000000000002"}, {"state", "rejected"}}, job})}};
  };
  const std::tuple<Json, std::string, bool, bool> cases[] = {
      {Json{{"state", "uploading"}}, "Checking shot.blend with Blender…", false, false},
      {Json{{"state", "validating"}}, "Checking shot.blend with Blender…", false, false},
      {Json{{"state", "awaiting_approval"}}, "shot.blend needs your approval.", true, false},
      {Json{{"state", "queued"}}, "shot.blend is queued.", true, false},
      {Json{{"state", "rejected"},
            {"error", "scene failed validation"},
            {"problems", {"denoising is on but this Blender has no denoiser: turn it off in the scene",
                          "active scene has no camera"}}},
       "shot.blend was rejected: denoising is on but this Blender has no denoiser: turn it off in the scene · "
       "active scene has no camera",
       true, true},
      {Json{{"state", "rejected"}, {"error", "rejected locally"}}, "shot.blend was rejected: rejected locally", true,
       true},
      {Json{{"state", "failed"}}, "shot.blend failed.", true, true},
      {Json{{"state", "expired"}}, "shot.blend expired.", true, false},
  };
  // The last two columns are settled, when following stops, and refused. They are separate: a
  // queued or expired job is settled but not refused. A list of problems takes the place of the
  // error text; without one the error is shown.
  for (const auto& [job, text, settled, refused] : cases) {
    upload::SentJob sent = upload::sent_job(state_with(job), "aaaa000000000001");
    EXPECT_EQ(sent.text, text) << job;
    EXPECT_EQ(sent.settled, settled) << job;
    EXPECT_EQ(sent.refused, refused) << job;
  }
  // A job no longer listed ends the following without a word.
  upload::SentJob gone = upload::sent_job(state_with(Json{{"state", "queued"}}), "cccc000000000003");
  EXPECT_EQ(gone.text, "");
  EXPECT_TRUE(gone.settled);
}

}  // namespace
