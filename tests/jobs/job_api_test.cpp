// The job API through the real listener: submission, chunked upload and
// completion, status, cancel, with real files and real signed assertions.
#include <gtest/gtest.h>

#include <functional>

#include "jobs/api.h"
#include "jobs/jobs.h"
#include "jobs/scheduler.h"
#include "os/process.h"
#include "support/file_size_limit.h"
#include "support/files.h"
#include "support/job_api_world.h"

namespace {

// 12 + 5000 = 5012 bytes, starting with a signature that completion accepts. Tests that need a
// refusal for other reasons can use it without tripping the file type check.
const std::string blend_bytes = "BLENDER-v300" + std::string(5000, 'x');

std::string error_of(const RawResponse& response) { return json_str(parse_body(response), "error"); }

fs::path folder_of(const std::string& id) { return job_dir(id); }

TEST(SubmissionTest, RefusalsNameTheFirstFaultyField) {
  JobApiWorld world;
  // `change` damages a submission that is otherwise valid, so the expected error comes from that
  // change alone.
  struct Case {
    std::string name;
    std::function<void(Json&)> change;
    std::string error;
  };
  // The inner lambda copies the value and the key pointer, so it stays usable after `set` has
  // returned. The keys are string literals, which live as long as the program.
  auto set = [](const char* key, Json value) { return [=](Json& s) { s[key] = value; }; };
  // The order of the checks matters here: a wrong top-level type comes first, then unknown fields,
  // then missing ones, then values. Several cases sit just past a limit, such as 16777217 for the
  // size or 101 characters before the ending. A size of 5.0 is refused although its value is
  // whole, because the JSON type has to be an integer.
  const Case cases[] = {
      {"array", [](Json& s) { s = Json::array(); }, "JSON object required"},
      {"extra and missing",
       [](Json& s) {
         // The fields are added as zeta, alpha but reported in sorted order. `size` is missing
         // too, yet only the unknown fields are named, so that check has to run first.
         s["zeta"] = 1;
         s["alpha"] = 2;
         s.erase("size");
       },
       R"(unknown fields: ["alpha", "zeta"])"},
      {"empty", [](Json& s) { s = Json::object(); },
       R"(missing fields: ["filename", "size", "sha256", "frame_start", "frame_end", "resolution_x", "resolution_y", "samples"])"},
      {"only .blend", set("filename", ".blend"), "filename must be a plain name ending in .blend"},
      {"capital ending", set("filename", "scene.BLEND"), "filename must be a plain name ending in .blend"},
      {"slash", set("filename", "a/b.blend"), "filename must be a plain name ending in .blend"},
      {"backslash", set("filename", "a\\b.blend"), "filename must be a plain name ending in .blend"},
      {"non-ASCII", set("filename", "sc\u00e9ne.blend"), "filename must be a plain name ending in .blend"},
      {"101 before .blend", set("filename", std::string(101, 'a') + ".blend"),
       "filename must be a plain name ending in .blend"},
      {"not text", set("filename", 5), "filename must be a plain name ending in .blend"},
      {"size 0", set("size", 0), "size must be an integer in [1, 16777216]"},
      {"size fraction", set("size", 1.5), "size must be an integer in [1, 16777216]"},
      {"size 5.0", set("size", 5.0), "size must be an integer in [1, 16777216]"},
      {"size text", set("size", "5"), "size must be an integer in [1, 16777216]"},
      {"size too big", set("size", 16777217), "size must be an integer in [1, 16777216]"},
      {"sha upper case", set("sha256", std::string(64, 'A')), "sha256 must be 64 lowercase hex chars"},
      {"sha short", set("sha256", std::string(63, 'a')), "sha256 must be 64 lowercase hex chars"},
      {"frame_start low", set("frame_start", -1), "frame_start must be an integer in [0, 100000]"},
      {"frame_end high", set("frame_end", 100001), "frame_end must be an integer in [0, 100000]"},
      {"frames reversed",
       [](Json& s) {
         // Each number is within its own range, so only the comparison of the two can refuse them.
         s["frame_start"] = 10;
         s["frame_end"] = 9;
       },
       "frame_end < frame_start"},
      {"251 frames",
       [](Json& s) {
         // Both ends are rendered: 251 - 1 + 1 = 251 frames, one over the limit. Counting only the
         // difference would let this through.
         s["frame_start"] = 1;
         s["frame_end"] = 251;
       },
       "at most 250 frames per job"},
      {"width", set("resolution_x", 3841), "resolution_x must be an integer in [16, 3840]"},
      {"height", set("resolution_y", 15), "resolution_y must be an integer in [16, 2160]"},
      {"samples", set("samples", 2049), "samples must be an integer in [1, 2048]"},
  };
  for (const auto& c : cases) {
    // Built anew for each case, so one change cannot carry over into the next.
    Json body = world.submission(blend_bytes);
    c.change(body);
    auto response = world.request("POST", "/v1/submit", body.dump());
    EXPECT_EQ(response.status, 400) << c.name;
    EXPECT_EQ(error_of(response), c.error) << c.name;
  }
  // A refusal must happen before a job folder is made, or refused requests would fill the disk.
  EXPECT_TRUE(fs::is_empty(app().jobs));
  EXPECT_EQ(world.request("POST", "/v1/submit", "{").status, 400);
}

TEST(SubmissionTest, AcceptedJobIsRecordedInStateUploading) {
  JobApiWorld world;
  // The shortest and the longest accepted names: one character and 100 characters before the
  // ending. The refusal test covers 0 and 101.
  for (const std::string& filename : {std::string("a.blend"), std::string(100, 'b') + ".blend"}) {
    // 250 frames is the largest job accepted; 251 is refused in the test above.
    Json body = world.submission(blend_bytes, 250);
    body["filename"] = filename;
    auto response = world.request("POST", "/v1/submit", body.dump());
    ASSERT_EQ(response.status, 201) << response.body;
    Json answer = parse_body(response);
    std::string id = json_str(answer, "job_id");
    ASSERT_TRUE(is_job_id(id));
    // Comparing whole objects also fails on an extra field, so the answer cannot grow unnoticed.
    EXPECT_EQ(answer,
              (Json{{"chunk_bytes", 1048576}, {"job_id", id}, {"received", 0}, {"state", "uploading"}}));
    EXPECT_EQ(response.header("Content-Type"), "application/json");
    EXPECT_EQ(response.header("Cache-Control"), "no-store");
    Json job = world.job(id);
    EXPECT_EQ(job["state"], "uploading");
    EXPECT_EQ(job["created"], job["updated"]);
    EXPECT_EQ(job["requester"], "render-bot");
    // The record keeps the submitted body unchanged as its settings; the later upload steps are
    // measured against the size and digest in it.
    EXPECT_EQ(job["settings"], body);
    // The empty upload.part exists from the start and matches `received` = 0, so the first chunk
    // needs no special case.
    EXPECT_EQ(fs::file_size(folder_of(id) / "upload.part"), 0u);
    EXPECT_NE(world.server_log().find("job " + id + " created by render-bot: " + body.dump()),
              std::string::npos);
  }
}

TEST(SubmissionTest, WorkerSwitchesAndLimitsRefuseNewJobs) {
  JobApiWorld world;
  // Either switch alone is enough to stop new jobs. The body `{}` would answer 400 on a running
  // worker, so the 503 also shows that the switches are checked before the body.
  for (const fs::path& off : {app().data / "OFF", app().control / "OFF"}) {
    fs::create_directories(off);  // a folder counts as much as a file
    auto response = world.request("POST", "/v1/submit", "{}");
    EXPECT_EQ(response.status, 503);
    EXPECT_EQ(error_of(response), "worker is switched off");
    // Removed at once, so the second pass meets only the second switch and the later submissions
    // meet none.
    fs::remove(off);
  }
  double created = 1;
  // Four of these nine count as pending: uploading, validating, awaiting_approval and queued. The
  // other five are final. With the limit of 5, one more submission fits and the next one is
  // refused; if final jobs counted, the first would fail already.
  for (const char* state : {"uploading", "validating", "awaiting_approval", "queued", "done", "failed",
                            "expired", "rejected", "cancelled"}) {
    world.put_job({{"id", hex_encode(random_bytes(8))}, {"state", state}, {"created", created++}});
  }
  ASSERT_EQ(world.request("POST", "/v1/submit", world.submission(blend_bytes).dump()).status,
            201);  // 5th open job
  auto refused = world.request("POST", "/v1/submit", world.submission(blend_bytes).dump());
  EXPECT_EQ(refused.status, 429);
  EXPECT_EQ(error_of(refused), "too many pending jobs");

  // No disk has this much free space, so the check fails without the disk being filled. A world of
  // its own is used because the first one has reached its pending limit and would answer 429.
  JobApiWorld roomy(Json{{"min_free_disk_bytes", INT64_MAX / 2}});
  auto full = roomy.request("POST", "/v1/submit", roomy.submission(blend_bytes).dump());
  EXPECT_EQ(full.status, 507);
  EXPECT_EQ(error_of(full), "not enough disk space");
  // app() now stands for the second world: the first one's jobs folder holds ten jobs and could
  // not be empty.
  EXPECT_TRUE(fs::is_empty(app().jobs));
}

TEST(SubmissionTest, UnsavableRecordAnswers500AndLeavesNoFolder) {
  JobApiWorld world;
  // Declared outside the block so that the answer is examined after the size limit has been
  // lifted.
  RawResponse response;
  {
    FileSizeLimit limit(16);  // upload.part (empty) fits, job.json does not
    response = world.request("POST", "/v1/submit", world.submission(blend_bytes).dump());
  }
  EXPECT_EQ(response.status, 500);
  EXPECT_EQ(error_of(response), "internal error");
  // The folder and its upload.part were made before the record failed to save, so the error path
  // has to remove them again.
  EXPECT_TRUE(fs::is_empty(app().jobs));
}

TEST(UploadTest, ChunksMustArriveInOrderWithinTheDeclaredSize) {
  // A chunk limit of 100 against a file of 200 bytes lets short strings reach both the chunk limit
  // and the declared size.
  JobApiWorld world(Json{{"chunk_bytes", 100}});
  std::string bytes = "BLENDER" + std::string(193, 'z');  // 200 bytes
  auto submitted = world.request("POST", "/v1/submit", world.submission(bytes).dump());
  ASSERT_EQ(submitted.status, 201) << submitted.body << world.server_log();
  std::string id = json_str(parse_body(submitted), "job_id");
  std::string chunk_url = "/v1/submit/" + id + "/chunk";
  struct Case {
    std::string query;
    std::string body;
    int status;
    Json answer;
  };
  // The cases run in order against one job, so each depends on what was accepted before it. After
  // the first 100 bytes, offset 0 is refused and the answer gives the offset to go on from. 60
  // more bytes make 160; the last case sends 40 + 1 bytes, which would reach 201 of 200 and is
  // refused as a whole, not cut to fit.
  const Case cases[] = {
      {"?offset=0", "", 400, {{"error", "chunk must be 1..100 bytes"}}},
      {"?offset=0", std::string(101, 'x'), 400, {{"error", "chunk must be 1..100 bytes"}}},
      {"", "x", 400, {{"error", "offset required"}}},
      {"?offset=-1", "x", 400, {{"error", "offset required"}}},
      {"?offset=1a", "x", 400, {{"error", "offset required"}}},
      {"?offset=+0", bytes.substr(0, 100), 200, {{"received", 100}, {"size", 200}}},  // exactly chunk_bytes
      {"?offset=0", "x", 409, {{"error", "offset mismatch"}, {"expected_offset", 100}}},
      {"?offset=100", bytes.substr(100, 60), 200, {{"received", 160}, {"size", 200}}},
      {"?offset=160", bytes.substr(160) + "!", 400, {{"error", "chunk exceeds declared size"}}},
  };
  for (const auto& c : cases) {
    auto response = world.request("PUT", chunk_url + c.query, c.body);
    EXPECT_EQ(response.status, c.status) << c.query << " " << c.body.size();
    EXPECT_EQ(parse_body(response), c.answer) << c.query;
  }
  // The oversized chunk left the saved count where it was.
  EXPECT_EQ(world.job(id)["received"], 160);

  // A restarted worker knows only the files: it resumes where the disk says.
  world.restart();
  auto resumed = world.request("PUT", chunk_url + "?offset=160", bytes.substr(160));
  EXPECT_EQ(parse_body(resumed), (Json{{"received", 200}, {"size", 200}}));
  // Comparing the whole file shows that none of the refused chunks left bytes behind and that the
  // restart neither lost nor repeated any.
  EXPECT_EQ(read_file(folder_of(id) / "upload.part"), bytes);

  auto unknown = world.request("PUT", "/v1/submit/0123456789abcdef/chunk", "x");
  EXPECT_EQ(error_of(unknown), "offset required");  // before the job is looked up
  EXPECT_EQ(world.request("PUT", "/v1/submit/0123456789abcdef/chunk?offset=0", "x").status, 404);
}

TEST(CompletionTest, SizeDigestAndSignatureDecideTheOutcome) {
  JobApiWorld world;
  // Incomplete upload.
  auto submitted = world.request("POST", "/v1/submit", world.submission(blend_bytes).dump());
  std::string id = json_str(parse_body(submitted), "job_id");
  // One byte short of the 5012 declared. Completion compares the count with the declared size and
  // reports how much has arrived, so the client can send the rest.
  world.request("PUT", "/v1/submit/" + id + "/chunk?offset=0", blend_bytes.substr(0, blend_bytes.size() - 1));
  auto incomplete = world.request("POST", "/v1/submit/" + id + "/complete");
  EXPECT_EQ(incomplete.status, 409);
  EXPECT_EQ(parse_body(incomplete),
            (Json{{"error", "upload incomplete"}, {"received", blend_bytes.size() - 1}}));

  // Digest mismatch: the upload starts again from 0.
  Json wrong = world.submission(blend_bytes);
  // The size stays right and the bytes carry a valid signature, so only the digest can fail.
  wrong["sha256"] = sha256_hex("something else");
  std::string mismatched = json_str(parse_body(world.request("POST", "/v1/submit", wrong.dump())), "job_id");
  world.request("PUT", "/v1/submit/" + mismatched + "/chunk?offset=0", blend_bytes);
  // Taken after the chunk and before the completion, as the reference for the check that a reset
  // does not move `updated`: the job stays in the same state.
  double updated = world.job(mismatched)["updated"];
  auto reset = world.request("POST", "/v1/submit/" + mismatched + "/complete");
  EXPECT_EQ(reset.status, 422);
  EXPECT_EQ(error_of(reset), "sha256 mismatch; upload reset to offset 0");
  EXPECT_EQ(world.job(mismatched)["received"], 0);
  EXPECT_EQ(world.job(mismatched)["state"], "uploading");
  EXPECT_EQ(world.job(mismatched)["updated"], updated);
  // The file has to shrink together with `received`. Leftover bytes beyond the saved count would
  // no longer match the record.
  EXPECT_EQ(fs::file_size(folder_of(mismatched) / "upload.part"), 0u);
  EXPECT_NE(world.server_log().find("job " + mismatched + " sha256 mismatch; upload reset"),
            std::string::npos);
  // The reset job is still usable: it takes a first chunk again without a new submission.
  EXPECT_EQ(world.request("PUT", "/v1/submit/" + mismatched + "/chunk?offset=0", "B").status, 200);
}

TEST(CompletionTest, EachSignatureIsAcceptedAndOtherFilesAreRejected) {
  struct Case {
    std::string bytes;
    bool accepted;
  };
  // Plain Blender files and files compressed with zstd or gzip are told apart by their first bytes
  // alone, so the rest may be anything. "\x1f" and "BLENDE" each stop one byte before a full
  // signature: a partial match is not enough.
  const Case cases[] = {
      {"BLENDER-v300 scene", true},
      {std::string("\x28\xb5\x2f\xfd", 4) + "zstd", true},
      {std::string("\x1f\x8b", 2) + "gzip", true},
      {"\x1f", false},
      {"BLENDE", false},
      {"just some text", false},
  };
  // Accepted jobs stay open in `validating`, so the limit is raised well above the six jobs made
  // here.
  JobApiWorld world(Json{{"max_pending_jobs", 20}});
  for (const auto& c : cases) {
    std::string id = world.uploaded_job(c.bytes);
    auto response = world.request("POST", "/v1/submit/" + id + "/complete");
    Json job = world.job(id);
    if (c.accepted) {
      EXPECT_EQ(response.status, 200) << c.bytes;
      EXPECT_EQ(parse_body(response), (Json{{"job_id", id}, {"state", "validating"}}));
      EXPECT_EQ(job["state"], "validating");
      EXPECT_EQ(job["sha256_verified"], true);
      // The upload becomes scene.blend with its bytes unchanged, and upload.part is gone: a job
      // past completion has one copy of its file.
      EXPECT_EQ(read_file(folder_of(id) / "scene.blend"), c.bytes);
      EXPECT_FALSE(fs::exists(folder_of(id) / "upload.part"));
      // Completion works once. Both a repeat and a late chunk are refused with the current state,
      // so the bytes whose digest was checked cannot change afterwards.
      auto again = world.request("POST", "/v1/submit/" + id + "/complete");
      EXPECT_EQ(again.status, 409);
      EXPECT_EQ(error_of(again), "job is validating");
      EXPECT_EQ(error_of(world.request("PUT", "/v1/submit/" + id + "/chunk?offset=0", "x")),
                "job is validating");
    } else {
      EXPECT_EQ(response.status, 422) << c.bytes;
      EXPECT_EQ(error_of(response), "not a .blend file");
      // Unlike a digest mismatch, which may be a transfer error and allows another upload, a wrong
      // file type is final. The reason stays in the record and the bytes are deleted.
      EXPECT_EQ(job["state"], "rejected");
      EXPECT_EQ(job["error"], "not a .blend file");
      EXPECT_FALSE(fs::exists(folder_of(id) / "upload.part"));
      EXPECT_FALSE(fs::exists(folder_of(id) / "scene.blend"));
    }
  }
  EXPECT_EQ(world.request("POST", "/v1/submit/0123456789abcdef/complete").status, 404);
}

TEST(CompletionTest, UnsavableStateChangeRollsTheUploadBack) {
  JobApiWorld world;
  std::string id = world.uploaded_job(blend_bytes);
  RawResponse response;
  {
    // The limit applies to the completion request only; the upload before it was saved in full.
    FileSizeLimit limit(64);  // job.json no longer fits
    response = world.request("POST", "/v1/submit/" + id + "/complete");
  }
  EXPECT_EQ(response.status, 500);
  EXPECT_EQ(world.job(id)["state"], "uploading");
  // By the time the save fails, the file may already bear its new name. It must go back to
  // upload.part, so that the files again match the `uploading` record.
  EXPECT_EQ(read_file(folder_of(id) / "upload.part"), blend_bytes);
  EXPECT_FALSE(fs::exists(folder_of(id) / "scene.blend"));
  // The log must not report a change of state that was never saved.
  EXPECT_EQ(world.server_log().find("-> validating"), std::string::npos);

  // The same request succeeds without a new upload, which shows that the rollback left a complete
  // and consistent job.
  auto retried = world.request("POST", "/v1/submit/" + id + "/complete");
  EXPECT_EQ(retried.status, 200) << retried.body;
  EXPECT_EQ(read_file(folder_of(id) / "scene.blend"), blend_bytes);
}

// A kill between the rename of upload.part to scene.blend and the save of
// `validating` leaves an `uploading` job holding its whole upload as
// scene.blend. Both ways forward keep the bytes: a retried completion, and a
// restart (its repair, then the completion).
TEST(CompletionTest, CompletionKilledAfterItsRenameIsCarriedForward) {
  // Each pass starts with its own world and job. Without the restart, the completion itself has to
  // find the bytes under scene.blend; with it, the repair has already put them back under
  // upload.part.
  for (bool restart : {false, true}) {
    SCOPED_TRACE(restart ? "after a restart" : "retried");
    JobApiWorld world;
    std::string id = world.uploaded_job(blend_bytes);
    // Recreates by hand what the kill leaves: the file renamed, the record still `uploading`.
    fs::rename(folder_of(id) / "upload.part", folder_of(id) / "scene.blend");
    if (restart) {
      world.restart();
      // The test calls the repair itself and checks its result before completing, so a failure
      // shows which of the two steps went wrong.
      recover_after_restart();
      EXPECT_EQ(read_file(folder_of(id) / "upload.part"), blend_bytes);
      EXPECT_FALSE(fs::exists(folder_of(id) / "scene.blend"));
      EXPECT_EQ(world.job(id)["state"], "uploading");
    }
    auto completed = world.request("POST", "/v1/submit/" + id + "/complete");
    EXPECT_EQ(completed.status, 200) << completed.body << world.server_log();
    EXPECT_EQ(world.job(id)["state"], "validating");
    EXPECT_EQ(read_file(folder_of(id) / "scene.blend"), blend_bytes);
    EXPECT_FALSE(fs::exists(folder_of(id) / "upload.part"));
  }
}

// A kill after a final state was saved but before the upload went: the
// restart repair removes what the job no longer needs.
TEST(CompletionTest, RestartRemovesUploadsLeftInFinalJobs) {
  JobApiWorld world;
  std::string id = hex_encode(random_bytes(8));
  // The record is written directly, as no request leaves a rejected job with its upload still in
  // place.
  world.put_job({{"id", id}, {"state", "rejected"}, {"created", 1}});
  write_bytes(folder_of(id) / "upload.part", "just some text");
  recover_after_restart();
  EXPECT_FALSE(fs::exists(folder_of(id) / "upload.part"));
  EXPECT_EQ(world.job(id)["state"], "rejected");
}

// On a full disk a change that cannot be recorded answers 500, changes
// nothing on the disk, and goes through once it can be saved.
TEST(FullDiskTest, UnsavableRecordAnswers500AndChangesNothing) {
  struct Case {
    const char* name;
    const char* state;
    std::string method, route;  // route after the job id
    std::string body;
    int status_after;  // the same request once the disk has room
  };
  // "uploaded" is not a job state but a sign for the setup below: the job stays `uploading` with
  // all its bytes sent. The names matter too, since two of them are compared further down to
  // choose special handling.
  const Case cases[] = {
      {"chunk", "uploading", "PUT", "/v1/submit/{}/chunk?offset=0", blend_bytes.substr(0, 16), 200},
      {"digest mismatch", "uploaded", "POST", "/v1/submit/{}/complete", "", 422},
      {"cancel upload", "uploading", "POST", "/v1/cancel/{}", "", 200},
      {"cancel validation", "validating", "POST", "/v1/cancel/{}", "", 200},
      {"cancel render", "rendering", "POST", "/v1/cancel/{}", "", 200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    JobApiWorld world;
    Json submission = world.submission(blend_bytes);
    // A wrong digest in the submission makes the later completion reach the reset, which is the
    // change to be saved in this case.
    if (std::string(c.name) == "digest mismatch") submission["sha256"] = sha256_hex("something else");
    auto submitted = world.request("POST", "/v1/submit", submission.dump());
    ASSERT_EQ(submitted.status, 201) << submitted.body;
    std::string id = json_str(parse_body(submitted), "job_id");
    std::string state = c.state;
    if (state == "uploaded") {
      ASSERT_EQ(world.request("PUT", "/v1/submit/" + id + "/chunk?offset=0", blend_bytes).status, 200);
    } else if (state != "uploading") {
      // States past the upload are set by editing the saved record, and scene.blend is written to
      // match. That avoids running a validation or a render.
      Json job = world.job(id);
      job["state"] = state;
      world.put_job(job);
      write_bytes(folder_of(id) / "scene.blend", blend_bytes);
    }
    std::string target = c.route;
    // Replaces the two characters `{}` with the id, so the routes can stand in the table before
    // any job exists.
    target.replace(target.find("{}"), 2, id);
    // Record and files are captured after the setup, so the comparisons below see only what the
    // refused request did. A file that is absent is compared in the same way, by what read_file
    // gives for it.
    Json before = world.job(id);
    auto upload_before = read_file(folder_of(id) / "upload.part");
    auto scene_before = read_file(folder_of(id) / "scene.blend");
    RawResponse refused;
    {
      FileSizeLimit limit(64);  // upload.part takes the chunk, job.json no longer fits
      refused = world.request(c.method, target, c.body);
    }
    EXPECT_EQ(refused.status, 500) << refused.body;
    EXPECT_EQ(error_of(refused), "internal error");
    EXPECT_EQ(world.job(id), before);
    EXPECT_EQ(read_file(folder_of(id) / "scene.blend"), scene_before);
    if (std::string(c.name) != "chunk") {
      // A chunk's bytes may be on the disk; what counts is `received`.
      EXPECT_EQ(read_file(folder_of(id) / "upload.part"), upload_before);
    }

    // The very same request is sent again. The chunk still fits at offset 0 because `received`
    // never moved, and the digest mismatch now gets its ordinary 422.
    auto accepted = world.request(c.method, target, c.body);
    EXPECT_EQ(accepted.status, c.status_after) << accepted.body;
  }
}

TEST(CancelTest, OpenJobsAreCancelledAndTheirBlenderChildStopped) {
  JobApiWorld world;
  for (const char* state : {"uploading", "validating", "awaiting_approval", "queued", "rendering"}) {
    std::string id = hex_encode(random_bytes(8));
    world.put_job({{"id", id}, {"state", state}, {"created", 1}});
    // Both files are written whatever the state, so the checks below show that a cancel removes
    // each of them.
    for (const char* name : {"upload.part", "scene.blend"}) write_bytes(folder_of(id) / name, "data");
    // A Blender stand-in working for this job.
    auto child = ChildProcess::spawn({.program = "/bin/sleep", .args = {"60"}});
    ASSERT_TRUE(child.ok());
    {
      // `current` pairs a job id with the process working for it. The lock is needed because a
      // request may read the pair while the test sets it.
      std::lock_guard guard(app().current_lock);
      app().current = {id, static_cast<uint32_t>(child->pid())};
    }
    // Only these two states have a Blender process at work. In the others the child has to
    // survive, although `current` names the job being cancelled.
    bool stops_child = std::string(state) == "validating" || std::string(state) == "rendering";
    auto response = world.request("POST", "/v1/cancel/" + id);
    ASSERT_EQ(response.status, 200) << state;
    Json job = world.job(id);
    // A render cannot be ended from the request alone: the record only gets a flag and stays
    // `rendering`, while the answer says "cancelling". scene.blend is kept, since the job is not
    // final yet.
    if (std::string(state) == "rendering") {
      EXPECT_EQ(parse_body(response), (Json{{"job_id", id}, {"state", "cancelling"}}));
      EXPECT_EQ(job["state"], "rendering");
      EXPECT_EQ(job["cancel_requested"], true);
      EXPECT_EQ(job["updated"], nullptr);  // saved without a state change
      EXPECT_TRUE(fs::exists(folder_of(id) / "scene.blend"));
    } else {
      // All other open states go straight to `cancelled`: the finish time is set and both files
      // are deleted. A second cancel then meets a final state and is refused.
      EXPECT_EQ(parse_body(response), (Json{{"job_id", id}, {"state", "cancelled"}}));
      EXPECT_EQ(job["state"], "cancelled");
      EXPECT_TRUE(job["finished"].is_number());
      EXPECT_FALSE(fs::exists(folder_of(id) / "upload.part"));
      EXPECT_FALSE(fs::exists(folder_of(id) / "scene.blend"));
      auto again = world.request("POST", "/v1/cancel/" + id);
      EXPECT_EQ(again.status, 409);
      EXPECT_EQ(error_of(again), "job is cancelled");
    }
    // 10 seconds is an upper bound, and the wait ends as soon as the child does. 200 ms is spent
    // in full when the child lives on, long enough to notice a wrongful stop. No status means that
    // it is still running.
    auto status = child->wait(std::chrono::milliseconds(stops_child ? 10000 : 200));
    EXPECT_EQ(status.has_value(), stops_child) << state;
    // A surviving child is stopped and waited for here; otherwise it would go on for the rest of
    // its 60 seconds, past the end of the test.
    if (!status) {
      kill_tree(child->pid());
      child->wait();
    }
  }
  world.put_job({{"id", "00000000000000ee"}, {"state", "expired"}});
  EXPECT_EQ(error_of(world.request("POST", "/v1/cancel/00000000000000ee")), "job is expired");
  EXPECT_EQ(world.request("POST", "/v1/cancel/0123456789abcdef").status, 404);
}

TEST(StatusTest, JobStatusReportsRecordProgressAndDownloadReadiness) {
  JobApiWorld world;
  auto submitted = world.request("POST", "/v1/submit", world.submission(blend_bytes, 3).dump());
  std::string id = json_str(parse_body(submitted), "job_id");
  Json fresh = parse_body(world.request("GET", "/v1/status/" + id));
  Json job = world.job(id);
  // Values not known yet appear as null instead of being left out, so a client can rely on the
  // same set of fields at any stage. The total of 3 comes from the submitted frame range.
  EXPECT_EQ(fresh, (Json{{"created", job["created"]},
                         {"device", nullptr},
                         {"download_ready", false},
                         {"error", nullptr},
                         {"finished", nullptr},
                         {"frames_done", 0},
                         {"frames_total", 3},
                         {"job_id", id},
                         {"last_frame_seconds", nullptr},
                         {"problems", nullptr},
                         {"received", 0},
                         {"settings", job["settings"]},
                         {"size", blend_bytes.size()},
                         {"started", nullptr},
                         {"state", "uploading"}}));

  struct Case {
    const char* state;
    int frames;
    bool ready;
  };
  // Ready means a final state and at least one frame. A failed or cancelled job therefore offers
  // what it has, while two frames of a running render are not offered yet.
  const Case cases[] = {{"done", 0, false},      {"done", 1, true},      {"failed", 2, true},
                        {"cancelled", 0, false}, {"cancelled", 1, true}, {"rendering", 2, false}};
  for (const auto& c : cases) {
    std::string other = hex_encode(random_bytes(8));
    world.put_job({{"id", other}, {"state", c.state}});  // no settings at all
    fs::create_directories(folder_of(other) / "frames");
    for (int i = 1; i <= c.frames; ++i)
      write_bytes(folder_of(other) / "frames" / ("f_00000" + std::to_string(i) + ".png"), "png");
    // The device and the time of the last frame come from this file, not from the job record,
    // which has neither.
    write_bytes(folder_of(other) / "progress.json", R"({"device": "CPU", "last_frame_seconds": 1.5})");
    Json status = parse_body(world.request("GET", "/v1/status/" + other));
    EXPECT_EQ(status["download_ready"], c.ready) << c.state << " " << c.frames;
    EXPECT_EQ(status["frames_done"], c.frames);
    // Without settings there is no frame range to count, and the total falls back to 1. Size and
    // settings are null rather than an error.
    EXPECT_EQ(status["frames_total"], 1);
    EXPECT_EQ(status["settings"], nullptr);
    EXPECT_EQ(status["size"], nullptr);
    EXPECT_EQ(status["device"], "CPU");
    EXPECT_EQ(status["last_frame_seconds"], 1.5);
    // The readiness promise holds: a ready job downloads, an unready one is refused.
    EXPECT_EQ(world.request("GET", "/v1/download/" + other).status, c.ready ? 200 : 409);
  }
  // A hand-edited record with frame numbers at the ends of the range.
  std::string edited = hex_encode(random_bytes(8));
  // The count is end - start + 1, here INT64_MAX + 2, which does not fit in 64 signed bits. The
  // result is held at INT64_MAX instead of wrapping to a negative total.
  world.put_job(
      {{"id", edited}, {"state", "done"}, {"settings", {{"frame_start", -1}, {"frame_end", INT64_MAX}}}});
  EXPECT_EQ(parse_body(world.request("GET", "/v1/status/" + edited))["frames_total"], INT64_MAX);
  EXPECT_EQ(error_of(world.request("GET", "/v1/status/0123456789abcdef")), "no such job");
}

TEST(StatusTest, WorkerStatusCountsStatesAndShowsTheLimits) {
  JobApiWorld world;
  // An empty id after the slash gives the status of the worker; the second request below gets it
  // without the slash.
  Json empty = parse_body(world.request("GET", "/v1/status/"));
  EXPECT_EQ(empty["jobs"], Json::object());
  EXPECT_EQ(empty["enabled"], true);
  EXPECT_EQ(empty["active_job"], nullptr);
  // The limits a client needs before submitting. They agree with the refusals tested above: 250
  // frames, 5 pending jobs and 16777216 bytes.
  EXPECT_EQ(empty["limits"], (Json{{"chunk_bytes", 1048576},
                                   {"frame_timeout_min", 0},
                                   {"job_wall_hours", 0},
                                   {"max_frames_per_job", 250},
                                   {"max_output_bytes", 0},
                                   {"max_pending_jobs", 5},
                                   {"max_upload_bytes", 16777216},
                                   {"res_max_x", 3840},
                                   {"res_max_y", 2160},
                                   {"samples_max", 2048}}));
  world.put_job({{"id", "000000000000000a"}, {"state", "done"}});
  world.put_job({{"id", "000000000000000b"}, {"state", "done"}});
  // A state that is not text is counted under the empty name, so one damaged record cannot break
  // the status of the whole worker.
  world.put_job({{"id", "000000000000000c"}, {"state", 7}});
  {
    std::lock_guard guard(app().current_lock);
    // Only the job id is shown as active_job; the process number next to it merely fills the pair.
    app().current = {"000000000000000a", 1};
  }
  // A switched-off worker still answers status requests and says that it is off; only new
  // submissions are refused.
  write_bytes(app().data / "OFF", "paused");
  Json status = parse_body(world.request("GET", "/v1/status"));
  EXPECT_EQ(status["jobs"], (Json{{"", 1}, {"done", 2}}));
  EXPECT_EQ(status["enabled"], false);
  EXPECT_EQ(status["active_job"], "000000000000000a");
}

TEST(JobFlowTest, SubmittedJobBecomesADownloadableZip) {
  JobApiWorld world(Json{{"chunk_bytes", 2000}});
  auto submitted = world.request("POST", "/v1/submit", world.submission(blend_bytes, 2).dump());
  std::string id = json_str(parse_body(submitted), "job_id");
  // 5012 bytes go out as 2000, 2000 and 1012: substr cuts the last piece at the end of the string.
  // Each chunk must be accepted before the next, as the offset has to equal what was received.
  for (size_t offset = 0; offset < blend_bytes.size(); offset += 2000) {
    auto chunk = world.request("PUT", "/v1/submit/" + id + "/chunk?offset=" + std::to_string(offset),
                               blend_bytes.substr(offset, 2000));
    ASSERT_EQ(chunk.status, 200) << chunk.body;
  }
  ASSERT_EQ(world.request("POST", "/v1/submit/" + id + "/complete").status, 200);
  EXPECT_EQ(json_str(parse_body(world.request("GET", "/v1/status/" + id)), "state"), "validating");
  // Rendering is the scheduler's work: the test plays it.
  Json job = world.job(id);
  fs::create_directories(folder_of(id) / "frames");
  write_bytes(folder_of(id) / "frames" / "f_000001.png", "one");
  write_bytes(folder_of(id) / "frames" / "f_000002.png", "two");
  {
    // The request handlers work on the same job records, so the state change is made under
    // job_lock. The frames are already in place by then: a job that turned `done` before them
    // would briefly not be ready.
    std::lock_guard guard(app().job_lock);
    set_job_state(job, "done", {{"finished", now_secs()}});
  }
  EXPECT_EQ(parse_body(world.request("GET", "/v1/status/" + id))["download_ready"], true);
  auto archive = world.request("GET", "/v1/download/" + id);
  ASSERT_EQ(archive.status, 200);
  write_bytes(world.root() / "frames.zip", archive.body);
  // `run` belongs to the other test file, and here the exit status matters as well: Python ends
  // with an error if it cannot read the archive, and the pclose check below sees that.
  FILE* pipe =
      popen(("python3 -m zipfile -l " + (world.root() / "frames.zip").string() + " 2>&1").c_str(), "r");
  std::string listing;
  char buffer[256];
  while (fgets(buffer, sizeof buffer, pipe)) listing += buffer;
  EXPECT_EQ(pclose(pipe), 0) << listing;
  EXPECT_NE(listing.find("f_000001.png"), std::string::npos) << listing;
  EXPECT_NE(listing.find("f_000002.png"), std::string::npos) << listing;
}

}  // namespace
